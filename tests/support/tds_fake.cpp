/*
 * Plays the server side of the TDS protocol far enough to capture what a client logs in with. An
 * acceptor thread gives each connection its own session thread, which answers the pre-login,
 * decodes the login record into a queue and then acts by the mode: Refuse closes the connection,
 * Stall answers requests until a SELECT arrives, and Silent does not answer even the pre-login.
 * NextLogin takes from that queue under the mutex. The threads see the stop flag between short
 * waits, so the destructor can join them.
 */
#include "tds_fake.hpp"

#include "common/db/utf16.hpp"
#include "process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace nv::testsupport {
namespace {

constexpr std::uint8_t kPreLogin = 0x12;
constexpr std::uint8_t kLogin7 = 0x10;
constexpr std::uint8_t kReply = 0x04;
constexpr std::size_t kHeader = 8;

// One whole packet (header and payload) or nothing when the peer went or `stop` was set.
std::optional<std::string> readPacket(int fd, const std::atomic<bool>& stop) {
    std::string data;
    // Reading starts with the header alone; its bytes 2 and 3 then give the length of the whole
    // packet, high byte first. Bytes 00 2f, for example, raise `want` from 8 to 47.
    std::size_t want = kHeader;
    while (data.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (stop) return std::nullopt;
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        // No more than the rest of this packet is read, so the start of a following one stays in
        // the socket.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - data.size()));
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() >= kHeader) want = (static_cast<std::uint8_t>(data[2]) << 8) | static_cast<std::uint8_t>(data[3]);
        // The length counts the header, so a value below 8 cannot be a packet.
        if (want < kHeader) return std::nullopt;
    }
    return data;
}

std::string packet(std::uint8_t type, const std::string& payload) {
    // The length covers header and payload: the 13 bytes of a DONE token make 21, sent as 00 15.
    const auto len = static_cast<std::uint16_t>(kHeader + payload.size());
    return std::string{static_cast<char>(type), 0x01, static_cast<char>(len >> 8), static_cast<char>(len & 0xff),
                       0, 0, 1, 0} +
           payload;
}

// DONE, final, no rows (TDS 7.2 and later count rows in 64 bits).
std::string doneToken() { return std::string("\xfd", 1) + std::string(12, '\0'); }

// A successful login: LOGINACK for T-SQL at TDS 7.4 from "fake" 15.0.2000, then DONE.
std::string loginAckReply() {
    // The text is UTF-16, low byte first. Its zero bytes would end a plain C string, so the size
    // is given.
    const std::string name("f\0a\0k\0e\0", 8);
    std::string data = std::string("\x01\x74\x00\x00\x04", 5) + static_cast<char>(name.size() / 2) + name +
                       std::string("\x0f\x00\x07\xd0", 4);
    // The token's length is stored low byte first, unlike that of the packet header. Here data has
    // 5 + 1 + 8 + 4 = 18 bytes, sent as 12 00.
    const std::string ack = std::string("\xad", 1) + static_cast<char>(data.size() & 0xff) +
                            static_cast<char>(data.size() >> 8) + data;
    return packet(kReply, ack + doneToken());
}

bool holdsSelect(const std::string& request) {
    // The search is for the UTF-16 bytes of the word in capitals; "select" in small letters does
    // not match.
    return request.find(std::string("S\0E\0L\0E\0C\0T\0", 12)) != std::string::npos;
}

bool writeAll(int fd, const std::string& data) {
    return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// The answer to a pre-login: version 15, no encryption.
std::string preLoginReply() {
    // Offsets count from the start of the payload: five entries of 5 bytes and the end mark take
    // 26, so the first value sits at 26. The size of 35 must be changed along with the text, since
    // zero bytes stand inside it.
    const std::string payload = std::string("\x00\x00\x1a\x00\x06"   // VERSION at 26, 6 bytes
                                            "\x01\x00\x20\x00\x01"   // ENCRYPTION at 32, 1 byte
                                            "\x02\x00\x21\x00\x01"   // INSTOPT at 33
                                            "\x03\x00\x22\x00\x00"   // THREADID, empty
                                            "\x04\x00\x22\x00\x01"   // MARS at 34
                                            "\xff"
                                            "\x0f\x00\x07\xd0\x00\x00"  // 15.0.2000
                                            "\x02"                      // ENCRYPT_NOT_SUP
                                            "\x00"
                                            "\x00",
                                            35);
    return packet(kReply, payload);
}

// Both bytes must lie within `s`; serve checks the size of the login before the fixed fields are
// read.
std::uint16_t le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8));
}

