#pragma once
// Parts of the endpoint package that its tests and its own sources share.
#include "common/utils/logger.hpp"
#include "system/webrtc/stream/stream.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nv::system::webrtc::stream {

common::utils::Logger& logger();

// "scheme://rest" split at the first "://"; none without one. The scheme is compared
// exactly, so "RTSP" is not "rtsp".
struct Address {
    std::string_view scheme;
    std::string_view rest;
};
std::optional<Address> SplitAddress(std::string_view address);

inline constexpr std::string_view kSchemeCaller = "caller";

// Source endpoints by scheme. The camera and intercom endpoints file theirs here; until
// then no scheme has one.
using SrcMaker = std::function<std::shared_ptr<ISource>(const Address&)>;
void RegisterSrcMaker(std::string scheme, SrcMaker maker);

}  // namespace nv::system::webrtc::stream
