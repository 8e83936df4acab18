#pragma once
// Parts of the WebRTC package that its sources and tests share.
#include "common/utils/logger.hpp"

#include <memory>
#include <string>
#include <vector>

namespace nv::system::webrtc {

class Service;

common::utils::Logger& logger();

// The service filed as "webrtc".
const std::shared_ptr<Service>& gRTC();

// Every address of an interface that is up, loopback too (IPv6 link-local ones aside).
std::vector<std::string> LocalAddresses();

}  // namespace nv::system::webrtc
