#pragma once
// An intercom device on loopback TCP for tests: it accepts the server's connections,
// records what it is sent (its loudspeaker) and, when given a voice, speaks it in 10 ms
// blocks of 48 kHz mono PCM with the echo of its loudspeaker mixed in.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace nv::testsupport {

class DeviceSim {
public:
    struct Voice {
        std::vector<std::int16_t> samples;  // spoken again and again
        std::size_t echoDelay = 2400;       // samples from loudspeaker to microphone
        float echoGain = 0.5f;
    };

    DeviceSim();
    DeviceSim(const DeviceSim&) = delete;
    DeviceSim& operator=(const DeviceSim&) = delete;
    ~DeviceSim();

    std::uint16_t Port() const { return port_; }
    std::string Address() const { return "iptalk://127.0.0.1:" + std::to_string(port_); }

    // Every connection from now on speaks this voice.
    void Speak(Voice voice);
    // Raw bytes to the current connection.
    bool Send(std::span<const std::uint8_t> bytes);
    // Stops (or resumes) reading from the connections; their senders then block.
    void SetReading(bool reading);
    // Keeps connections open but sends nothing more (a hung device).
    void SetMute(bool mute);
    // Closes the current connection from the device's side.
    void Drop();

    // Connections accepted so far, and those of them still open.
    int Connections() const;
    int OpenConnections() const;
    bool WaitConnections(int count, std::chrono::milliseconds timeout);
    // Waits until at least `bytes` have been received in all.
    bool WaitReceived(std::size_t bytes, std::chrono::milliseconds timeout);
    std::vector<std::uint8_t> Received() const;
    // Bytes received from `since` on.
    std::size_t ReceivedSince(std::chrono::steady_clock::time_point since) const;
    // What the device's microphone picked up of its own voice, without the echo.
    std::vector<std::int16_t> Spoken() const;

private:
    struct Conn;
    void acceptLoop();
    void readLoop(std::shared_ptr<Conn> conn);
    void speakLoop(std::shared_ptr<Conn> conn);

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> reading_{true};
    std::atomic<bool> mute_{false};
    mutable std::mutex mu_;
    std::condition_variable changed_;
    Voice voice_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::uint8_t> received_;
    std::vector<std::int16_t> spoken_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> arrivals_;
    std::vector<std::thread> threads_;
};

}  // namespace nv::testsupport
