#pragma once
// The WebSocket hub: browsers open GET /socket?token=... on the HTTPS front and
// receive every message posted here. A socket lives until the newest valid token it
// was shown expires; the browser extends it by sending {"token":"..."}.
#include "common/json/json.hpp"
#include "common/utils/chan.hpp"
#include "common/utils/error.hpp"
#include "common/websrv/context.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace nv::common::websrv::wsocket {

struct SocketMsgT {
    std::string Type;
    json::Value Payload;
};
constexpr auto NvFields(std::type_identity<SocketMsgT>) {
    using json::Field;
    return std::tuple{Field("type", &SocketMsgT::Type), Field("payload", &SocketMsgT::Payload)};
}

inline constexpr std::size_t wsMcLen = 256;

// Checks a login token: its expiry (Unix seconds), or the token error, whose text
// "token is expired" means an expired token.
using TokenParser = std::function<Result<std::int64_t>(const std::string& token)>;
inline constexpr const char* kErrTokenExpired = "token is expired";

// Makes the logger "wsocket" and the queue, then starts the broadcaster.
void Init();

// GET /socket on the HTTPS front.
void RequestSocket(Context& c);

// Queues a message for every socket; a full queue drops it (false). Never waits.
bool PostSocketMsg(json::Value msg);
template <class T>
    requires(!std::is_convertible_v<const T&, const json::Value&>)
bool PostSocketMsg(const T& record) {
    return PostSocketMsg(json::ToValue(record));
}

// The broadcaster: writes each queued message as JSON to every open socket and
// hands it to the cloud forwarder. Init runs it on a thread of its own.
void SendMsgToClients();

// Until set, every token is refused as invalid.
void SetTokenParser(TokenParser parser);
// Receives every broadcast message as well (the cloud agent's queue); it must not wait.
void SetCloudForwarder(std::function<void(const json::Value&)> forward);

utils::Chan<json::Value>& wsMessageChan();

}  // namespace nv::common::websrv::wsocket