// The text whose offset and length (in UTF-16 units) sit at `field` of the login record;
// a password's bytes are stored with their halves swapped and XORed with 0xA5.
std::string loginText(const std::string& login, std::size_t field, bool password) {
    const std::size_t offset = le16(login, field), units = le16(login, field + 2);
    // Offset and length come from the client, so a text that would run past the record gives an
    // empty string.
    if (offset + 2 * units > login.size()) return {};
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint8_t lo = static_cast<std::uint8_t>(login[offset + 2 * i]);
        std::uint8_t hi = static_cast<std::uint8_t>(login[offset + 2 * i + 1]);
        if (password) {
            // The XOR must be undone before the halves are swapped back: "a" (0x61) arrives as
            // 0xb3, the XOR gives 0x16 and the swap 0x61.
            lo ^= 0xa5, hi ^= 0xa5;
            lo = static_cast<std::uint8_t>((lo << 4) | (lo >> 4));
            hi = static_cast<std::uint8_t>((hi << 4) | (hi >> 4));
        }
        text.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    return common::db::detail::Utf8(text);
}

}  // namespace

struct TdsFake::Impl {
    Mode mode = Mode::Refuse;
    int listenFd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    // Guards `logins`, which session threads fill and NextLogin empties. `sessions` needs no lock:
    // the acceptor alone touches it until the destructor has joined that thread.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Login> logins;
    std::vector<std::thread> sessions;
    std::thread acceptor;

    void serve(int fd) {
        auto pre = readPacket(fd, stop);
        if (pre && (*pre)[0] == static_cast<char>(kPreLogin) && mode != Mode::Silent && writeAll(fd, preLoginReply())) {
            auto login = readPacket(fd, stop);
            // The last field read below sits at 68 and takes 4 bytes, so the record must reach
            // past 72 bytes after the header.
            if (login && (*login)[0] == static_cast<char>(kLogin7) && login->size() > kHeader + 72) {
                // Offsets inside the login count from the end of the packet header, so the header
                // is cut off first.
                const std::string record = login->substr(kHeader);
                {
                    std::scoped_lock lk(mu);
                    logins.push_back(
                        {loginText(record, 40, false), loginText(record, 44, true), loginText(record, 68, false)});
                }
                cv.notify_all();
                if (mode == Mode::Stall) answerUntilSelect(fd);
            }
        }
        // Silent or stalled: keep the connection open and unanswered until the end.
        while (mode != Mode::Refuse && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(fd);
    }

    void answerUntilSelect(int fd) {
        // The client now takes itself to be logged in. Requests without a SELECT get an empty
        // success; at the first SELECT this returns, and serve leaves it unanswered with the
        // connection open.
        if (!writeAll(fd, loginAckReply())) return;
        while (auto request = readPacket(fd, stop))
            if (holdsSelect(*request) || !writeAll(fd, packet(kReply, doneToken()))) return;
    }

    void acceptLoop() {
        while (!stop) {
            pollfd p{listenFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) continue;
            // Counted on accept, so connections that never send a login are included.
            ++connections;
            sessions.emplace_back([this, fd] { serve(fd); });
        }
    }
};

TdsFake::TdsFake(Mode mode) : impl_(std::make_shared<Impl>()) {
    impl_->mode = mode;
    impl_->listenFd = ListenOnLoopback(impl_->port);
    // The plain pointer stays valid because the destructor joins the acceptor and the sessions
    // before impl_ is released.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

TdsFake::~TdsFake() {
    impl_->stop = true;
    // The acceptor is joined first, so that no session is added while the list is walked.
    impl_->acceptor.join();
    for (auto& t : impl_->sessions) t.join();
    ::close(impl_->listenFd);
}

int TdsFake::Port() const { return impl_->port; }

int TdsFake::Connections() const { return impl_->connections; }

std::optional<TdsFake::Login> TdsFake::NextLogin(std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    // A login that came in before the call is returned at once. Each is handed out once, oldest
    // first, and the timeout is used as given, without scaling.
    if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->logins.empty(); })) return std::nullopt;
    Login login = std::move(impl_->logins.front());
    impl_->logins.pop_front();
    return login;
}

}  // namespace nv::testsupport
