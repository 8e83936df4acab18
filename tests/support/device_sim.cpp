/*
 * Simulates the device with one accepting thread plus a reading and a speaking thread per
 * connection. The reader records the bytes for the tests and queues them as samples; the speaker
 * takes those samples out again as the echo in what it sends. `mu_` guards the lists and the
 * voice, and each connection's own mutex guards its sample queue; no thread holds both at once.
 * `changed_` wakes the waiting calls when a connection or data arrives.
 */
#include "device_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace nv::testsupport {

using namespace std::chrono_literals;

// Shared by its two threads and `conns_`, which never drops an entry. The descriptor therefore
// stays open until the simulator goes, and its number can't be reused under Send or Drop; `closed`
// only marks the connection as over.
struct DeviceSim::Conn {
    explicit Conn(int f) : fd(f) {}
    ~Conn() { ::close(fd); }
    const int fd;
    std::atomic<bool> closed{false};
    std::mutex mu;
    std::deque<std::int16_t> speaker;  // received, not yet played
};

DeviceSim::DeviceSim() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 16);
    // The port was left at 0, so the kernel chose a free one; this reads it back.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Under the lock: the accept loop adds its threads to the same list as soon as it runs.
    std::scoped_lock lk(mu_);
    threads_.emplace_back([this] { acceptLoop(); });
}

DeviceSim::~DeviceSim() {
    // Set before the shutdowns, so that threads woken by them see it and leave. A connection
    // accepted too late for the loop below finds it set at its first check.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    {
        std::scoped_lock lk(mu_);
        for (const auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    }
    changed_.notify_all();
    // Threads start threads: join until none is left.
    for (;;) {
        // The list is swapped out and joined without the lock, since the threads need `mu_`
        // themselves to finish. The accept loop may add two more while it is being joined, hence
        // another round.
        std::vector<std::thread> batch;
        {
            std::scoped_lock lk(mu_);
            batch.swap(threads_);
        }
        if (batch.empty()) break;
        for (auto& t : batch) t.join();
    }
    ::close(listenFd_);
}

void DeviceSim::acceptLoop() {
    while (!stopping_) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            std::this_thread::sleep_for(10ms);
            continue;
        }
        auto conn = std::make_shared<Conn>(fd);
        std::scoped_lock lk(mu_);
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] { readLoop(conn); });
        threads_.emplace_back([this, conn] { speakLoop(conn); });
        changed_.notify_all();
    }
}

