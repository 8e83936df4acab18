#include "common/json/json.hpp"
#include "common/mqclient/mqclient.hpp"
#include "mqpeer.hpp"
#include "process.hpp"
#include "servers.hpp"
#include "timescale.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

namespace nv::common::mqclient {
namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;
using testsupport::Pub;
using testsupport::PubRetained;
using testsupport::Sub;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TempDir;

const std::string kStateTopic = "norvale/device/state";

// Waits for the next connection event.
std::string nextEvent(MqClient& c, std::chrono::seconds timeout = 10s) {
    return c.ConnectChan().PopFor(timeout).value_or("(none)");
}

std::unique_ptr<MqClient> connectedClient(const Mosquitto& mq, const std::string& id = "tester/task") {
    auto c = std::make_unique<MqClient>(id);
    c->SetBroker("127.0.0.1", mq.Port());
    EXPECT_EQ(nextEvent(*c), kEventConnect);
    return c;
}

RpcRequest request(std::string action) {
    RpcRequest r;
    r.Action = std::move(action);
    return r;
}

std::string nextPayload(MqClient& c, std::chrono::milliseconds timeout = 5s) {
    auto m = c.MsgChan().PopFor(timeout);
    return m ? m->Topic + " " + m->Payload : "(none)";
}

TEST(MqClient, ConnectsWithoutIdentifierAndIgnoresSameHost) {
    Mosquitto mq;
    auto c = connectedClient(mq);
    EXPECT_TRUE(c->IsConnected());
    // MQTT 3.1.1, clean session, keep-alive 30 s, an identifier the broker assigned.
    EXPECT_TRUE(std::regex_search(ReadFile(mq.Dir() + "/mosquitto.log"),
                                  std::regex(R"(as auto-[0-9A-Fa-f-]+ \(p2, c1, k30\))")));

    c->SetBroker("127.0.0.1", testsupport::FreePort());
    EXPECT_FALSE(c->ConnectChan().PopFor(300ms));
    EXPECT_TRUE(c->IsConnected());
    c->Subscribe(kStateTopic);
    Pub(mq.Port(), kStateTopic, "still here");
    EXPECT_EQ(nextPayload(*c), kStateTopic + " still here");
}

TEST(MqClient, MessagesArriveInOrderAndRepliesStayOffTheQueue) {
    Mosquitto mq;
    auto c = connectedClient(mq);
    c->Subscribe(kStateTopic);
    c->Subscribe(kTopicRpcResponse);
    Sub device(mq.Port(), "norvale/device/control/d1");
    // More than the queue holds, read only once all are sent.
    constexpr int kCount = 40;
    for (int i = 0; i < kCount; ++i) {
        Pub(mq.Port(), kStateTopic, "m" + std::to_string(i));
        if (i == 5) Pub(mq.Port(), kTopicRpcResponse, R"({"status":0,"msg":"","uuid":"nobody","data":null})");
        if (i == 6) Pub(mq.Port(), kTopicRpcResponse, "not json");
    }
    // A full queue holds up neither the client's own sending nor other paho clients.
    c->Publish("norvale/device/control/d1", "cmd");
    auto cmd = device.Next();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->Payload, "cmd");
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(nextPayload(*c), kStateTopic + " m" + std::to_string(i));
    EXPECT_EQ(nextPayload(*c, 200ms), "(none)");
}

// A report over the bound is dropped before it reaches the owner; the messages around it,
// one exactly at the bound included, arrive in order.
TEST(MqClient, ReportsOverTheBoundAreDropped) {
    Mosquitto mq;
    auto c = connectedClient(mq);
    const std::string offline = "norvale/device/offline";
    c->Subscribe(kStateTopic);
    c->Subscribe(offline);
    const std::string atBound(kMaxReportBytes, 'a');
    const std::string overBound(kMaxReportBytes + 1, 'o');
    Pub(mq.Port(), kStateTopic, overBound);
    Pub(mq.Port(), offline, overBound);
    Pub(mq.Port(), offline, atBound);
    Pub(mq.Port(), kStateTopic, "after");
    EXPECT_EQ(nextPayload(*c), offline + " " + atBound);
    EXPECT_EQ(nextPayload(*c), kStateTopic + " after");
    EXPECT_EQ(c->MsgChan().Len(), 0u);
}

