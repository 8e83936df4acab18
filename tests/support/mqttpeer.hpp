#pragma once
// An MQTT client for tests that play the other side of a broker: it logs in with a
// user and password, subscribes one filter again at every connection, keeps every
// message it receives, and reconnects by itself.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mqtt {
class async_client;
class iaction_listener;
}

namespace nv::testsupport {

class MqttPeer {
public:
    MqttPeer(int port, const std::string& user, const std::string& password, const std::string& filter = "#");
    ~MqttPeer();
    MqttPeer(const MqttPeer&) = delete;
    MqttPeer& operator=(const MqttPeer&) = delete;

    // Waits until the filter is subscribed (again, after a broker restart).
    bool WaitSubscribed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // QoS 0.
    void Publish(const std::string& topic, const std::string& payload);
    // The next message on `topic` not taken yet, waiting at most `timeout`.
    std::optional<std::string> Next(const std::string& topic, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every message on `topic` so far, taken or not.
    std::vector<std::string> All(const std::string& topic);

private:
    struct Msg {
        std::string topic, payload;
        bool taken = false;
    };
    void onConnected();

    std::string filter_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Msg> msgs_;
    bool subscribed_ = false;
    std::unique_ptr<mqtt::iaction_listener> subscribeDone_;
    std::unique_ptr<mqtt::async_client> cli_;  // last: it goes first, so no callback outlives the rest
};

}  // namespace nv::testsupport
