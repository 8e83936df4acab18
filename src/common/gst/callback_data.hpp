#pragma once
// Data that a GLib or GStreamer callback reaches through its user-data pointer. GLib orders
// the hand-over before every call, and every call before the destroy notify, but with
// futexes and atomics of its own that the thread sanitizer cannot see. The counters here
// show it the same order: the hand-over and the end of each call release, the start of
// each call and the destroy notify acquire. For the program they only repeat GLib's order.
#include <glib-object.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace nv::common::gst {
namespace detail {

// In static storage, so that reaching a counter needs no hand-over of its own; one per
// address stripe, so unrelated callbacks seldom share one.
struct alignas(64) CallbackOrder {
    std::atomic<unsigned> count{0};
};
inline constexpr std::size_t kCallbackOrders = 64;
inline CallbackOrder gCallbackOrders[kCallbackOrders];

inline std::atomic<unsigned>& callbackOrder(const void* data) {
    return gCallbackOrders[(reinterpret_cast<std::uintptr_t>(data) / alignof(std::max_align_t)) % kCallbackOrders]
        .count;
}

}  // namespace detail

template <class T>
class CallbackData {
public:
    // The user-data pointer to register, owned by GLib from then on.
    template <class... Args>
    static gpointer New(Args&&... args) {
        auto* data = new CallbackData(std::forward<Args>(args)...);
        detail::callbackOrder(data).fetch_add(1, std::memory_order_release);
        return data;
    }
    // The destroy notify of a pad probe, an application sink or a bus handler.
    static void Free(gpointer data) noexcept {
        detail::callbackOrder(data).fetch_add(1, std::memory_order_acquire);
        delete static_cast<CallbackData*>(data);
    }
    // The destroy notify of a signal handler.
    static void FreeClosure(gpointer data, GClosure*) noexcept { Free(data); }

    // The data for the length of one call.
    class Call {
    public:
        explicit Call(gpointer data) noexcept : data_(static_cast<CallbackData*>(data)) {
            detail::callbackOrder(data_).fetch_add(1, std::memory_order_acq_rel);
        }
        ~Call() { detail::callbackOrder(data_).fetch_add(1, std::memory_order_release); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        T& operator*() const noexcept { return data_->value_; }
        T* operator->() const noexcept { return &data_->value_; }

    private:
        CallbackData* data_;
    };

private:
    template <class... Args>
    explicit CallbackData(Args&&... args) : value_(std::forward<Args>(args)...) {}

    T value_;
};

}  // namespace nv::common::gst