// Paho keeps a receive buffer the size of the largest packet it has read, for the life of
// its clients: once oversized reports stop, the connection is made again by a new client.
TEST(MqClient, OversizedReportsAreFollowedByAFreshConnectionThatGivesTheMemoryBack) {
    Mosquitto mq;
    auto c = connectedClient(mq);
    c->Subscribe(kStateTopic);
    // A fixed threshold puts every block this large in a mapping of its own, handed back
    // when it is freed: what stays resident is what is still held.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const auto resident = [] { return testsupport::ResidentBytes(::getpid()); };
    const std::size_t before = resident();
    Pub(mq.Port(), kStateTopic, std::string(std::size_t(16) << 20, 'o'));
    EXPECT_EQ(nextEvent(*c, 30s), kEventDisconnect);
    EXPECT_EQ(nextEvent(*c, 30s), kEventConnect);
    c->Subscribe(kStateTopic);
    Pub(mq.Port(), kStateTopic, "after");
    EXPECT_EQ(nextPayload(*c), kStateTopic + " after");
    if (!testsupport::kSanitized) {
        EXPECT_LT(resident(), before + (std::size_t(4) << 20)) << "before: " << before;
    }
}

// A retained report comes again with each new subscription: it renews the connection once,
// when it arrives live, and not again when the new connection's subscription brings it.
TEST(MqClient, ARetainedOversizedReportRenewsTheConnectionOnce) {
    Mosquitto mq;
    auto c = connectedClient(mq);
    c->Subscribe(kStateTopic);
    PubRetained(mq.Port(), kStateTopic, std::string(kMaxReportBytes + 1, 'r'));
    EXPECT_EQ(nextEvent(*c, 30s), kEventDisconnect);
    EXPECT_EQ(nextEvent(*c, 30s), kEventConnect);
    c->Subscribe(kStateTopic);  // the broker sends the retained report before "after"
    Pub(mq.Port(), kStateTopic, "after");
    EXPECT_EQ(nextPayload(*c), kStateTopic + " after");
    EXPECT_FALSE(c->ConnectChan().PopFor(testsupport::Scaled(6s))) << "renewed again";
}

TEST(MqClient, BrokerRestartGivesDisconnectThenConnect) {
    Mosquitto mq;
    auto c = connectedClient(mq);
    mq.Stop();
    EXPECT_EQ(nextEvent(*c), kEventDisconnect);
    EXPECT_FALSE(c->IsConnected());
    mq.Start();
    EXPECT_EQ(nextEvent(*c, 15s), kEventConnect);
    EXPECT_EQ(c->ConnectChan().Len(), 0u);
    // A clean session: the owner subscribes again after each connect.
    c->Subscribe(kStateTopic);
    Pub(mq.Port(), kStateTopic, "back");
    EXPECT_EQ(nextPayload(*c), kStateTopic + " back");
}

TEST(MqClient, FirstConnectIsRetriedUntilTheBrokerComes) {
    Mosquitto mq;
    mq.Stop();
    MqClient c("tester/task");
    c.SetBroker("127.0.0.1", mq.Port());
    EXPECT_FALSE(c.ConnectChan().PopFor(500ms));  // nothing is reported while it fails
    mq.Start();
    EXPECT_EQ(nextEvent(c, 15s), kEventConnect);
}

TEST(MqClient, SetBrokerToAnotherHostMovesTheConnection) {
    Mosquitto first, second;
    auto c = connectedClient(first);
    // "127.1" is another host text for the loopback address.
    c->SetBroker("127.1", second.Port());
    EXPECT_EQ(nextEvent(*c), kEventConnect);
    c->Subscribe(kStateTopic);
    Pub(second.Port(), kStateTopic, "second");
    EXPECT_EQ(nextPayload(*c), kStateTopic + " second");
    // The old connection is gone and its broker's fate is no event of ours.
    first.Stop();
    EXPECT_FALSE(c->ConnectChan().PopFor(300ms));
}

// Answers each request on "norvale/srv/rpc/request/<dev>" as a device would.
class Responder {
public:
    Responder(int port, const std::string& dev) : sub_(port, std::string(kTopicRpcRequest) + dev) {
        thread_ = std::jthread([this, port](std::stop_token st) {
            while (!st.stop_requested()) {
                auto m = sub_.Next(100ms);
                if (!m) continue;
                requests_.Post(m->Payload);
                auto req = json::Unmarshal<RpcRequest>(m->Payload);
                if (req) Pub(port, kTopicRpcResponse, reply(req->Uuid));
            }
        });
    }
    static std::string reply(const std::string& uuid) {
        return R"({"status":0,"msg":"done","uuid":")" + uuid + R"(","data":{"volume":3}})";
    }
    std::optional<std::string> Request() { return requests_.PopFor(5s); }

private:
    Sub sub_;
    utils::Chan<std::string> requests_{16};
    std::jthread thread_;
};

