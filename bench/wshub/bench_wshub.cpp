// Fan-out of the WebSocket hub: the time from PostSocketMsg to a message's arrival
// at each of 1,000 open TLS sockets, first with every socket reading, then with 10
// of them stalled (not reading, with tiny receive buffers so their writes back up).
// The hub runs in-process on the real front; the clients share the process.
#include "common/websrv/websrv.hpp"
#include "common/websrv/wsocket/wsocket.hpp"
#include "process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
namespace wsocket = nv::common::websrv::wsocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using nv::testsupport::FreePort;
using nv::testsupport::Process;
using nv::testsupport::TempDir;
using nv::testsupport::WaitForPort;
using nv::testsupport::WriteFile;

constexpr int kSockets = 1000;
constexpr int kStalled = 10;
constexpr int kMessages = 1000;
// At 8 ms apart, 1,000 messages take about 8 seconds to post, and with 1,000 sockets that asks the
// hub for 125,000 deliveries a second.
constexpr auto kInterval = std::chrono::milliseconds(8);
constexpr int kClientThreads = 3;
constexpr int kStalledRcvBuf = 4096;
// The match needs the JSON written without a space after the colon and the id as a quoted string.
constexpr const char* kIdKey = R"("id":")";

// Steady time, so a clock change during a run can't distort a latency; both ends share the
// process, so their readings can be subtracted.
std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// When message `seq` was posted; a message arrives only after its post, through the
// server's own synchronisation, but the slots are atomics all the same.
std::vector<std::atomic<std::int64_t>> gPostedAt(kMessages);

// What the clients of one run report. `mu` guards `latencyUs`; the two counters are atomic because
// run() polls them while the client threads count. It must outlive the clients, which hold a
// reference and write to it as they are destroyed.
struct Shared {
    std::mutex mu;
    std::vector<double> latencyUs;
    std::atomic<int> joined{0};
    std::atomic<int> failed{0};
};

// One socket's client. Its stream sits on a strand, so its handlers never overlap although several
// threads run the io_context, and `buf_`, `local_` and `joined_` need no lock. Each pending
// handler holds a shared_ptr, which keeps the client alive until the operation ends.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(net::io_context& ioc, ssl::context& ctx, Shared& shared, bool stalled)
        : ws_(net::make_strand(ioc), ctx), shared_(shared), stalled_(stalled) {}

    void Start(int port) {
        auto& sock = beast::get_lowest_layer(ws_).socket();
        sock.open(tcp::v4());
        // Set between open and connect, because TCP settles its window scaling during the
        // connection handshake.
        if (stalled_) sock.set_option(net::socket_base::receive_buffer_size(kStalledRcvBuf));
        const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        beast::get_lowest_layer(ws_).async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->fail();
            self->ws_.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
                if (ec) return self->fail();
                // Turns off the TCP layer's deadline, so a socket that sits idle or stalled isn't
                // cut off by it.
                beast::get_lowest_layer(self->ws_).expires_never();
                self->ws_.async_handshake("127.0.0.1", "/socket?token=bench", [self](beast::error_code ec) {
                    if (ec) return self->fail();
                    // With no read started, no message could ever count this client as joined, so
                    // the finished handshake does.
                    if (self->stalled_) return (void)++self->shared_.joined;
                    self->read();
                });
            });
        });
    }

    // A stalled socket starts reading: it gets what its queue kept.
    void Resume() {
        // Posted to the strand because run() calls this from its own thread and a stream isn't
        // thread-safe.
        net::post(ws_.get_executor(), [self = shared_from_this()] { self->read(); });
    }
    int Received() const { return received_.load(); }

    // Hands over the samples in one go, so receiving a message takes no shared lock. The samples
    // are therefore missing from `latencyUs` until the client is gone.
    ~Client() {
        std::scoped_lock lk(shared_.mu);
        shared_.latencyUs.insert(shared_.latencyUs.end(), local_.begin(), local_.end());
    }

    // Drops the TCP connection without a WebSocket closing handshake. A pending read then
    // completes with an error, which ends the read loop and releases its hold on the client.
    void Close() {
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            beast::get_lowest_layer(self->ws_).socket().close(ec);
        });
    }

