// The link thread: connection events and the cloud's messages, one at a time in
// arrival order, so a relayed request delays the next.
#include "common/queues.hpp"
#include "common/utils/logger.hpp"
#include "nvserver/proxy/link.hpp"
#include "nvserver/proxy/proxy.hpp"
#include "nvserver/proxy/records.hpp"
#include "nvserver/proxy/rpc.hpp"
#include "nvserver/proxy/sign.hpp"
#include "srvmagn/devsrv.hpp"
#include "srvmagn/srvmagn.hpp"

#include <optional>

namespace nv::nvserver::proxy {
namespace {

namespace json = common::json;
using common::utils::StdLog;
using Clock = std::chrono::steady_clock;

constexpr const char* kBusPublisher = "system";
constexpr const char* kActiveScenario = "active";

}  // namespace

// Runs on link_ until the event queue is closed. A retry time is kept only while no connection has
// ever succeeded.
void Agent::linkRoutine() {
    CloudLink& link = *client();
    bool everConnected = false;
    std::optional<Clock::time_point> retryAt;
    for (;;) {
        auto ev = link.Events().Next(retryAt);
        // No event means the queue was closed or the wait ended; unless a retry is due, the loop
        // simply waits again.
        if (!ev) {
            if (link.Events().Closed()) return;
            if (retryAt && Clock::now() >= *retryAt) {
                // Cleared before connecting, so each failure leads to one new attempt. With a
                // kFirstConnectRetry of 5 s, a failure at second 10 gives one Connect at second
                // 15, and only another ConnectFailed sets a new time.
                retryAt.reset();
                link.Connect();
            }
            continue;
        }
        switch (ev->kind) {
            case LinkEvent::Connected:
                everConnected = true;
                retryAt.reset();
                OnConnect();
                break;
            case LinkEvent::Lost:
                OnDisconnect();
                break;
            case LinkEvent::ConnectFailed:
                StdLog("cloud mosquitto connect failed: " + ev->payload);
                // Later losses are paho's to repair; only the first connection is ours.
                if (!everConnected) retryAt = Clock::now() + kFirstConnectRetry;
                break;
            case LinkEvent::Message:
                MessageHandler(ev->topic, ev->payload);
                break;
        }
    }
}

// Runs after every connection, reconnections included, so the subscriptions are renewed even if
// the broker kept none. They come before announce so that messages the cloud sends in response
// find them in place. A topic that fails is logged and the rest are still tried.
void Agent::OnConnect() {
    StdLog("cloud mosquitto connected.");
    const std::string topics[] = {kTopicRpcRequest + ServerId_, kTopicCloudOnline, kTopicCloudBoot + ServerId_};
    for (const auto& topic : topics)
        if (auto st = client()->Subscribe(topic); !st) StdLog("subscribe " + topic + " failed: " + st.error().msg);
    announce();
}

void Agent::OnDisconnect() { StdLog("cloud mosquitto disconnected. reconnecting..."); }

// Called on each connection and whenever a message arrives on kTopicCloudOnline. The user sync is
// requested even if the publish failed.
void Agent::announce() {
    if (auto st = Publish(kTopicLocalOnline, ServerId_); !st) StdLog("announce to the cloud failed: " + st.error().msg);
    common::CloudSyncUserChan().TryPost(1);  // a full queue has a sync pending already
}

// Topics are compared whole, with ServerId_ as the suffix where one is used; any other topic is
// ignored, and the payload of kTopicCloudOnline is not read.
void Agent::MessageHandler(const std::string& topic, const std::string& payload) {
    if (topic == kTopicCloudOnline)
        announce();
    else if (topic == kTopicCloudBoot + ServerId_)
        DoBootDevice(payload);
    else if (topic == kTopicRpcRequest + ServerId_)
        DoRpcRequest(payload);
}

void Agent::DoBootDevice(const std::string& payload) {
    auto req = json::Unmarshal<CloudBootRequest>(payload);
    // Checked before anything reaches the bus; an unreadable request or a signature that does not
    // fit the id is dropped without an answer.
    if (!req || !SignatureValid(req->Id, req->Sign)) return;
    srvmagn::PublishMessage(kBusPublisher, srvmagn::devsrv::kTopicScenarioSet,
                            srvmagn::DevScenaCtrl{{req->Id}, kActiveScenario, false});
}

// An unreadable request, or a method other than exactly "GET" or "POST", gets no reply at all, so
// "get" is dropped too. Only a Url equal to kLoginUrl goes to LoginReply; one with anything
// appended is relayed. The reply is published once, and a failure is logged rather than retried.
void Agent::DoRpcRequest(const std::string& payload) {
    auto req = json::Unmarshal<RpcRequest>(payload);
    if (!req || (req->Method != "GET" && req->Method != "POST")) return;
    const CloudRpcReply reply = req->Url == kLoginUrl ? LoginReply(*req) : RelayReply(*req);
    if (auto st = Publish(kTopicRpcResponse, json::Marshal(reply)); !st)
        StdLog("reply to the cloud failed: " + st.error().msg);
}

}  // namespace nv::nvserver::proxy
