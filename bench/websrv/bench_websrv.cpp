// Requests per second and latency of GET /api/view/loginUser on the built server
// (real login token, real token check and login cache) at 64 keep-alive TLS
// connections, beside nginx (one worker per core) serving the same reply bytes as a
// static file over TLS in the same run. Then the latency of a static file and of the
// cached login, idle and while the database is frozen with 200 storage-backed
// requests waiting; the server's resident memory: idle on FerretDB, after that load
// and after 1,000 WebSockets opened and closed; and the TLS suites sslscan finds on
// the front; and the latency of a static file, of the cached login and of a right
// login while 1,000 connections from one address loop wrong logins. The server runs
// with the environment of the installed unit. Run it inside a private network
// namespace (scripts/bench.sh).
#include "nvserver.hpp"
#include "process.hpp"
#include "servers.hpp"
#include "tlscrowd.hpp"
#include "webclient.hpp"

#include <boost/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using nv::testsupport::FreePort;
using nv::testsupport::Process;
using nv::testsupport::TempDir;
using nv::testsupport::WaitForPort;
using nv::testsupport::WriteFile;

constexpr int kConnections = 64;
constexpr int kClientThreads = 2;
constexpr auto kWarmup = std::chrono::seconds(1);
constexpr auto kMeasure = std::chrono::seconds(5);
constexpr const char* kAdminPassword = "bench-admin-pw";
constexpr int kWebSockets = 1000;
// The stall case: connections of each probe, requests waiting on storage, and a
// measurement that ends before the first of them reaches its 5 s deadline.
constexpr int kProbeConnections = 8;
constexpr int kWaitingRequests = 200;
constexpr auto kStallWarmup = std::chrono::milliseconds(500);
constexpr auto kStallMeasure = std::chrono::milliseconds(3000);
// Connections from one address (127.0.0.6) that send wrong logins, kFloodLogins at a
// time, again every kFloodPace; the address's bound lets 256 of them in.
constexpr int kFloodConnections = 1000;
constexpr int kFloodLogins = 8;
constexpr auto kFloodPace = std::chrono::milliseconds(100);
// Time for the server to settle (closed sockets, freed memory handed back) before a
// reading.
constexpr auto kSettle = std::chrono::seconds(6);
// The login token every request carries.
std::string gToken;

struct Stats {
    std::mutex mu;
    std::vector<double> latencyUs;
    std::uint64_t errors = 0;
};

// One keep-alive connection sending the same request back to back.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(net::io_context& ioc, ssl::context& ctx, int port, std::string target, const std::atomic<int>& phase,
           Stats& stats)
        : stream_(net::make_strand(ioc), ctx), port_(port), phase_(phase), stats_(stats) {
        req_ = {http::verb::get, target, 11};
        req_.set(http::field::host, "127.0.0.1");
        req_.set("token", gToken);
        req_.keep_alive(true);
    }

    void Start() {
        const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_));
        beast::get_lowest_layer(stream_).async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->fail();
            beast::get_lowest_layer(self->stream_).socket().set_option(tcp::no_delay(true));
            self->stream_.async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
                if (ec) return self->fail();
                self->send();
            });
        });
    }

private:
    void send() {
        if (phase_ == 2) return;
        start_ = Clock::now();
        http::async_write(stream_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->fail();
            self->res_ = {};
            http::async_read(self->stream_, self->buf_, self->res_, [self](beast::error_code ec, std::size_t) {
                if (ec || self->res_.result_int() != 200) return self->fail();
                if (self->phase_ == 1) {
                    const double us = std::chrono::duration<double, std::micro>(Clock::now() - self->start_).count();
                    self->local_.push_back(us);
                }
                self->send();
            });
        });
    }
    void fail() {
        std::scoped_lock lk(stats_.mu);
        ++stats_.errors;
    }

public:
    ~Client() {
        std::scoped_lock lk(stats_.mu);
        stats_.latencyUs.insert(stats_.latencyUs.end(), local_.begin(), local_.end());
    }