private:
    void read() {
        ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->onMessage(beast::buffers_to_string(self->buf_.data()));
            // async_read appends to the buffer, so without this the next text would still begin
            // with the old message and its id.
            self->buf_.consume(self->buf_.size());
            self->read();
        });
    }

    void onMessage(const std::string& text) {
        // Taken before the text is searched, so parsing doesn't add to the latency.
        const auto at = nowNs();
        if (!joined_) {
            joined_ = true;
            ++shared_.joined;
        }
        const auto pos = text.find(kIdKey);
        if (pos == std::string::npos) return;  // a join message
        // For `"id":"42"` parsing starts at the 4 and stops at the closing quote, giving 42.
        // Without digits seq stays -1, and the range check below drops it before it can index
        // `gPostedAt`.
        int seq = -1;
        const char* first = text.data() + pos + std::char_traits<char>::length(kIdKey);
        std::from_chars(first, text.data() + text.size(), seq);
        if (seq < 0 || seq >= kMessages) return;
        ++received_;
        // Nanoseconds to microseconds: posted at 5,000,000 and read at 7,500,000 gives 2,500. A
        // stalled socket's messages are counted but not timed, as their wait would measure the
        // stall.
        if (!stalled_) local_.push_back(static_cast<double>(at - gPostedAt[seq].load()) / 1000);
    }

    void fail() { ++shared_.failed; }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    Shared& shared_;
    bool stalled_;
    bool joined_ = false;
    beast::flat_buffer buf_;
    std::vector<double> local_;
    std::atomic<int> received_{0};
};

struct RunResult {
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    std::size_t samples = 0;
    int stalledReceived = 0;  // messages a stalled socket got once it read again (smallest)
    int failed = 0;
};

// The in-process front on a runtime folder of its own, with a token parser that
// accepts every token for an hour.
struct Front {
    TempDir root;
    int https = FreePort();
    // The certificate, the configuration, NV_ROOT and the token parser are all in place before the
    // Init calls, and the route is added before the wait for the port.
    Front() {
        const std::string ssl = root.Path() + "/usr/local/norvale/ssl";
        std::filesystem::create_directories(ssl);
        std::filesystem::create_directories(root.Path() + "/etc");
        Process gen({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                     "-keyout", ssl + "/server.key", "-out", ssl + "/server.crt"});
        if (gen.Wait() != 0) throw std::runtime_error("openssl could not make a certificate");
        WriteFile(root.Path() + "/etc/nvserver.conf",
                  fmt::format(R"({{"listen-port":{},"http-port":{},"firmware-port":{}}})", https, FreePort(),
                              FreePort()));
        ::setenv("NV_ROOT", root.Path().c_str(), 1);
        wsocket::SetTokenParser([](const std::string&) -> nv::Result<std::int64_t> {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                .count();
        });
        wsocket::Init();
        nv::common::websrv::Init();
        nv::common::websrv::Handle("GET", "/socket", wsocket::RequestSocket, nv::common::websrv::kApiBody,
                                   nv::common::websrv::RouteClass::Inline);
        if (!WaitForPort(https, 5000)) throw std::runtime_error("the front did not start");
    }
};

// The id goes out as a string because the client's search key includes the opening quote; a bare
// number would never match.
boost::json::object statusPayload(int seq) {
    // The shape of a task's play state; "id" carries the sequence number.
    return {{"id", std::to_string(seq)}, {"status", "play"}, {"name", "morning-bell.mp3"}, {"volume", 60},
            {"mute", false}};
}

