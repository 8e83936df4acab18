// The pad-added registry: GStreamer's signal carries only an id, which finds the
// element handle without keeping it alive, so a late signal after the handle is gone
// does nothing.
#include "common/gst/callback_data.hpp"
#include "common/gst/internal.hpp"
#include "common/utils/logger.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <unordered_map>

namespace nv::common::gst {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<detail::ElementState>> callbackStore;
    std::mt19937_64 random{std::random_device{}()};
};

// Never destroyed: a streaming thread may still look an id up while the process exits.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

thread_local int handlerDepth = 0;

void deliverPadAdded(GstPad* pad, std::uint64_t id) noexcept {
    std::shared_ptr<detail::ElementState> state;
    std::shared_ptr<const PadAddedCallback> handler;
    {
        auto& r = registry();
        std::scoped_lock lk(r.mutex);
        auto it = r.callbackStore.find(id);
        if (it == r.callbackStore.end()) return;
        state = it->second.lock();
        if (!state) return;
        handler = state->onPadAdded;
    }
    if (!handler) return;
    ++handlerDepth;
    try {
        (*handler)(Element(state), Pad(Handle<GstPad>::Ref(pad)));
    } catch (const std::exception& e) {
        utils::StdLog(std::string("pad-added handler failed: ") + e.what());
    } catch (...) {
        utils::StdLog("pad-added handler failed");
    }
    // Dropped while still marked, so a last handle released here defers its state change.
    handler.reset();
    state.reset();
    --handlerDepth;
}

using IdBlock = CallbackData<std::uint64_t>;

void cb_new_pad(GstElement*, GstPad* pad, gpointer block) noexcept {
    const IdBlock::Call id(block);
    deliverPadAdded(pad, *id);
}

}  // namespace

void Element::SetPadAddedCallback(PadAddedCallback callback) const {
    if (!Native() || !callback) return;
    // A new handler replaces the one before, so a pad never reaches two.
    detail::ForgetPadAdded(*s_);
    auto& r = registry();
    std::uint64_t id = 0;
    {
        std::scoped_lock lk(r.mutex);
        s_->onPadAdded = std::make_shared<const PadAddedCallback>(std::move(callback));
        do id = r.random();
        while (id == 0 || r.callbackStore.contains(id));
        r.callbackStore.emplace(id, s_);
        s_->callbackID = id;
    }
    std::printf("[ GST ] g_signal_connect called with signal %s\n", "pad-added");
    std::fflush(stdout);
    const gulong handlerId = g_signal_connect_data(Native(), "pad-added", G_CALLBACK(cb_new_pad),
                                                   IdBlock::New(id), IdBlock::FreeClosure, GConnectFlags(0));
    std::scoped_lock lk(r.mutex);
    s_->signalHandler = handlerId;
}

namespace detail {

void ForgetPadAdded(ElementState& state) noexcept {
    auto& r = registry();
    std::shared_ptr<const PadAddedCallback> handler;  // its captures go after the lock
    gulong signalHandler = 0;
    {
        std::scoped_lock lk(r.mutex);
        if (state.callbackID != 0) r.callbackStore.erase(std::exchange(state.callbackID, 0));
        signalHandler = std::exchange(state.signalHandler, 0);
        handler = std::move(state.onPadAdded);
    }
    if (signalHandler != 0) g_signal_handler_disconnect(state.element.get(), signalHandler);
}

bool InPadAddedHandler() noexcept { return handlerDepth > 0; }

}  // namespace detail
}  // namespace nv::common::gst
