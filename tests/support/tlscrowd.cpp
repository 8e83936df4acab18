/*
 * Opens TLS client connections in bulk and drives them all from one io_context thread. Callers
 * never touch a socket: they post work to that thread, where start() binds, connects and shakes
 * hands, then read() re-arms itself and send() feeds write() through a queue. Results come back as
 * flags and received bytes in Conn, changed through note() under mu, which wakes the callers
 * waiting on the condition variable. A Conn stays in the list until the crowd is destroyed, so
 * references and indexes to it hold even after it closes.
 */
#include "tlscrowd.hpp"

#include "timescale.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nv::testsupport {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

}  // namespace

struct TlsCrowd::Impl : std::enable_shared_from_this<Impl> {
    struct Conn {
        explicit Conn(net::io_context& ioc, ssl::context& ctx) : stream(ioc, ctx) {}
        beast::ssl_stream<beast::tcp_stream> stream;
        std::deque<std::string> out;  // front: being written
        char in[4096];
        std::string received;  // under mu
        bool open = false;     // handshake done and not closed; under mu
        bool ended = false;    // the handshake is over, one way or the other; under mu
        bool shook = false;    // the handshake succeeded; under mu
    };

    explicit Impl(int p) : port(static_cast<unsigned short>(p)) { ctx.set_verify_mode(ssl::verify_none); }

    net::io_context ioc;
    // Keeps run() from returning while no connection has anything pending, as before the first
    // Open.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    ssl::context ctx{ssl::context::tls_client};
    unsigned short port;
    std::vector<std::unique_ptr<Conn>> conns;  // grown on the loop's thread, under mu
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::thread thread;

    // Each change a waiter may look for goes through here: made under mu so that a waiter cannot
    // miss it between its check and its sleep, and announced after the lock is released.
    void note(const std::function<void()>& change) {
        {
            std::scoped_lock lk(mu);
            change();
        }
        changed.notify_all();
    }

    // Loop thread only, from here on.
    void start(Conn& c, const std::string& from, std::string first) {
        auto self = shared_from_this();
        auto& sock = beast::get_lowest_layer(c.stream).socket();
        beast::error_code ec;
        sock.open(tcp::v4(), ec);
        // Binding before the connect fixes the client address the server sees; port 0 lets the
        // kernel pick a free source port.
        if (!ec) sock.bind({net::ip::make_address(from), 0}, ec);
        // A failure counts as ended too, or Open would wait for this connection until its bound.
        if (ec) return note([&] { c.ended = true; });
        sock.async_connect({net::ip::make_address("127.0.0.1"), port}, [self, &c, first](beast::error_code ec) mutable {
            if (ec) return self->note([&] { c.ended = true; });
            c.stream.async_handshake(ssl::stream_base::client, [self, &c, first](beast::error_code ec) {
                self->note([&] {
                    c.ended = true;
                    c.open = c.shook = !ec;
                });
                if (ec) return;
                self->read(c);
                if (!first.empty()) self->send(c, first);
            });
        });
    }

    void read(Conn& c) {
        // The handler's shared pointer keeps the Impl, and with it the Conn, alive while the read
        // is pending. The bytes are copied out before the next read reuses the buffer.
        c.stream.async_read_some(net::buffer(c.in), [self = shared_from_this(), &c](beast::error_code ec, std::size_t n) {
            if (ec) return self->note([&] { c.open = false; });
            self->note([&] { c.received.append(c.in, n); });
            self->read(c);
        });
    }

    void send(Conn& c, std::string bytes) {
        c.out.push_back(std::move(bytes));
        // A TLS stream takes one async_write at a time. Size 1 means the queue was empty and
        // nothing is in flight; with a second piece the size is 2, and the handler of the first
        // write sends it.
        if (c.out.size() == 1) write(c);
    }

    void write(Conn& c) {
        // The buffer points into the front string, so that stays queued until the write completes.
        // Later push_back calls do not move a deque's elements.
        net::async_write(c.stream, net::buffer(c.out.front()), [self = shared_from_this(), &c](beast::error_code ec, std::size_t) {
            c.out.pop_front();
            if (ec) {
                // Drops what was queued behind the failed write. The open flag is left alone here:
                // the read side clears it.
                c.out.clear();
                return;
            }
            if (!c.out.empty()) self->write(c);
        });
    }
};

