/*
 * Dials a TCP device and carries raw byte blocks both ways over one blocking socket. Dial tries
 * the resolved addresses in turn and wraps the first that connects; constructing the link starts
 * its writer thread. ReadFull runs on the caller's thread, while Send only posts to a bounded
 * queue that writeLoop drains into the socket. Close shuts both directions, which frees a thread
 * blocked in a read or a write, and the destructor then joins the writer.
 */
#include "system/webrtc/stream/device_link.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <cstring>
#include <fcntl.h>

namespace nv::system::webrtc::stream {
namespace {

constexpr int kSilentReadMs = 2000;
constexpr std::size_t kQueuedBlocks = 5;  // 100 ms of 20 ms blocks

struct HostPort {
    std::string host;
    std::string port;
};

// Splits at the last colon, so a bracketed v6 host keeps its own colons; the brackets are then
// stripped because getaddrinfo takes a bare address. The port must be all digits from 1 to 65535:
// "80x", "0" and "65536" give none.
std::optional<HostPort> splitHostPort(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535)
        return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
}

struct AddrInfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

Result<common::utils::Fd> dialOne(const addrinfo& ai, int timeoutMs) {
    // Non-blocking during the connect, so that poll can bound the wait instead of the system's
    // own, much longer limit.
    common::utils::Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (!fd) return Fail(std::strerror(errno));
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return Fail(std::strerror(errno));
        pollfd p{fd.get(), POLLOUT, 0};
        const int n = ::poll(&p, 1, timeoutMs);
        if (n == 0) return Fail("i/o timeout");
        if (n < 0) return Fail(std::strerror(errno));
        // Poll reports a refused connection as writable too; only SO_ERROR tells whether the
        // connect succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return Fail(std::strerror(err));
    }
    // Blocking from here on, with a bound on how long a read may wait for a byte.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    const timeval silent{kSilentReadMs / 1000, (kSilentReadMs % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &silent, sizeof silent);
    return fd;
}

}  // namespace

// The timeout holds for each address, not for the whole call: two silent addresses at 1 s each
// take 2 s, besides the name lookup. The error returned is that of the last address tried.
Result<std::shared_ptr<DeviceLink>> DeviceLink::Dial(std::string_view hostPort, std::chrono::milliseconds timeout) {
    const auto target = splitHostPort(hostPort);
    if (!target) return Fail("address " + std::string(hostPort) + " is not host:port");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(target->host.c_str(), target->port.c_str(), &hints, &found); rc != 0)
        return Fail(gai_strerror(rc));
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    std::string lastError = "no address";
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        auto fd = dialOne(*ai, static_cast<int>(timeout.count()));
        if (fd) return std::make_shared<DeviceLink>(std::move(*fd));
        lastError = fd.error().msg;
    }
    return Fail(lastError);
}

DeviceLink::DeviceLink(common::utils::Fd fd) : fd_(std::move(fd)), outgoing_(kQueuedBlocks) {
    // Started in the body, once the socket and the queue that the loop uses exist.
    writer_ = std::thread([this] { writeLoop(); });
}

DeviceLink::~DeviceLink() {
    Close();
    writer_.join();
}

Status DeviceLink::ReadFull(std::span<std::uint8_t> block) {
    // One recv may bring only part of the block, so the pieces are gathered here. The silence
    // limit starts anew with each piece.
    std::size_t got = 0;
    while (got < block.size()) {
        const ssize_t n = ::recv(fd_.get(), block.data() + got, block.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Fail("EOF");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("i/o timeout");
        return Fail(std::strerror(errno));
    }
    return {};
}

bool DeviceLink::Send(std::vector<std::uint8_t> block) { return outgoing_.TryPost(std::move(block)); }

void DeviceLink::Close() {
    outgoing_.Close();
    ::shutdown(fd_.get(), SHUT_RDWR);
}

void DeviceLink::writeLoop() {
    while (auto block = outgoing_.Pop()) {
        // A block popped after Close is dropped, not sent into a socket that is being shut down.
        if (outgoing_.Closed()) return;
        std::size_t sent = 0;
        while (sent < block->size()) {
            // Without MSG_NOSIGNAL, writing to a connection the device has closed would raise
            // SIGPIPE and by default end the process.
            const ssize_t n = ::send(fd_.get(), block->data() + sent, block->size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;  // the device is gone; later blocks fail the same way, unreported
        }
    }
}

}  // namespace nv::system::webrtc::stream
