#pragma once
// The cloud agent. Once the server has a cloud identity ("uuid" and "cloud-server") it
// asks the cloud server for a broker, connects there with the uuid as client id,
// announces the server, keeps the cloud's copy of the user list current, forwards the
// browsers' WebSocket messages, switches devices on signed boot requests, and relays
// the cloud's requests to the server's own API. It writes plain lines to the standard log.
#include "common/json/json.hpp"
#include "common/utils/chan.hpp"
#include "common/utils/error.hpp"
#include "nvserver/proxy/forward.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace nv::nvserver::proxy {

inline constexpr auto kGrantRetry = std::chrono::seconds(30);
inline constexpr auto kUserSyncInterval = std::chrono::minutes(30);

class CloudLink;

class Agent {
public:
    Agent();
    // Stops the agent's threads and leaves the broker. Only tests end an agent.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Starts the starter thread and returns at once: it asks for a broker every 30 s
    // until one is granted, or ends at once without a cloud identity.
    void Start();

    // The hub's cloud forwarder: takes the message only once a broker was granted and
    // while fewer than 100 wait. Never waits.
    bool PostWebsocketMsg(const common::json::Value& msg);

    // QoS 0, not retained; waits up to 5 s: the client's error, or "publish timeout".
    Status Publish(const std::string& topic, std::string_view payload);

    // The server's cloud uuid; empty until a broker has been granted.
    std::string ServerId() const;

private:
    void starter(std::stop_token st);
    Status grant(const std::string& uuid, const std::string& cloudServer);
    Status initialize(const std::string& brokerPwd);
    bool sleepFor(std::stop_token st, std::chrono::seconds d);
    CloudLink* client() const;

    void linkRoutine();
    void OnConnect();
    void OnDisconnect();
    void announce();
    void MessageHandler(const std::string& topic, const std::string& payload);
    void DoBootDevice(const std::string& payload);
    void DoRpcRequest(const std::string& payload);

    void SyncUserInfoRoutine();
    Status SyncUserInfo();
    void postWebsocketMsg();

    mutable std::mutex locker;  // guards Client
    std::unique_ptr<CloudLink> Client;
    // Written once by the starter thread before the threads that read them start.
    std::string ServerId_;
    std::string brokerAddr;
    std::string brokerUser;
    std::atomic<bool> granted_{false};

    WsForwardQueue wsChan;
    common::utils::Chan<int> stopSync_{1};
    std::mutex sleepMu_;
    std::condition_variable_any sleepCv_;
    std::jthread starter_;
    std::jthread link_, sync_, forward_;  // started by the starter thread at the grant
};

// The one agent of the process, prepared by Init and started by the main sequence.
Agent& LocalAgent();
void Init();

}  // namespace nv::nvserver::proxy
