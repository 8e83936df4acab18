/*
 * Plays a broker's other client through paho: each connection triggers a subscription, and
 * arriving messages are stored for the test to collect. paho's thread runs the handlers, while
 * test threads wait on the condition variable in WaitSubscribed and Next; one mutex guards the
 * messages and the subscribed flag. The handlers are installed before connecting, so the first
 * connection subscribes by the same path as a reconnection.
 */
#include "mqttpeer.hpp"

#include <mqtt/async_client.h>

#include <stdexcept>

namespace nv::testsupport {
namespace {

// paho's callbacks come on its thread; this one only notes the outcome.
class subscribeListener : public mqtt::iaction_listener {
public:
    explicit subscribeListener(std::function<void()> done) : done_(std::move(done)) {}
    void on_success(const mqtt::token&) override { done_(); }
    // A refused subscription leaves the flag false, so WaitSubscribed runs into its timeout.
    void on_failure(const mqtt::token&) override {}

private:
    std::function<void()> done_;
};

}  // namespace

// The client id comes from the user name. A broker drops the older of two connections with the
// same id, so peers that live at the same time need different users.
MqttPeer::MqttPeer(int port, const std::string& user, const std::string& password, const std::string& filter)
    : filter_(filter),
      cli_(std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(port), "peer-" + user)) {
    subscribeDone_ = std::make_unique<subscribeListener>([this] {
        {
            std::scoped_lock lk(mu_);
            subscribed_ = true;
        }
        cv_.notify_all();
    });
    cli_->set_connected_handler([this](const std::string&) { onConnected(); });
    // Clearing the flag needs no notify, since waiters wait for it to become true.
    cli_->set_connection_lost_handler([this](const std::string&) {
        std::scoped_lock lk(mu_);
        subscribed_ = false;
    });
    cli_->set_message_callback([this](mqtt::const_message_ptr m) {
        {
            std::scoped_lock lk(mu_);
            msgs_.push_back({m->get_topic(), m->get_payload_str()});
        }
        cv_.notify_all();
    });
    // A clean session leaves no subscription at the broker after a disconnect, which is why every
    // connection subscribes anew.
    auto opts = mqtt::connect_options_builder()
                    .mqtt_version(MQTTVERSION_3_1_1)
                    .clean_session(true)
                    .user_name(user)
                    .password(password)
                    .automatic_reconnect(std::chrono::milliseconds(200), std::chrono::seconds(1))
                    .finalize();
    // A timeout here is not checked: WaitSubscribed then waits up to 20 seconds more and decides,
    // so the constructor can take about 30 seconds before it throws.
    cli_->connect(opts)->wait_for(std::chrono::seconds(10));
    if (!WaitSubscribed()) throw std::runtime_error("the MQTT peer could not subscribe " + filter);
}

MqttPeer::~MqttPeer() {
    // Stops the handlers before disconnecting, so they no longer touch the members during
    // teardown. The catch below keeps a failed disconnect from throwing out of the destructor.
    cli_->disable_callbacks();
    try {
        cli_->disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
}

// Runs on paho's callback thread, so it must not wait for the token; the listener reports the
// outcome.
void MqttPeer::onConnected() { cli_->subscribe(filter_, 0, nullptr, *subscribeDone_); }

bool MqttPeer::WaitSubscribed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return subscribed_; });
}

void MqttPeer::Publish(const std::string& topic, const std::string& payload) {
    cli_->publish(topic, payload.data(), payload.size(), 0, false)->wait_for(std::chrono::seconds(5));
}

std::optional<std::string> MqttPeer::Next(const std::string& topic, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    // The predicate also claims the message, under the lock, and the wait ends at its first true.
    // With "a" and "b" stored on a topic, two calls return "a" and then "b". The topic is compared
    // exactly, without wildcards.
    cv_.wait_for(lk, timeout, [&] {
        for (auto& m : msgs_)
            if (!m.taken && m.topic == topic) {
                m.taken = true;
                found = m.payload;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<std::string> MqttPeer::All(const std::string& topic) {
    std::scoped_lock lk(mu_);
    std::vector<std::string> out;
    for (const auto& m : msgs_)
        if (m.topic == topic) out.push_back(m.payload);
    return out;
}

}  // namespace nv::testsupport
