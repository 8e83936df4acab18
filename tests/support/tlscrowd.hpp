#pragma once
// Many TLS connections to one port, from chosen client addresses (127.0.0.2 and up),
// that send what the test says, byte for byte, and keep reading: for tests of what
// the server holds for clients that send partial requests or never finish. One thread
// runs them all. Bounds are times NV_TIME_SCALE.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace nv::testsupport {

class TlsCrowd {
public:
    explicit TlsCrowd(int port);
    ~TlsCrowd();
    TlsCrowd(const TlsCrowd&) = delete;
    TlsCrowd& operator=(const TlsCrowd&) = delete;

    // Opens `count` connections from `from`; each sends `first` once its handshake is
    // done. The number whose handshake succeeded, once all have ended one way or the other.
    std::size_t Open(const std::string& from, std::size_t count, const std::string& first,
                     std::chrono::milliseconds bound = std::chrono::seconds(60));
    // Sends `bytes` on every connection still open.
    void SendAll(const std::string& bytes);
    // Connections (handshake done) that the server has not closed.
    std::size_t Alive() const;
    // Waits until at most `alive` connections are left open by the server.
    bool WaitAlive(std::size_t alive, std::chrono::milliseconds bound) const;
    // What connection `i` (in the order opened, handshakes that failed included) has
    // received, once it holds `text` or the bound passed.
    std::string WaitReceived(std::size_t i, const std::string& text, std::chrono::milliseconds bound) const;
    // Drops every connection.
    void CloseAll();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace nv::testsupport
