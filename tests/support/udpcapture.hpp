#pragma once
// Receives the datagrams sent to one address and port on this machine: a loopback
// address, or a multicast group joined on the loopback interface.
#include <chrono>
#include <optional>
#include <string>

namespace nv::testsupport {

struct Datagram {
    std::string data;
    int sourcePort = 0;
    std::chrono::nanoseconds kernelTime{0};  // the kernel's receive time (wall clock)
};

class UdpCapture {
public:
    UdpCapture(const std::string& address, int port);
    ~UdpCapture();
    UdpCapture(const UdpCapture&) = delete;
    UdpCapture& operator=(const UdpCapture&) = delete;

    std::optional<Datagram> Next(std::chrono::milliseconds timeout);
    // Drops what has arrived so far.
    void Drain();

private:
    int fd_ = -1;
};

}  // namespace nv::testsupport
