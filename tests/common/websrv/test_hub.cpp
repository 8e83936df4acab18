// The WebSocket hub on the in-process front, with test tokens of short lifetimes.
#include "front_env.hpp"
#include "timescale.hpp"
#include "webclient.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <condition_variable>
#include <latch>

namespace nv::common::websrv::wsocket {
namespace {

using namespace std::chrono_literals;
using testsupport::Fetch;
using testsupport::Front;
using testsupport::TokenFor;
using testsupport::WsClient;

std::unique_ptr<WsClient> open(const std::string& token, bool reading = true) {
    return std::make_unique<WsClient>(Front().https, "/socket?token=" + token, reading);
}

// A token that outlasts the test, however slowly the build runs it.
std::string lastingToken() { return TokenFor(std::chrono::ceil<std::chrono::seconds>(testsupport::Scaled(60s))); }

// Posts until each socket has had a message (the hub adds a socket just after its
// handshake), then lets the extra ones go.
void waitJoined(const std::vector<WsClient*>& sockets) {
    for (auto* ws : sockets) {
        bool joined = false;
        for (int i = 0; i < 100 && !joined; ++i) {
            PostSocketMsg(SocketMsgT{"hello", nullptr});
            if (auto e = ws->Next(50ms)) {
                ASSERT_FALSE(e->closed) << e->text;
                joined = true;
            }
        }
        ASSERT_TRUE(joined) << "a socket never got a message";
    }
    // A socket gets its messages in order: once it has read this one, no "hello" is left.
    PostSocketMsg(SocketMsgT{"joined", nullptr});
    for (auto* ws : sockets)
        for (;;) {
            auto e = ws->Next(10s);
            ASSERT_TRUE(e) << "the last join message never came";
            ASSERT_FALSE(e->closed) << e->text;
            if (e->text.starts_with(R"({"type":"joined")")) break;
        }
}

TEST(Hub, BadTokenAnswersWithoutUpgrade) {
    struct Case {
        std::string query;
        const char* body;
    };
    const Case kCases[] = {
        {"", R"({"status":10004,"msg":"token无效"})"},
        {"?token=", R"({"status":10004,"msg":"token无效"})"},
        {"?token=garbage", R"({"status":10004,"msg":"token无效"})"},
        {"?token=exp:1000", R"({"status":10003,"msg":"授权已过期"})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        auto r = Fetch(Front().https, {"GET", "/socket" + c.query,
                                       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                                        {"Sec-WebSocket-Version", "13"},
                                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_THROW(WsClient(Front().https, "/socket" + c.query), std::exception);
    }
}

TEST(Hub, ValidTokenWithoutHandshakeIs400) {
    EXPECT_EQ(Fetch(Front().https, {"GET", "/socket?token=" + lastingToken()}).status, 400);
}

TEST(Hub, EverySocketGetsEachMessage) {
    auto a = open(lastingToken()), b = open(lastingToken());
    waitJoined({a.get(), b.get()});
    ASSERT_TRUE(PostSocketMsg(SocketMsgT{"broadcast/status", boost::json::object{{"id", "t1"}, {"status", "play"}}}));
    for (auto* ws : {a.get(), b.get()}) {
        auto e = ws->Next(5s);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->text, R"({"type":"broadcast/status","payload":{"id":"t1","status":"play"}})");
    }
}

TEST(Hub, EachSocketGetsMessagesInTheOrderPosted) {
    // Fewer than a socket's queue holds, posted back to back: none may be dropped.
    constexpr int kSockets = 24, kMessages = 48;
    std::vector<std::unique_ptr<WsClient>> sockets;
    std::vector<WsClient*> joining;
    for (int i = 0; i < kSockets; ++i) joining.push_back(sockets.emplace_back(open(lastingToken())).get());
    waitJoined(joining);
    for (int i = 0; i < kMessages; ++i)
        ASSERT_TRUE(PostSocketMsg(SocketMsgT{"seq", boost::json::string(std::to_string(i))})) << i;
    for (int s = 0; s < kSockets; ++s)
        for (int i = 0; i < kMessages; ++i) {
            auto e = sockets[s]->Next(5s);
            ASSERT_TRUE(e) << "socket " << s << ", message " << i;
            ASSERT_EQ(e->text, R"({"type":"seq","payload":")" + std::to_string(i) + R"("})") << "socket " << s;
        }
}

TEST(Hub, SocketsThatStopReadingHoldBackNoOther) {
    constexpr int kReaders = 48, kStalled = 2, kMessages = 160;
    std::vector<std::unique_ptr<WsClient>> stalled, readers;
    for (int i = 0; i < kStalled; ++i) stalled.push_back(open(lastingToken(), false));
    for (int i = 0; i < kReaders; ++i) readers.push_back(open(lastingToken()));
    std::vector<WsClient*> joining;
    for (const auto& ws : readers) joining.push_back(ws.get());
    waitJoined(joining);
    // Far more than a connection's socket buffers and its own queue hold, so writes
    // to the stalled sockets block and their queues overflow.
    const std::string payload(64 * 1024, 'p');
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(PostSocketMsg(SocketMsgT{"bulk", boost::json::string(payload + std::to_string(i))})) << i;
        for (int r = 0; r < kReaders; ++r) {
            auto e = readers[r]->Next(10s);
            ASSERT_TRUE(e) << "reader " << r << ", message " << i;
            ASSERT_FALSE(e->closed) << e->text;
            ASSERT_TRUE(e->text.ends_with(std::to_string(i) + "\"}")) << "reader " << r << ", message " << i;
        }
    }
    // The stalled sockets' own queues overflowed and dropped, as their close reports.
    stalled.clear();
    bool logged = false;
    for (int i = 0; i < 100 && !logged; ++i) {
        logged = Front().Logs().find("messages dropped") != std::string::npos;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(logged);
}

TEST(Hub, SocketClosesAtTokenExpiryUnlessRenewed) {
    auto expiring = open(TokenFor(2s));
    auto renewed = open(TokenFor(2s));
    renewed->Write("not json at all");  // keeps the socket and its deadline
    renewed->Write(R"({"token":")" + TokenFor(4s) + R"("})");
    renewed->Write(R"({"token":"garbage"})");  // an invalid token changes nothing

    const auto start = std::chrono::steady_clock::now();
    std::optional<WsClient::Event> e;
    while (!(e = expiring->Next(8s)) || !e->closed) ASSERT_TRUE(e) << "the expired socket stayed open";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    waitJoined({renewed.get()});  // still open past the first token's expiry
    while (!(e = renewed->Next(8s)) || !e->closed) ASSERT_TRUE(e) << "the renewed socket never closed";
    EXPECT_NE(Front().Logs().find("error: Parser token"), std::string::npos);
    EXPECT_NE(Front().Logs().find("debug: expire at "), std::string::npos);
}

TEST(Hub, FullQueueDropsAndCloudForwarderGetsMessages) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::latch blocked(1);
    std::atomic<int> forwarded{0};
    // A forwarder that waits holds the broadcaster, so the queue fills behind it.
    SetCloudForwarder([&](const json::Value&) {
        if (forwarded++ == 0) {
            blocked.count_down();
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return release; });
        }
    });
    ASSERT_TRUE(PostSocketMsg(SocketMsgT{"first", nullptr}));
    blocked.wait();
    for (std::size_t i = 0; i < wsMcLen; ++i) ASSERT_TRUE(PostSocketMsg(SocketMsgT{"fill", nullptr})) << i;
    EXPECT_FALSE(PostSocketMsg(SocketMsgT{"dropped", nullptr}));
    {
        std::scoped_lock lk(mu);
        release = true;
    }
    cv.notify_all();
    for (int i = 0; i < 100 && forwarded < 1 + static_cast<int>(wsMcLen); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(forwarded.load(), 1 + static_cast<int>(wsMcLen));
    SetCloudForwarder(nullptr);
}

}  // namespace
}  // namespace nv::common::websrv::wsocket