TEST(MqClient, RpcReturnsTheDeviceReply) {
    Mosquitto mq;
    auto c = connectedClient(mq);
    c->Subscribe(kTopicRpcResponse);
    Responder device(mq.Port(), "dev-1");
    for (int i = 0; i < 3; ++i) {
        RpcRequest req = request("volume");
        req.Class = "audio";
        req.Index = 2;
        req.Param = json::Value{{"v", i}};
        auto reply = c->RpcRequest("dev-1", &req);
        ASSERT_TRUE(reply) << reply.error().msg;
        EXPECT_TRUE(std::regex_match(req.Uuid, std::regex("[0-9a-f]{32}")));
        EXPECT_EQ(*reply, Responder::reply(req.Uuid));
        EXPECT_EQ(device.Request(), R"({"action":"volume","uuid":")" + req.Uuid +
                                        R"(","class":"audio","index":2,"param":{"v":)" + std::to_string(i) + "}}");
    }
    RpcRequest bare = request("ping");
    ASSERT_TRUE(c->RpcRequest("dev-1", &bare));
    EXPECT_EQ(device.Request(), R"({"action":"ping","uuid":")" + bare.Uuid + R"("})");
}

TEST(MqClient, UnansweredRpcTimesOutAndTheLateReplyIsDropped) {
    Mosquitto mq;
    auto c = connectedClient(mq);
    c->Subscribe(kTopicRpcResponse);
    c->Subscribe(kStateTopic);
    Sub device(mq.Port(), std::string(kTopicRpcRequest) + "dev-2");

    RpcRequest req = request("get");
    const auto start = std::chrono::steady_clock::now();
    auto reply = c->RpcRequest("dev-2", &req);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().msg, kErrRpcTimeout);
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 9s);

    ASSERT_TRUE(device.Next());
    Pub(mq.Port(), kTopicRpcResponse, Responder::reply(req.Uuid));
    Pub(mq.Port(), kStateTopic, "after");
    EXPECT_EQ(nextPayload(*c), kStateTopic + " after");
}

TEST(MqClient, RpcRefusals) {
    Mosquitto mq;
    auto c = connectedClient(mq);
    Sub device(mq.Port(), std::string(kTopicRpcRequest) + "#");
    RpcRequest req = request("get");

    EXPECT_EQ(c->RpcRequest("dev-1", nullptr).error().msg, kErrRpcEmpty);
    for (const std::string& id : {std::string("a+b"), std::string("#"), std::string("a/b"), std::string("a\0b", 3),
                                  std::string("+")}) {
        SCOPED_TRACE(id);
        auto r = c->RpcRequest(id, &req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().msg, kErrBadDeviceId);
    }
    EXPECT_FALSE(device.Next(200ms));  // nothing was sent

    MqClient idle("tester/task");
    EXPECT_EQ(idle.RpcRequest("dev-1", &req).error().msg, kErrDisconnected);
}

TEST(MqClient, WillTellsTheDevicesWhenTheConnectionDies) {
    Mosquitto mq;
    Sub devices(mq.Port(), kTopicOffline);
    const std::string id = "norvale-nvserver/task";
    const std::string will = "{\xE2\x80\x9CserverID\xE2\x80\x9D:" + id + "}";
    ASSERT_EQ(will.size(), 16 + id.size() + 1);
    EXPECT_EQ(ServerIdText(id), will);

    // A clean close leaves no will.
    connectedClient(mq, id).reset();
    EXPECT_FALSE(devices.Next(300ms));

    TempDir dir;
    const std::string log = dir.Path() + "/holder.log";
    Process holder({NV_MQCLIENT_HOLDER, std::to_string(mq.Port()), id}, log);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ReadFile(log).find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(ReadFile(log).find("ready"), std::string::npos) << ReadFile(log);
    holder.Kill(SIGKILL);
    holder.Wait();

    auto m = devices.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Topic, kTopicOffline);
    EXPECT_EQ(m->Payload, will);
    EXPECT_EQ(m->Qos, 0);
    // Not retained: a later subscriber gets nothing.
    Sub later(mq.Port(), kTopicOffline);
    EXPECT_FALSE(later.Next(300ms));
}

}  // namespace
}  // namespace nv::common::mqclient
