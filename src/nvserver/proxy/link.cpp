/*
 * Wraps a paho client so that its callbacks become LinkEvents and its blocking calls return a
 * Status. Make hooks up the callbacks before Connect can start anything, and the outcome of a
 * connection arrives through post. Publish and Subscribe wait on paho's token, so they must not be
 * called from a paho callback, which would stall the thread that completes it.
 */
#include "nvserver/proxy/link.hpp"

#include "common/utils/logger.hpp"
#include "common/utils/text.hpp"

#include <mqtt/async_client.h>

#include <functional>

namespace nv::nvserver::proxy {
namespace {

constexpr int kQos = 0;
constexpr auto kDisconnectWait = std::chrono::seconds(2);

struct schemeMap {
    std::string_view given, paho;
};
constexpr schemeMap kSchemes[] = {
    {"tcp", "tcp"}, {"mqtt", "tcp"}, {"ssl", "ssl"}, {"tls", "ssl"}, {"tcps", "ssl"},
    {"mqtts", "ssl"}, {"ws", "ws"}, {"wss", "wss"},
};

class connectListener : public mqtt::iaction_listener {
public:
    explicit connectListener(std::function<void(LinkEvent)> post) : post_(std::move(post)) {}
    // Reports a connect that fails after it was started; one that paho refuses at once throws
    // instead, and Connect posts the same kind of event for it.
    void on_failure(const mqtt::token& tok) override {
        const int rc = tok.get_return_code();
        post_({LinkEvent::ConnectFailed, "",
               "return code " + std::to_string(rc) + " " + mqtt::exception::error_str(rc)});
    }
    // Nothing to post: the connected handler set in Make reports success, and it also runs after
    // an automatic reconnect.
    void on_success(const mqtt::token&) override {}

private:
    std::function<void(LinkEvent)> post_;
};

mqtt::connect_options connectOptions(const LinkSettings& s) {
    auto b = mqtt::connect_options_builder();
    // With a clean session the broker forgets the subscriptions when the connection ends, so they
    // must be made again after each Connected event.
    b.mqtt_version(MQTTVERSION_3_1_1)
        .clean_session(true)
        .keep_alive_interval(kKeepAlive)
        .connect_timeout(kConnectTimeout)
        .automatic_reconnect(kMinReconnectInterval, kMaxReconnectInterval)
        .user_name(s.user)
        .password(s.password)
        .will(mqtt::will_options(s.willTopic, s.willPayload, kQos, false));
    // The certificate chain is checked against trustStore, and verify adds the check that the
    // certificate matches the host name.
    if (s.broker.Tls)
        b.ssl(mqtt::ssl_options_builder()
                  .trust_store(s.trustStore)
                  .enable_server_cert_auth(true)
                  .verify(true)
                  .finalize());
    return b.finalize();
}

}  // namespace

Result<BrokerUri> MapBrokerUri(std::string_view address) {
    const auto sep = address.find("://");
    if (sep != std::string_view::npos && sep + 3 < address.size()) {
        const std::string scheme = common::utils::ToLowerAscii(address.substr(0, sep));
        for (const auto& m : kSchemes)
            if (m.given == scheme)
                return BrokerUri{std::string(m.paho) + std::string(address.substr(sep)),
                                 m.paho == "ssl" || m.paho == "wss"};
    }
    return Fail("the broker address " + std::string(address) + " has no supported scheme");
}

CloudLink::CloudLink(LinkSettings settings) : settings_(std::move(settings)) {}

Result<std::unique_ptr<CloudLink>> CloudLink::Make(LinkSettings settings) {
    std::unique_ptr<CloudLink> link(new CloudLink(std::move(settings)));
    try {
        link->cli_ = std::make_unique<mqtt::async_client>(link->settings_.broker.Uri, link->settings_.clientId);
    } catch (const mqtt::exception& e) {
        return Fail("make the cloud client for " + link->settings_.broker.Uri + " failed: " + e.what());
    }
    // The handlers keep this raw pointer. It stays valid when the link is returned, because only
    // the unique_ptr moves, not the object.
    CloudLink* self = link.get();
    link->connectListener_ = std::make_unique<connectListener>([self](LinkEvent ev) { self->post(std::move(ev)); });
    link->cli_->set_connected_handler([self](const std::string&) {
        self->post({LinkEvent::Connected, "", ""});
        common::utils::StdLog("cloud mosquitto connection up");
    });
    link->cli_->set_connection_lost_handler([self](const std::string& cause) {
        self->post({LinkEvent::Lost, "", cause});
    });
    link->cli_->set_message_callback([self](mqtt::const_message_ptr m) {
        self->post({LinkEvent::Message, m->get_topic(), m->get_payload_str()});
    });
    return link;
}

CloudLink::~CloudLink() {
    // Closing first wakes the reader and makes late posts fail quietly while the client is shut
    // down.
    events_.Close();
    try {
        cli_->disable_callbacks();
        // An orderly disconnect makes the broker discard the will, so willPayload is not published
        // on this path.
        if (cli_->is_connected()) cli_->disconnect()->wait_for(kDisconnectWait);
    } catch (const mqtt::exception&) {
        // Going away anyway: the broker sees the connection end.
    }
}

// On paho's threads: never waits. A message beyond the queue is dropped.
void CloudLink::post(LinkEvent ev) noexcept {
    // Copied because ev has been moved from by the time the log line needs the topic. The Closed
    // check keeps a post refused during shutdown from being logged as a full queue.
    const std::string topic = ev.topic;
    if (!events_.Post(std::move(ev)) && !events_.Closed())
        common::utils::StdLog("cloud message queue full, dropped a message on " + topic);
}

void CloudLink::Connect() {
    try {
        cli_->connect(connectOptions(settings_), nullptr, *connectListener_);
    } catch (const mqtt::exception& e) {
        post({LinkEvent::ConnectFailed, "", e.what()});
    }
}

Status CloudLink::Publish(const std::string& topic, std::string_view payload) {
    try {
        auto tok = cli_->publish(topic, payload.data(), payload.size(), kQos, false);
        // At QoS 0 the token completes once the message is sent, so success does not prove that
        // the broker got it. A timeout does not withdraw the message either: it may still go out.
        if (!tok->wait_for(kPublishWait)) return Fail(kErrPublishTimeout);
    } catch (const mqtt::exception& e) {
        return Fail(e.what());
    }
    return {};
}

Status CloudLink::Subscribe(const std::string& topic) {
    try {
        auto tok = cli_->subscribe(topic, kQos);
        if (!tok->wait_for(kPublishWait)) return Fail("subscribe timeout");
    } catch (const mqtt::exception& e) {
        return Fail(e.what());
    }
    return {};
}

}  // namespace nv::nvserver::proxy
