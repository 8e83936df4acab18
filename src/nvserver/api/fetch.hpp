#pragma once
// One HTTPS request on a connection of its own (libcurl): HTTPS only, no redirects,
// bounded in time and in the size of the reply.
#include "common/utils/error.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace nv::nvserver::api {

inline constexpr const char* kErrMethodNotSupported = "请求方法不被支持";

inline constexpr std::chrono::seconds kFetchConnectTimeout{10};
inline constexpr std::chrono::seconds kFetchTimeout{30};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchOptions {
    // Empty: the peer's chain and host name are checked against the system's authorities.
    // Otherwise the peer must show exactly this public key ("sha256//" and the Base64 of
    // the SHA-256 of its DER form), whatever its certificate says.
    std::string pinnedKey;
    std::size_t maxReply = 1 << 20;
};

// "POST" sends `body` as "application/json; charset=utf-8", "GET" sends none; `headers`
// then replace headers of the same name. The reply's HTTP status is not examined: the
// result is the whole body. Failures are also written to the standard log.
Result<std::string> Fetch(const std::string& url, const std::string& method, const std::string& body,
                          const HeaderList& headers, const FetchOptions& opts = {});

// The pin of the first certificate in a PEM file, in the form FetchOptions takes.
Result<std::string> PublicKeyPin(const std::string& pemFile);

}  // namespace nv::nvserver::api