private:
    beast::ssl_stream<beast::tcp_stream> stream_;
    int port_;
    const std::atomic<int>& phase_;  // 0 warm-up, 1 measuring, 2 stop
    Stats& stats_;
    http::request<http::empty_body> req_;
    http::response<http::string_body> res_;
    beast::flat_buffer buf_;
    Clock::time_point start_;
    std::vector<double> local_;
};

struct Result {
    double rps = 0, p50Ms = 0, p95Ms = 0, p99Ms = 0;
    std::uint64_t errors = 0;
};

struct LoadShape {
    int connections = kConnections;
    Clock::duration warmup = kWarmup;
    Clock::duration measure = kMeasure;
};

Result load(int port, const std::string& target, const LoadShape& shape = {}) {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    std::atomic<int> phase{0};
    Stats stats;
    for (int i = 0; i < shape.connections; ++i)
        std::make_shared<Client>(ioc, ctx, port, target, phase, stats)->Start();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&] { ioc.run(); });
    std::this_thread::sleep_for(shape.warmup);
    phase = 1;
    std::this_thread::sleep_for(shape.measure);
    phase = 2;
    for (auto& t : threads) t.join();

    Result r;
    auto& lat = stats.latencyUs;
    std::sort(lat.begin(), lat.end());
    r.errors = stats.errors;
    if (lat.empty()) return r;
    r.rps = static_cast<double>(lat.size()) / std::chrono::duration<double>(shape.measure).count();
    r.p50Ms = lat[lat.size() / 2] / 1000;
    r.p95Ms = lat[std::min(lat.size() - 1, lat.size() * 95 / 100)] / 1000;
    r.p99Ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000;
    return r;
}

// Logs in as the administrator; the token and the reply nginx will serve.
std::pair<std::string, std::string> login(int port) {
    const boost::json::object body{{"username", "admin"}, {"password", kAdminPassword}};
    auto reply = nv::testsupport::Fetch(port, {"POST", "/login", {{"Content-Type", "application/json"}},
                                               boost::json::serialize(body)});
    const auto v = boost::json::parse(reply.body);
    const std::string token(v.at("data").at("token").as_string());
    auto me = nv::testsupport::Fetch(port, {"GET", "/api/view/loginUser", {{"token", token}}});
    return {token, me.body};
}

Process startNginx(const TempDir& root, const std::string& ssl, int port, const std::string& body) {
    const std::string dir = root.Path() + "/nginx";
    std::filesystem::create_directories(dir + "/html/api/view");
    WriteFile(dir + "/html/api/view/loginUser", body);
    // nginx's workers drop root and must still read the files.
    for (const auto& p : {root.Path(), dir, dir + "/html", dir + "/html/api", dir + "/html/api/view"})
        std::filesystem::permissions(p, std::filesystem::perms(0755));
    WriteFile(dir + "/nginx.conf", fmt::format(R"(
worker_processes auto;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path {0}/tmp;
  proxy_temp_path {0}/tmp;
  fastcgi_temp_path {0}/tmp;
  uwsgi_temp_path {0}/tmp;
  scgi_temp_path {0}/tmp;
  types {{ application/json loginUser; }}
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {2}/server.crt;
    ssl_certificate_key {2}/server.key;
    location / {{ root {0}/html; }}
  }}
}}
)", dir, port, ssl));
    return Process({"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf", "-g", "daemon off;"},
                   dir + "/nginx.out");
}

// VmRSS of the process, in MiB.
double residentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
    return 0;
}

// The environment the installed unit starts the server with, so that the memory
// figures are those of the allocator settings it makes.
std::vector<std::string> unitEnvironment() {
    std::istringstream unit(nv::testsupport::ReadFile(NV_SERVICE_UNIT));
    std::vector<std::string> env;
    for (std::string line; std::getline(unit, line);)
        if (line.starts_with("Environment=")) env.push_back(line.substr(line.find('=') + 1));
    return env;
}

double settledMiB(pid_t pid) {
    std::this_thread::sleep_for(kSettle);
    return residentMiB(pid);
}

