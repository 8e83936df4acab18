/*
 * Binds a UDP socket and hands out its datagrams one by one, each with its sender's port and the
 * kernel's arrival time. The constructor does all the setup, including the group join for a
 * multicast address; Next then polls and reads, and Drain repeats Next until nothing is waiting.
 */
#include "udpcapture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace nv::testsupport {

UdpCapture::UdpCapture(const std::string& address, int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("udp capture: socket");
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Makes the kernel attach the arrival time to each datagram; Next reads it from the control
    // data.
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("udp capture: " + address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd_);
        throw std::runtime_error("udp capture: bind " + address);
    }
    // Binding alone does not bring a group's traffic in: the socket must also join it, here on the
    // loopback interface.
    if (IN_MULTICAST(ntohl(sa.sin_addr.s_addr))) {
        ip_mreq mreq{};
        mreq.imr_multiaddr = sa.sin_addr;
        mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
            close(fd_);
            throw std::runtime_error("udp capture: join " + address);
        }
    }
}

UdpCapture::~UdpCapture() {
    if (fd_ >= 0) close(fd_);
}

std::optional<Datagram> UdpCapture::Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload (below 65536 bytes), so no datagram is cut short.
    char buf[70000];
    char control[256];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    Datagram d{std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port), {}};
    // The timestamp comes as a control message beside the data. If none is there, kernelTime stays
    // zero.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            // Copied out rather than read through a cast pointer, as the control data may not be
            // aligned for a timespec.
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            d.kernelTime = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
    return d;
}

void UdpCapture::Drain() {
    // A zero timeout makes the poll return at once, so this never waits for more to come.
    while (Next(std::chrono::milliseconds(0))) {
    }
}

}  // namespace nv::testsupport
