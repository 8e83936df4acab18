/*
 * Brings the cloud agent up and down. Start launches a starter thread that reads the server's
 * identity, asks the cloud for a broker and, once granted, builds the client and starts the link,
 * sync and forward threads. The identity and broker fields are written before those threads exist.
 * The destructor ends the starter first, then wakes the other threads and joins them.
 */
#include "nvserver/proxy/proxy.hpp"

#include "common/config.hpp"
#include "common/paths/paths.hpp"
#include "common/utils/logger.hpp"
#include "nvserver/api/api.hpp"
#include "nvserver/api/cloud.hpp"
#include "nvserver/proxy/link.hpp"
#include "nvserver/proxy/records.hpp"

namespace nv::nvserver::proxy {

using common::utils::StdLog;

Agent::Agent() = default;

Agent::~Agent() {
    starter_.request_stop();
    if (starter_.joinable()) starter_.join();
    // The starter has ended: the threads it started, and the client, stay as they are.
    wsChan.Close();
    stopSync_.TryPost(1);
    // Closing the events makes linkRoutine return. Without a client, link_ was never started, so
    // there is nothing to wake.
    if (CloudLink* link = client()) link->Events().Close();
    for (auto* t : {&forward_, &sync_, &link_})
        if (t->joinable()) t->join();
}

void Agent::Start() {
    // A finished thread stays joinable until it is joined, so a second Start does nothing even
    // after the starter has ended.
    if (starter_.joinable()) return;
    starter_ = std::jthread([this](std::stop_token st) { starter(st); });
}

// The acquire pairs with the release in grant: whoever sees true also sees the complete ServerId_.
std::string Agent::ServerId() const { return granted_.load(std::memory_order_acquire) ? ServerId_ : std::string(); }

// The pointer stays usable after the lock is let go, because the starter makes no further grant
// once initialize has stored a client.
CloudLink* Agent::client() const {
    std::scoped_lock lk(locker);
    return Client.get();
}

bool Agent::sleepFor(std::stop_token st, std::chrono::seconds d) {
    std::unique_lock lk(sleepMu_);
    // The predicate is constantly false, so a spurious wakeup keeps waiting; only the timeout or a
    // stop request ends the sleep.
    sleepCv_.wait_for(lk, st, d, [] { return false; });
    return !st.stop_requested();
}

// Tries at once, then after each kGrantRetry. A missing identity or a grant ends it for good; a
// failed read of the system info is retried without a log line.
void Agent::starter(std::stop_token st) {
    do {
        auto identity = api::GetSystemInfo();
        if (identity) {
            const std::string uuid = (*identity)[common::kSettingUuid];
            const std::string server = (*identity)[common::kSettingCloudServer];
            if (uuid.empty() || server.empty()) {
                StdLog("cloud agent idle: the server has no cloud identity");
                return;
            }
            auto granted = grant(uuid, server);
            if (granted) return;
            StdLog("cloud broker not granted, asking again in 30 s: " + granted.error().msg);
        }
    } while (sleepFor(st, kGrantRetry));
}

Status Agent::grant(const std::string& uuid, const std::string& cloudServer) {
    auto broker = api::GetBroker(cloudServer, uuid);
    if (!broker) return std::unexpected(broker.error());
    // Set before initialize, which uses it as client id and will payload.
    ServerId_ = uuid;
    brokerAddr = broker->Broker;
    brokerUser = broker->User;
    if (auto st = initialize(broker->Password); !st) return st;
    StdLog("cloud broker granted: " + brokerAddr + " as " + brokerUser);
    granted_.store(true, std::memory_order_release);
    sync_ = std::jthread([this] { SyncUserInfoRoutine(); });
    forward_ = std::jthread([this] { postWebsocketMsg(); });
    // Opened last, once the thread that drains the queue has been started.
    wsChan.Open();
    return {};
}

// One client for the process: paho reconnects it after a loss; until its first
// connection the link routine asks again every 5 s.
Status Agent::initialize(const std::string& brokerPwd) {
    auto uri = MapBrokerUri(brokerAddr);
    if (!uri) return std::unexpected(uri.error());
    // The will has the broker publish ServerId_ on kTopicOffline if the connection drops without a
    // proper disconnect.
    auto link = CloudLink::Make({.broker = std::move(*uri),
                                 .clientId = ServerId_,
                                 .user = brokerUser,
                                 .password = brokerPwd,
                                 .willTopic = kTopicOffline,
                                 .willPayload = ServerId_,
                                 .trustStore = common::paths::CaBundle()});
    if (!link) return std::unexpected(link.error());
    {
        std::scoped_lock lk(locker);
        Client = std::move(*link);
    }
    // Started only after Client is stored, since linkRoutine dereferences it at once.
    link_ = std::jthread([this] { linkRoutine(); });
    client()->Connect();
    return {};
}

Status Agent::Publish(const std::string& topic, std::string_view payload) {
    CloudLink* link = client();
    if (!link) return Fail("no cloud broker");
    return link->Publish(topic, payload);
}

Agent& LocalAgent() {
    static auto* agent = new Agent;  // lives as long as the process: its threads never end
    return *agent;
}

// Only builds the agent; its threads wait for Start.
void Init() { LocalAgent(); }

}  // namespace nv::nvserver::proxy