// Opens the sockets one after another, holds them open together, closes them; the
// resident memory while they were open.
double webSocketLoad(int port, pid_t pid) {
    std::vector<std::unique_ptr<nv::testsupport::WsClient>> sockets;
    for (int i = 0; i < kWebSockets; ++i)
        sockets.push_back(std::make_unique<nv::testsupport::WsClient>(port, "/socket?token=" + gToken));
    const double open = settledMiB(pid);
    sockets.clear();
    return open;
}

// The load on `target` while the database is frozen and kWaitingRequests
// storage-backed requests wait on it; it ends before the first of them times out.
Result whileFrozen(nv::testsupport::FerretDb& db, int port, const std::string& target, const LoadShape& shape) {
    db.Freeze();
    std::vector<std::thread> waiting;
    for (int i = 0; i < kWaitingRequests; ++i)
        waiting.emplace_back([port] {
            try {
                nv::testsupport::Fetch(port, {"GET", "/api/media/dir/list", {{"token", gToken}}}, true,
                                       std::chrono::seconds(30));
            } catch (const std::exception&) {
            }
        });
    const Result r = load(port, target, shape);
    for (auto& t : waiting) t.join();
    db.Thaw();
    // Until the server has found the database again.
    while (nv::testsupport::Fetch(port, {"GET", "/api/media/dir/list", {{"token", gToken}}}).body.find(
               R"("status":0)") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return r;
}

// The p99 of a static file and of the cached login while nothing waits, and while
// the database is frozen.
void stallCase(nv::testsupport::FerretDb& db, int port, const std::string& webDir) {
    WriteFile(webDir + "/static/app.css", "body { color: #123456; }");
    const LoadShape probe{kProbeConnections, kStallWarmup, kStallMeasure};
    std::cout << fmt::format("{} connections each: idle, and with the database frozen and {} requests waiting\n",
                             kProbeConnections, kWaitingRequests);
    std::cout << fmt::format("{:<28} {:>12} {:>12} {:>12} {:>12}\n", "route", "idle req/s", "idle p99 ms",
                             "stall req/s", "stall p99 ms");
    for (const auto& [name, target] : {std::pair{"static file", "/static/app.css"},
                                       std::pair{"cached login", "/api/view/loginUser"}}) {
        const Result idle = load(port, target, probe);
        const Result stalled = whileFrozen(db, port, target, probe);
        std::cout << fmt::format("{:<28} {:>12.0f} {:>12.2f} {:>12.0f} {:>12.2f}\n", name, idle.rps, idle.p99Ms,
                                 stalled.rps, stalled.p99Ms);
    }
}

// The load on `target` while the flood runs, and how long a right login from
// 127.0.0.1 took once it had begun.
std::pair<Result, double> whileFlooded(int port, const std::string& target, const LoadShape& shape) {
    const std::string wrong = R"({"username":"admin","password":"wrong"})";
    std::string burst;
    for (int i = 0; i < kFloodLogins; ++i)
        burst += "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(wrong.size()) + "\r\n\r\n" + wrong;
    nv::testsupport::TlsCrowd flood(port);
    flood.Open("127.0.0.6", kFloodConnections, burst);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop) {
            std::this_thread::sleep_for(kFloodPace);
            flood.SendAll(burst);
        }
    });
    const auto start = Clock::now();
    login(port);
    const double loginMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const Result r = load(port, target, shape);
    stop = true;
    feeder.join();
    flood.CloseAll();
    return {r, loginMs};
}

void floodCase(int port) {
    const LoadShape probe{kProbeConnections, kStallWarmup, kStallMeasure};
    std::cout << fmt::format("{} connections each while {} connections from one address loop wrong logins\n",
                             kProbeConnections, kFloodConnections);
    std::cout << fmt::format("{:<28} {:>12} {:>12} {:>12} {:>8} {:>16}\n", "route", "flood req/s", "flood p95 ms",
                             "flood p99 ms", "errors", "right login ms");
    for (const auto& [name, target] : {std::pair{"static file", "/static/app.css"},
                                       std::pair{"cached login", "/api/view/loginUser"}}) {
        const auto [r, loginMs] = whileFlooded(port, target, probe);
        std::cout << fmt::format("{:<28} {:>12.0f} {:>12.2f} {:>12.2f} {:>8} {:>16.1f}\n", name, r.rps, r.p95Ms,
                                 r.p99Ms, r.errors, loginMs);
    }
}

