// Frames, the two sending sockets under gLock, and the area probe.
#include "task/packet.hpp"

#include "common/utils/error.hpp"
#include "task/log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace nv::task {
namespace {

using namespace std::chrono_literals;

constexpr auto kAreaProbePeriod = 10s;
constexpr std::uint8_t kAreaProbe[] = {0xAC, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};

std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

sockaddr_in socketAddr(std::uint32_t networkOrder, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = networkOrder;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// An owned UDP socket.
class udpSocket {
public:
    // Bound to every local address at `localPort`.
    static Result<udpSocket> bound(int localPort) {
        udpSocket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (s.fd_ < 0) return Fail("socket: " + errnoText());
        const sockaddr_in local = socketAddr(htonl(INADDR_ANY), localPort);
        if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            return Fail("bind :" + std::to_string(localPort) + ": " + errnoText());
        return s;
    }
    // Towards one destination, from a local port the system chooses.
    static Result<udpSocket> connected(const IpAddr& dst, int port) {
        udpSocket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (s.fd_ < 0) return Fail("socket: " + errnoText());
        const sockaddr_in remote = socketAddr(dst.NetworkOrder(), port);
        if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
            return Fail("connect: " + errnoText());
        return s;
    }

    udpSocket(udpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    udpSocket& operator=(udpSocket&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~udpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    Status sendTo(std::span<const std::uint8_t> datagram, const IpAddr& dst, int port) const {
        const sockaddr_in remote = socketAddr(dst.NetworkOrder(), port);
        if (::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&remote),
                     sizeof remote) < 0)
            [[unlikely]] return writeFailed(dst, port);
        return {};
    }
    Status send(std::span<const std::uint8_t> datagram) const {
        if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) return Fail("write udp: " + errnoText());
        return {};
    }

private:
    explicit udpSocket(int fd) : fd_(fd) {}
    static Status writeFailed(const IpAddr& dst, int port) {
        return Fail("write udp " + dst.String() + ":" + std::to_string(port) + ": " + errnoText());
    }
    int fd_ = -1;
};

// One process-wide sending socket, opened on first use and after a failed write.
struct sender {
    const int localPort;
    const char* const failText;
    std::optional<udpSocket> conn;
    std::uint64_t opened = 0;  // counts the opens: a failure drops only the socket it was on
    bool openFailed = false;   // logs a failing open once, not for every datagram
};

struct senders {
    // Over both sockets: shared by the sends, which the kernel takes side by side (the
    // pacing threads send at the same moments), and held alone to open or drop one.
    std::shared_mutex gLock;
    sender gMcastConn{kMcastSrcPort, "[transmit] send msg failed:", std::nullopt};
    sender gUcastConn{kUcastSrcPort, "[sendUnicastPkt] send msg failed:", std::nullopt};
};

// Never destroyed: a detached player thread may still send while the process exits.
senders& gSenders() {
    static auto* s = new senders;
    return *s;
}

// Without gLock: opens the socket unless another send did, with gLock held alone; false
// when it does not open (logged once until it does).
bool openIfClosed(sender& s) {
    std::scoped_lock lk(gSenders().gLock);
    if (s.conn) return true;
    auto opened = udpSocket::bound(s.localPort);
    if (!opened) {
        if (!s.openFailed) logger()->error("open udp sender: {}", opened.error().what());
        s.openFailed = true;
        return false;
    }
    s.openFailed = false;
    s.conn = std::move(*opened);
    ++s.opened;
    return true;
}

// Without gLock: drops the socket a send failed on, unless another send already did.
void drop(sender& s, std::uint64_t failedOn, const Error& failure) {
    std::scoped_lock lk(gSenders().gLock);
    if (s.opened != failedOn || !s.conn) return;
    logger()->error("{}{}", s.failText, failure.what());
    s.conn.reset();
}

void sendFrom(sender& s, std::span<const std::uint8_t> datagram, const IpAddr& dst, int port) {
    std::shared_lock lk(gSenders().gLock);
    while (!s.conn) [[unlikely]] {  // again should another send drop it meanwhile
        lk.unlock();
        if (!openIfClosed(s)) return;
        lk.lock();
    }
    const std::uint64_t on = s.opened;
    auto st = s.conn->sendTo(datagram, dst, port);
    lk.unlock();
    if (!st) [[unlikely]]
        drop(s, on, st.error());
}

void mcastAreaDiscovery(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, stop, kAreaProbePeriod, [] { return false; });
        if (stop.stop_requested()) return;
        lk.unlock();
        if (auto sock = udpSocket::connected(mcastGroupAddr(), kAreaProbePort)) (void)sock->send(kAreaProbe);
    }
}

}  // namespace

std::optional<packet> newPacket(std::uint8_t type, std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxPayload) return std::nullopt;
    return packet{kPacketFlag, static_cast<std::uint16_t>(payload.size()), type, payload};
}

void packet::serialize(std::vector<std::uint8_t>& out) const {
    out.resize(kPacketHeader + payload.size());
    const auto head = header();
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + kPacketHeader);
}

std::array<std::uint8_t, kPacketHeader> packet::header() const {
    return {Flag, static_cast<std::uint8_t>(Length >> 8), static_cast<std::uint8_t>(Length & 0xFF), Type};
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
    in_addr a{};
    if (text.size() > INET_ADDRSTRLEN || ::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
    IpAddr ip;
    ip.be_ = a.s_addr;
    return ip;
}

std::string IpAddr::String() const {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = be_;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

const IpAddr& mcastGroupAddr() {
    static const IpAddr group = *IpAddr::Parse(kMcastGroup);
    return group;
}

void sendMulticastPkt(std::span<const std::uint8_t> datagram, const IpAddr& dst, int port) {
    sendFrom(gSenders().gMcastConn, datagram, dst, port);
}

void sendUnicastPkt(std::span<const std::uint8_t> datagram, const IpAddr& dst, int port) {
    sendFrom(gSenders().gUcastConn, datagram, dst, port);
}

void startAreaProbe() {
    static std::once_flag once;
    std::call_once(once, [] { static std::jthread probe(mcastAreaDiscovery); });
}

}  // namespace nv::task
