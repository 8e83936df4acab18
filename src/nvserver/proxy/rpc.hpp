#pragma once
// The answers to the cloud's requests: the cloud login, and the relay of any other
// request to the server's own API on the loopback address.
#include "nvserver/api/fetch.hpp"
#include "nvserver/proxy/records.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace nv::nvserver::proxy {

inline constexpr const char* kErrUrlInvalid = "the url is invalid";
inline constexpr std::size_t kMaxRelayReply = 16 << 20;

inline CloudRpcReply FailReply(const std::string& uuid, std::string msg) { return {uuid, 1, std::move(msg), nullptr}; }

// "login": a token for the user whose phone number the cloud signed.
CloudRpcReply LoginReply(const RpcRequest& req);

// Any other url: the request sent to https://127.0.0.1:<listen-port><url>, trusting only
// the public key of the front's own certificate, and the front's reply envelope.
CloudRpcReply RelayReply(const RpcRequest& req);

// A path (and query) under "/api/" without dot segments (also written %2e), backslash,
// CR, LF, NUL or '#'.
bool RelayUrlValid(std::string_view url);

// The headers that pass: "token", "Content-Type", "Accept" and "Accept-Language" in any
// letter case, with values free of CR, LF and NUL.
api::HeaderList RelayHeaders(const std::map<std::string, std::string>& given);

}  // namespace nv::nvserver::proxy