// The suites sslscan finds accepted, one a line.
std::string scanTls(const TempDir& root, int port) {
    const std::string out = root.Path() + "/sslscan.out";
    Process scan({"sslscan", "--no-colour", "--no-heartbleed", "--no-compression", "--no-renegotiation",
                  "--no-fallback", "--no-check-certificate", "--no-cipher-details", "127.0.0.1:" + std::to_string(port)},
                 out);
    scan.Wait();
    std::istringstream lines(nv::testsupport::ReadFile(out));
    std::string line, accepted;
    while (std::getline(lines, line))
        if (line.find("Accepted") != std::string::npos || line.find("Preferred") != std::string::npos)
            accepted += "  " + line + "\n";
    return accepted;
}

}  // namespace

int main() {
    nv::testsupport::FerretDb db;
    nv::testsupport::Mosquitto mq;
    nv::testsupport::NvServer server(db.Port(), mq.Port());
    server.WriteConfig(std::string(R"("admin-password":")") + kAdminPassword + "\"");
    server.Start(unitEnvironment());
    const int front = server.Ports().listen;
    if (!server.WaitForLog("nvserver started", std::chrono::seconds(30)) || !WaitForPort(front, 5000))
        return std::cerr << "nvserver did not start\n", 1;
    std::string reply;
    std::tie(gToken, reply) = login(front);
    const pid_t pid = server.Proc().Pid();
    const double idleMiB = settledMiB(pid);

    TempDir root;
    const std::string ssl = server.Root() + "/usr/local/norvale/ssl";
    const int nginxPort = FreePort();
    Process nginx = startNginx(root, ssl, nginxPort, reply);
    if (!WaitForPort(nginxPort, 5000)) return std::cerr << "nginx did not start\n", 1;

    std::cout << fmt::format("GET /api/view/loginUser, {} keep-alive TLS connections, {} s after {} s warm-up\n",
                             kConnections, kMeasure.count(), kWarmup.count());
    const Result ours = load(front, "/api/view/loginUser");
    const Result ref = load(nginxPort, "/api/view/loginUser");
    std::cout << fmt::format("{:<28} {:>10} {:>9} {:>9} {:>7}\n", "server", "req/s", "p50 ms", "p99 ms", "errors");
    for (const auto& [name, r] : {std::pair{"nvserver (token check)", ours}, std::pair{"nginx (static file)", ref}})
        std::cout << fmt::format("{:<28} {:>10.0f} {:>9.2f} {:>9.2f} {:>7}\n", name, r.rps, r.p50Ms, r.p99Ms, r.errors);
    if (ref.rps > 0) std::cout << fmt::format("throughput ratio nvserver/nginx: {:.2f}\n", ours.rps / ref.rps);

    const double afterHttpMiB = settledMiB(pid);
    const double wsOpenMiB = webSocketLoad(front, pid);
    const double afterWsMiB = settledMiB(pid);
    std::cout << fmt::format("resident memory of nvserver, MiB\n");
    std::cout << fmt::format("{:<44} {:>8.1f}\n", "idle on FerretDB", idleMiB);
    std::cout << fmt::format("{:<44} {:>8.1f}\n", "after the request load", afterHttpMiB);
    std::cout << fmt::format("{:<44} {:>8.1f}\n", fmt::format("with {} WebSockets open", kWebSockets), wsOpenMiB);
    std::cout << fmt::format("{:<44} {:>8.1f}  ({:+.1f} % of idle)\n", "after both loads", afterWsMiB,
                             (afterWsMiB / idleMiB - 1) * 100);
    std::cout << "TLS suites sslscan finds accepted by the front:\n" << scanTls(root, front);
    stallCase(db, front, server.Root() + "/usr/local/norvale/web");
    floodCase(front);
    return ours.errors || ref.errors ? 1 : 0;
}