TlsCrowd::TlsCrowd(int port) : impl_(std::make_shared<Impl>(port)) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// The closed sockets end every pending operation, so the loop runs out of work and
// no handler is left holding the connections.
TlsCrowd::~TlsCrowd() {
    CloseAll();
    // Must come before the join, since run() does not return while the guard holds it.
    impl_->work.reset();
    impl_->thread.join();
}

// The new connections take the indexes from `at` on: after an Open of 3, an Open of 2 gets at = 3
// and waits for 3 and 4 only. A timeout throws but leaves the connections in the list, so later
// indexes still count them.
std::size_t TlsCrowd::Open(const std::string& from, std::size_t count, const std::string& first,
                           std::chrono::milliseconds bound) {
    std::promise<std::size_t> added;
    auto begun = added.get_future();
    net::post(impl_->ioc, [impl = impl_, from, count, first, &added] {
        std::size_t at = 0;
        {
            std::scoped_lock lk(impl->mu);
            at = impl->conns.size();
            // All are added under one lock before the first one starts, so a waiting thread never
            // sees the vector while it grows.
            for (std::size_t i = 0; i < count; ++i)
                impl->conns.push_back(std::make_unique<Impl::Conn>(impl->ioc, impl->ctx));
        }
        for (std::size_t i = at; i < at + count; ++i) impl->start(*impl->conns[i], from, first);
        added.set_value(at);
    });
    const std::size_t at = begun.get();
    std::unique_lock lk(impl_->mu);
    auto& conns = impl_->conns;
    const auto ended = [&] {
        for (std::size_t i = at; i < at + count; ++i)
            if (!conns[i]->ended) return false;
        return true;
    };
    if (!impl_->changed.wait_for(lk, Scaled(bound), ended)) throw std::runtime_error("TlsCrowd: handshakes timed out");
    std::size_t done = 0;
    for (std::size_t i = at; i < at + count; ++i) done += conns[i]->shook;
    return done;
}

// Returns before anything is written; the bytes are copied into the posted handler. Connections
// still in their handshake are skipped and do not get them later.
void TlsCrowd::SendAll(const std::string& bytes) {
    net::post(impl_->ioc, [impl = impl_, bytes] {
        for (auto& c : impl->conns) {
            bool open = false;
            {
                std::scoped_lock lk(impl->mu);
                open = c->open;
            }
            if (open) impl->send(*c, bytes);
        }
    });
}

std::size_t TlsCrowd::Alive() const {
    std::scoped_lock lk(impl_->mu);
    std::size_t n = 0;
    for (const auto& c : impl_->conns) n += c->open;
    return n;
}

// Connections still in their handshake are not open yet and do not count, so this says nothing
// about those. False means the bound passed first.
bool TlsCrowd::WaitAlive(std::size_t alive, std::chrono::milliseconds bound) const {
    std::unique_lock lk(impl_->mu);
    return impl_->changed.wait_for(lk, Scaled(bound), [&] {
        std::size_t n = 0;
        for (const auto& c : impl_->conns) n += c->open;
        return n <= alive;
    });
}

std::string TlsCrowd::WaitReceived(std::size_t i, const std::string& text, std::chrono::milliseconds bound) const {
    std::unique_lock lk(impl_->mu);
    const auto& c = *impl_->conns.at(i);
    // Gives up early on a connection that can receive no more. The test for `ended` is needed
    // because `open` is also false before the handshake is done. The caller gets whatever has
    // arrived, with or without the text, and must check it.
    impl_->changed.wait_for(lk, Scaled(bound), [&] { return c.received.find(text) != std::string::npos || (c.ended && !c.open); });
    return c.received;
}

// Runs on the loop's thread because the sockets are in use there, and waits until all are closed.
// The cancelled reads report back after that, so Alive can still count some for a moment.
void TlsCrowd::CloseAll() {
    std::promise<void> closed;
    net::post(impl_->ioc, [impl = impl_, &closed] {
        for (auto& c : impl->conns) {
            beast::error_code ec;
            beast::get_lowest_layer(c->stream).socket().close(ec);
        }
        closed.set_value();
    });
    closed.get_future().wait();
}

}  // namespace nv::testsupport
