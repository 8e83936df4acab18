/*
 * Accepts connections on a loopback port, opens one to the target for each, and copies bytes both
 * ways with two threads per connection. Only the direction from server to client is delayed. The
 * threads wait in polls of 100 ms so that they notice the stop flag, which the destructor sets
 * before it joins the acceptor and then the pumps.
 */
#include "slowproxy.hpp"

#include "process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace nv::testsupport {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

bool writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test binary.
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

struct SlowProxy::Impl {
    int targetPort = 0;
    std::chrono::milliseconds delay{0};
    int listenFd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::thread> pumps;
    std::thread acceptor;

    // Copies from `in` to `out` until either side ends, each piece after `wait`.
    void pump(int in, int out, std::chrono::milliseconds wait) {
        char buf[16384];
        while (!stop) {
            pollfd p{in, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(in, buf, sizeof buf, 0);
            // The end of one direction leaves the loop and is passed on as a half-close, so the
            // opposite direction can still deliver what is under way.
            if (n <= 0) break;
            // The delay applies to each piece received, not to a whole reply: 40000 bytes take at
            // least three pieces of up to 16384, so a delay of 50 ms adds at least 150 ms.
            if (wait.count() > 0) std::this_thread::sleep_for(wait);
            if (!writeAll(out, buf, static_cast<std::size_t>(n))) break;
        }
        ::shutdown(out, SHUT_WR);
    }

    void acceptLoop() {
        while (!stop) {
            pollfd p{listenFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in addr = loopback(targetPort);
            // With no server behind it the proxy drops this client and goes on accepting.
            if (::connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            // The pumps share both sockets, which the last of them closes.
            auto both = std::shared_ptr<int[]>(new int[2]{client, server}, [](int* fds) {
                ::close(fds[0]);
                ::close(fds[1]);
                delete[] fds;
            });
            std::scoped_lock lk(mu);
            pumps.emplace_back([this, both] { pump(both[0], both[1], std::chrono::milliseconds(0)); });
            pumps.emplace_back([this, both] { pump(both[1], both[0], delay); });
        }
    }
};

SlowProxy::SlowProxy(int targetPort, std::chrono::milliseconds delay) : impl_(std::make_shared<Impl>()) {
    impl_->targetPort = targetPort;
    impl_->delay = delay;
    impl_->listenFd = ListenOnLoopback(impl_->port);
    // The thread holds a plain pointer to the Impl, which is valid because the destructor joins it
    // before impl_ is released.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

SlowProxy::~SlowProxy() {
    impl_->stop = true;
    // Once the acceptor has ended no pump can be added, so the list taken below is complete. The
    // listening socket is closed last because the acceptor polls it.
    impl_->acceptor.join();
    std::vector<std::thread> pumps;
    {
        std::scoped_lock lk(impl_->mu);
        pumps.swap(impl_->pumps);
    }
    for (auto& t : pumps) t.join();
    ::close(impl_->listenFd);
}

int SlowProxy::Port() const { return impl_->port; }

}  // namespace nv::testsupport
