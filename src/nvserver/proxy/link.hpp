#pragma once
// The cloud MQTT link: one paho client for the process, which reconnects by itself
// once it has been connected. Its callbacks only queue events for the agent's one
// link thread (LinkEvents).
#include "common/utils/error.hpp"
#include "nvserver/proxy/inbox.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace mqtt {
class async_client;
class iaction_listener;
}

namespace nv::nvserver::proxy {

inline constexpr auto kKeepAlive = std::chrono::seconds(30);
inline constexpr auto kConnectTimeout = std::chrono::seconds(30);
inline constexpr auto kMinReconnectInterval = std::chrono::seconds(1);
// paho doubles the wait after each failed try: capped here, a school is back on the
// cloud within seconds of its broker, however long the outage was.
inline constexpr auto kMaxReconnectInterval = std::chrono::seconds(5);
inline constexpr auto kFirstConnectRetry = std::chrono::seconds(5);
inline constexpr auto kPublishWait = std::chrono::seconds(5);

inline constexpr const char* kErrPublishTimeout = "publish timeout";

// The broker address in the form paho reads: tcp and mqtt are plain TCP; ssl, tls, tcps
// and mqtts are TLS; ws and wss are WebSocket without and with TLS.
struct BrokerUri {
    std::string Uri;
    bool Tls = false;
};
Result<BrokerUri> MapBrokerUri(std::string_view address);

struct LinkSettings {
    BrokerUri broker;
    std::string clientId;
    std::string user;
    std::string password;  // goes to paho only
    std::string willTopic;
    std::string willPayload;
    std::string trustStore;  // the authorities that verify a TLS broker
};

class CloudLink {
public:
    static Result<std::unique_ptr<CloudLink>> Make(LinkSettings settings);
    ~CloudLink();
    CloudLink(const CloudLink&) = delete;
    CloudLink& operator=(const CloudLink&) = delete;

    // Starts a connection without waiting: Connected or ConnectFailed follows on Events.
    void Connect();
    // QoS 0, not retained; waits at most kPublishWait.
    Status Publish(const std::string& topic, std::string_view payload);
    // QoS 0; waits at most kPublishWait for the broker's answer.
    Status Subscribe(const std::string& topic);

    LinkEvents& Events() { return events_; }

private:
    explicit CloudLink(LinkSettings settings);
    void post(LinkEvent ev) noexcept;

    LinkSettings settings_;
    LinkEvents events_;
    std::unique_ptr<mqtt::iaction_listener> connectListener_;
    // Last, so it goes first: no callback runs once the members above are gone.
    std::unique_ptr<mqtt::async_client> cli_;
};

}  // namespace nv::nvserver::proxy