// Connects the clients, waits until they have joined, posts the timed messages, lets stalled
// sockets catch up, then closes everything and sorts the samples.
RunResult run(const Front& front, int stalledCount) {
    net::io_context ioc;
    auto work = net::make_work_guard(ioc);
    ssl::context ctx(ssl::context::tls_client);
    // The front's certificate is self-signed, so verification would fail every handshake.
    ctx.set_verify_mode(ssl::verify_none);
    Shared shared;
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < kSockets; ++i) {
        // The stalled clients come first, so indexes below `stalledCount` find them again for
        // Resume.
        clients.push_back(std::make_shared<Client>(ioc, ctx, shared, i < stalledCount));
        clients.back()->Start(front.https);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&] { ioc.run(); });

    // Every reading socket has had a message, and every stalled one its handshake.
    const auto joinBy = Clock::now() + std::chrono::seconds(30);
    // Repeated because a reading client counts as joined on its first message and misses what was
    // posted before it was connected. These messages carry no id, so they give no samples. A
    // failure or the 30 seconds end the wait early.
    while (shared.joined < kSockets && shared.failed == 0 && Clock::now() < joinBy) {
        wsocket::PostSocketMsg(wsocket::SocketMsgT{"hello", nullptr});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto next = Clock::now();
    for (int seq = 0; seq < kMessages; ++seq) {
        std::this_thread::sleep_until(next);
        // Steps from the planned time, not the current one, so a late wake-up doesn't shift the
        // later posts.
        next += kInterval;
        // Stored before the post, so the slot is filled by the time a client reads the message.
        gPostedAt[seq] = nowNs();
        wsocket::PostSocketMsg(wsocket::SocketMsgT{"broadcast/status", statusPayload(seq)});
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    RunResult r;
    r.failed = shared.failed;
    if (stalledCount > 0) {
        for (int i = 0; i < stalledCount; ++i) clients[i]->Resume();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Starts at the most a socket can get, then falls to the smallest count: 700 and 640 give
        // 640.
        r.stalledReceived = kMessages;
        for (int i = 0; i < stalledCount; ++i) r.stalledReceived = std::min(r.stalledReceived, clients[i]->Received());
    }
    for (auto& c : clients) c->Close();
    // Without the guard, run() returns once the closed sockets' handlers are done. The threads are
    // joined before the clients are cleared, and clearing fills `latencyUs`, which can then be
    // read without the lock.
    work.reset();
    for (auto& t : threads) t.join();
    clients.clear();

    auto& lat = shared.latencyUs;
    std::sort(lat.begin(), lat.end());
    r.samples = lat.size();
    if (lat.empty()) return r;
    // With 1,000,000 sorted samples the median is at index 500,000 and p99 at 990,000; dividing by
    // 1,000 turns microseconds into milliseconds.
    r.p50Ms = lat[lat.size() / 2] / 1000;
    r.p99Ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000;
    r.maxMs = lat.back() / 1000;
    return r;
}

}  // namespace

int main() {
    // Both ends of every socket live in this process.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Two descriptors per connection make 2,000; the limit asked for is 4,024, or the hard limit
    // if that is lower.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 3 * kSockets + 1024);
    setrlimit(RLIMIT_NOFILE, &lim);

    Front front;
    std::cout << fmt::format("\"broadcast/status\" to {} WebSocket clients over TLS, {} messages every {} ms\n",
                             kSockets, kMessages, kInterval.count());
    const RunResult all = run(front, 0);
    const RunResult stalled = run(front, kStalled);
    std::cout << fmt::format("{:<24} {:>10} {:>9} {:>9} {:>9} {:>16}\n", "clients", "deliveries", "p50 ms", "p99 ms",
                             "max ms", "stalled kept");
    std::cout << fmt::format("{:<24} {:>10} {:>9.2f} {:>9.2f} {:>9.2f} {:>16}\n", "all reading", all.samples,
                             all.p50Ms, all.p99Ms, all.maxMs, "-");
    std::cout << fmt::format("{:<24} {:>10} {:>9.2f} {:>9.2f} {:>9.2f} {:>16}\n",
                             fmt::format("{} stalled", kStalled), stalled.samples, stalled.p50Ms, stalled.p99Ms,
                             stalled.maxMs, fmt::format("{} of {}", stalled.stalledReceived, kMessages));
    if (all.p99Ms > 0) std::cout << fmt::format("p99 ratio stalled/all reading: {:.2f}\n", stalled.p99Ms / all.p99Ms);
    // 1,000,000 samples with every socket reading and 990,000 with ten stalled, since stalled
    // clients record none.
    const std::size_t want = static_cast<std::size_t>(kMessages) * kSockets;
    const std::size_t wantStalled = static_cast<std::size_t>(kMessages) * (kSockets - kStalled);
    const bool complete = all.samples == want && stalled.samples == wantStalled;
    if (!complete) std::cout << "some reading clients missed messages\n";
    // _Exit doesn't flush streams, so the report has to be flushed first.
    std::cout.flush();
    // The front's threads run until the process ends.
    std::_Exit(all.failed || stalled.failed || !complete ? 1 : 0);
}
