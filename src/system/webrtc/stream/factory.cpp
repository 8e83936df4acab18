/*
 * Turns an address into an endpoint by its scheme. Sources come from a table of makers, filled
 * with the built-in ones on first use and open to additions through RegisterSrcMaker; sinks are
 * chosen from two fixed schemes. An unknown scheme or an address without "://" gives null, and the
 * endpoints are returned without Connect having been called.
 */
#include "common/utils/logger.hpp"
#include "system/webrtc/stream/caller.hpp"
#include "system/webrtc/stream/cameras.hpp"
#include "system/webrtc/stream/iptalk.hpp"
#include "system/webrtc/stream/stream_internal.hpp"

#include <map>
#include <mutex>

namespace nv::system::webrtc::stream {
namespace {

struct SrcMakers {
    std::mutex mu;
    std::map<std::string, SrcMaker, std::less<>> byScheme;
};

// The built-in endpoints: the cameras and the intercom device.
std::map<std::string, SrcMaker, std::less<>> builtInMakers() {
    auto makers = CameraSrcMakers();
    makers.emplace(std::string(kSchemeIptalk), [](const Address&) { return std::make_shared<sSrcIptalk>(); });
    return makers;
}

// A function-local static is built on first use, so registration works even during the start-up of
// other static objects.
SrcMakers& srcMakers() {
    static SrcMakers makers{.mu = {}, .byScheme = builtInMakers()};
    return makers;
}

}  // namespace

common::utils::Logger& logger() {
    static common::utils::Logger log = common::utils::NewLogger("webrtc/stream");
    return log;
}

std::optional<Address> SplitAddress(std::string_view address) {
    const auto cut = address.find("://");
    if (cut == std::string_view::npos) return std::nullopt;
    return Address{address.substr(0, cut), address.substr(cut + 3)};
}

// A scheme registered again replaces its earlier maker, built-in ones included.
void RegisterSrcMaker(std::string scheme, SrcMaker maker) {
    auto& makers = srcMakers();
    std::scoped_lock lk(makers.mu);
    makers.byScheme[std::move(scheme)] = std::move(maker);
}

std::shared_ptr<ISource> CreateSrcStream(std::string_view address) {
    const auto parts = SplitAddress(address);
    if (!parts) return nullptr;
    // The maker is copied out and run after the lock is released, so a slow maker does not hold up
    // other lookups, and one that registers a scheme itself does not deadlock.
    SrcMaker maker;
    {
        auto& makers = srcMakers();
        std::scoped_lock lk(makers.mu);
        auto it = makers.byScheme.find(parts->scheme);
        if (it == makers.byScheme.end()) return nullptr;
        maker = it->second;
    }
    return maker(*parts);
}

std::shared_ptr<ISink> CreateSinkStream(std::string_view address) {
    const auto parts = SplitAddress(address);
    if (!parts) return nullptr;
    if (parts->scheme == kSchemeIptalk) return std::make_shared<sSinkIptalk>();
    if (parts->scheme != kSchemeCaller) return nullptr;
    common::utils::StdLog("got caller " + std::string(parts->rest));
    return std::make_shared<sSinkCaller>(std::string(parts->rest));
}

}  // namespace nv::system::webrtc::stream
