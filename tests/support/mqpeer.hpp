#pragma once
// The device side of the broker for tests: mosquitto_sub and mosquitto_pub processes,
// independent of the client under test.
#include "process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nv::testsupport {

struct PeerMessage {
    std::string Topic;
    std::string Payload;
    int Qos = 0;
    bool Retained = false;
};

// Subscribes to one topic filter at QoS 1; ready once the broker has answered.
class Sub {
public:
    Sub(int port, const std::string& topic);
    // The next message, waiting at most `timeout`.
    std::optional<PeerMessage> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void readNew();

    TempDir dir_;
    std::string log_;
    Process proc_;
    std::size_t parsed_ = 0;  // bytes of the log read so far
    std::vector<PeerMessage> messages_;
    std::size_t taken_ = 0;
};

// Publishes one message at QoS 1 and waits until it is sent.
void Pub(int port, const std::string& topic, const std::string& payload);
// The same, retained by the broker for every later subscriber.
void PubRetained(int port, const std::string& topic, const std::string& payload);

}  // namespace nv::testsupport
