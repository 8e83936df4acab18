/*
 * Passes posted messages to the open browser sockets and ties each socket's life to its token.
 * RequestSocket checks the token and upgrades the connection with callbacks that add the socket to
 * a shared set and later remove it. PostSocketMsg puts a message in a bounded queue; the thread
 * started by Init takes it out, copies the set, queues the text on those sockets and then calls
 * the forwarder. The set and the hooks have a mutex each, held only for a copy or a change.
 */
#include "common/utils/logger.hpp"
#include "common/websrv/wsocket/wsocket.hpp"

#include <boost/json/object.hpp>

#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace nv::common::websrv::wsocket {
namespace {

utils::Logger logger() {
    static const utils::Logger log = utils::NewLogger("wsocket");
    return log;
}

struct sckListT {
    std::set<WebSocketPtr> mSocket;
    std::mutex lock;
};

// Process-lifetime objects, never destroyed: the broadcaster and the sockets use
// them until the process ends.
sckListT& sckList() {
    static auto* list = new sckListT;
    return *list;
}

struct hooks {
    std::mutex mu;
    TokenParser parse;
    std::function<void(const json::Value&)> forward;
};
hooks& gHooks() {
    static auto* h = new hooks;
    return *h;
}

Result<std::int64_t> parseToken(const std::string& token) {
    TokenParser parse;
    {
        std::scoped_lock lk(gHooks().mu);
        // The parser is copied under the lock and called after its release, so a slow check holds
        // up neither SetTokenParser nor the broadcaster.
        parse = gHooks().parse;
    }
    if (!parse) return Fail("token is malformed");
    return parse(token);
}

struct tokenMsg {
    std::string Token;
};
constexpr auto NvFields(std::type_identity<tokenMsg>) { return std::tuple{json::Field("token", &tokenMsg::Token)}; }

std::string localTime(std::int64_t unix) {
    const auto t = static_cast<std::time_t>(unix);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
    return buf;
}

// Logs the expiry and moves the socket's read deadline to it.
void holdUntil(const WebSocketPtr& ws, std::int64_t exp) {
    logger()->debug("expire at {}", localTime(exp));
    ws->SetReadDeadline(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(exp)));
}

WebSocketHandlers socketHandlers(std::int64_t exp) {
    WebSocketHandlers h;
    h.OnOpen = [exp](const WebSocketPtr& ws) {
        {
            std::scoped_lock lk(sckList().lock);
            sckList().mSocket.insert(ws);
        }
        holdUntil(ws, exp);
    };
    h.OnMessage = [](const WebSocketPtr& ws, std::string text) {
        logger()->debug("read message: ");
        auto msg = json::Unmarshal<tokenMsg>(text);
        if (!msg) return logger()->error("Parser token {}", msg.error().what());
        // A token that fails the check changes nothing: the socket keeps the deadline it has. A
        // valid one replaces that deadline, even with an earlier time.
        if (auto next = parseToken(msg->Token)) holdUntil(ws, *next);
    };
    h.OnWriteError = [](const WebSocketPtr&, std::string error) {
        utils::StdLog("write message to client failed: " + error);
    };
    h.OnClose = [](const WebSocketPtr& ws, std::string error) {
        logger()->debug("read message: {}", error);
        if (const auto dropped = ws->Dropped()) logger()->debug("socket closed, {} messages dropped", dropped);
        std::scoped_lock lk(sckList().lock);
        sckList().mSocket.erase(ws);
    };
    return h;
}

}  // namespace

utils::Chan<json::Value>& wsMessageChan() {
    static auto* chan = new utils::Chan<json::Value>(wsMcLen);
    return *chan;
}

void Init() {
    logger();
    wsMessageChan();
    sckList();
    std::thread(SendMsgToClients).detach();
}

void RequestSocket(Context& c) {
    auto exp = parseToken(c.Query("token"));
    if (!exp) {
        // Only the exact expiry text gives 10003; any other error, including that of an unset
        // parser, gives 10004. Both go out with HTTP status 200.
        const bool expired = exp.error().what() == kErrTokenExpired;
        c.JSON(200, boost::json::object{{"status", expired ? 10003 : 10004}, {"msg", expired ? "授权已过期" : "token无效"}});
        return;
    }
    c.Upgrade(socketHandlers(*exp));
}

bool PostSocketMsg(json::Value msg) { return wsMessageChan().TryPost(std::move(msg)); }

void SendMsgToClients() {
    for (;;) {
        auto msg = wsMessageChan().Pop();
        if (!msg) return;
        std::vector<WebSocketPtr> sockets;
        {
            std::scoped_lock lk(sckList().lock);
            // The copied shared pointers keep these sockets alive once the lock is released, even
            // if OnClose erases one meanwhile. A socket added after the copy misses this message.
            sockets.assign(sckList().mSocket.begin(), sckList().mSocket.end());
        }
        // Only queues: a socket that stops reading drops its own messages.
        SendToAll(std::move(sockets), json::Write(*msg));
        std::function<void(const json::Value&)> forward;
        {
            std::scoped_lock lk(gHooks().mu);
            forward = gHooks().forward;
        }
        // Runs on the broadcaster's own thread, so a forwarder that waits delays the next message
        // for every socket.
        if (forward) forward(*msg);
    }
}

void SetTokenParser(TokenParser parser) {
    std::scoped_lock lk(gHooks().mu);
    gHooks().parse = std::move(parser);
}

void SetCloudForwarder(std::function<void(const json::Value&)> forward) {
    std::scoped_lock lk(gHooks().mu);
    gHooks().forward = std::move(forward);
}

}  // namespace nv::common::websrv::wsocket