void DeviceSim::readLoop(std::shared_ptr<Conn> conn) {
    std::uint8_t buf[4096];
    std::size_t odd = 0;  // a byte of a sample split across reads
    std::uint8_t pending = 0;
    while (!stopping_ && !conn->closed) {
        // With no recv the socket buffers fill up, which is what makes the sender block.
        if (!reading_) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        const ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        // Taken before the locks, so waiting for them doesn't make the bytes look later than they
        // were.
        const auto now = std::chrono::steady_clock::now();
        {
            std::scoped_lock lk(conn->mu);
            for (ssize_t i = 0; i < n; ++i) {
                if (odd) {
                    // Samples come low byte first: 0x34 then 0x12 gives 0x1234, also when a read
                    // ends between the two.
                    conn->speaker.push_back(static_cast<std::int16_t>(pending | (buf[i] << 8)));
                    odd = 0;
                } else {
                    pending = buf[i];
                    odd = 1;
                }
            }
        }
        std::scoped_lock lk(mu_);
        received_.insert(received_.end(), buf, buf + n);
        arrivals_.emplace_back(now, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    // Ends the speaking thread too, and takes the connection out of OpenConnections.
    conn->closed = true;
}

void DeviceSim::speakLoop(std::shared_ptr<Conn> conn) {
    // 10 ms at 48 kHz.
    constexpr std::size_t kBlock = 480;
    std::deque<float> delayLine;
    std::size_t at = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stopping_ && !conn->closed) {
        // Steps from the last due time, not from now, so small delays don't add up; after a long
        // stall the blocks follow without a pause until it has caught up.
        next += 10ms;
        std::this_thread::sleep_until(next);
        Voice voice;
        {
            std::scoped_lock lk(mu_);
            // A fresh copy for each block lets Speak change the voice of a running connection, and
            // keeps the lock free during the send.
            voice = voice_;
        }
        if (voice.samples.empty() || mute_) continue;
        // Starts with `echoDelay` zeros, so a sample played now is heard that much later: 2400
        // samples are 50 ms. Each block adds 480 and takes 480, so the length stays, even if a
        // later voice has another delay.
        if (delayLine.empty()) delayLine.assign(voice.echoDelay, 0.0f);
        {
            std::scoped_lock lk(conn->mu);
            for (std::size_t i = 0; i < kBlock; ++i) {
                // Silence when the loudspeaker has run out of samples.
                float played = 0;
                if (!conn->speaker.empty()) {
                    played = conn->speaker.front();
                    conn->speaker.pop_front();
                }
                delayLine.push_back(played * voice.echoGain);
            }
        }
        std::uint8_t block[kBlock * 2];
        std::vector<std::int16_t> own(kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) {
            own[i] = voice.samples[(at + i) % voice.samples.size()];
            const float mixed = static_cast<float>(own[i]) + delayLine.front();
            delayLine.pop_front();
            // Clamped because the sum can leave the 16-bit range: 30000 plus an echo of 5000
            // becomes 32767.
            const auto s = static_cast<std::int16_t>(std::clamp(mixed, -32768.0f, 32767.0f));
            block[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xff);
            block[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8);
        }
        at += kBlock;
        if (::send(conn->fd, block, sizeof block, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof block)) break;
        std::scoped_lock lk(mu_);
        // Holds only blocks that were sent whole, and the voice before the echo was mixed in.
        spoken_.insert(spoken_.end(), own.begin(), own.end());
    }
}

void DeviceSim::Speak(Voice voice) {
    std::scoped_lock lk(mu_);
    voice_ = std::move(voice);
}

bool DeviceSim::Send(std::span<const std::uint8_t> bytes) {
    std::shared_ptr<Conn> conn;
    {
        std::scoped_lock lk(mu_);
        if (conns_.empty()) return false;
        conn = conns_.back();
    }
    // Sent outside the lock, because it can block while the other side doesn't read. A partial
    // send also counts as failure.
    return ::send(conn->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void DeviceSim::SetReading(bool reading) { reading_ = reading; }

void DeviceSim::SetMute(bool mute) { mute_ = mute; }

void DeviceSim::Drop() {
    std::scoped_lock lk(mu_);
    if (conns_.empty()) return;
    // Marks the newest connection before waking its threads; it still counts in Connections
    // afterwards.
    conns_.back()->closed = true;
    ::shutdown(conns_.back()->fd, SHUT_RDWR);
}

int DeviceSim::Connections() const {
    std::scoped_lock lk(mu_);
    return static_cast<int>(conns_.size());
}

int DeviceSim::OpenConnections() const {
    std::scoped_lock lk(mu_);
    return static_cast<int>(std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->closed; }));
}

bool DeviceSim::WaitConnections(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Counts dropped connections too: to wait for a reconnect after the first one, ask for 2.
    return changed_.wait_for(lk, timeout, [&] { return static_cast<int>(conns_.size()) >= count; });
}

bool DeviceSim::WaitReceived(std::size_t bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, timeout, [&] { return received_.size() >= bytes; });
}

std::vector<std::uint8_t> DeviceSim::Received() const {
    std::scoped_lock lk(mu_);
    return received_;
}

std::size_t DeviceSim::ReceivedSince(std::chrono::steady_clock::time_point since) const {
    std::scoped_lock lk(mu_);
    std::size_t total = 0;
    // Each read counts whole, by the time it returned.
    for (const auto& [when, n] : arrivals_)
        if (when >= since) total += n;
    return total;
}

std::vector<std::int16_t> DeviceSim::Spoken() const {
    std::scoped_lock lk(mu_);
    return spoken_;
}

}  // namespace nv::testsupport
