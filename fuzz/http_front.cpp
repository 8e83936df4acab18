// Raw bytes from a client into an HTTP session of a plain listener on 127.0.0.1, behind
// the router with the front's middleware and a handful of routes: files, JSON binding,
// a multipart form, a spooled body, a body limit answered by its route, a group with
// an admission check and parameters, a file download and a handler that throws. The
// client sends the input, closes its side and reads until the session ends, which it
// must do promptly; no reply may hold the file beside the served folder.
// (The TLS listener runs the same session code behind a handshake that a fuzzer cannot
// drive cheaply.)
#include "common/websrv/fileserver.hpp"
#include "common/websrv/middleware.hpp"
#include "common/websrv/multipart.hpp"
#include "common/websrv/router.hpp"
#include "common/websrv/server.hpp"
#include "fuzz.hpp"
#include "record.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

namespace websrv = nv::common::websrv;
using nv::fuzz::Check;

namespace {

// The file beside the served folder holds random text, and replies are searched for it
// by a rolling hash: echoing routes could reflect a text the fuzzer sees compared, but
// not one it never sees.
constexpr std::size_t kSecretSize = 32;
constexpr std::uint64_t kHashBase = 1099511628211ull;

std::uint64_t hashOf(std::string_view s) {
    std::uint64_t h = 0;
    for (unsigned char c : s) h = h * kHashBase + c;
    return h;
}

bool holds(std::string_view text, std::uint64_t secretHash) {
    if (text.size() < kSecretSize) return false;
    std::uint64_t top = 1;  // kHashBase^(kSecretSize-1), to take the first byte of a window out
    for (std::size_t i = 1; i < kSecretSize; ++i) top *= kHashBase;
    std::uint64_t h = hashOf(text.substr(0, kSecretSize));
    for (std::size_t at = 0;; ++at) {
        if (h == secretHash) return true;
        if (at + kSecretSize >= text.size()) return false;
        h = (h - static_cast<unsigned char>(text[at]) * top) * kHashBase + static_cast<unsigned char>(text[at + kSecretSize]);
    }
}

std::string randomText() {
    std::random_device rd;
    std::string out;
    for (std::size_t i = 0; i < kSecretSize; ++i) out += "0123456789abcdef"[rd() % 16];
    return out;
}
// A session that has read the client's end answers and closes at once; this bounds a
// stuck one, far above any real reply.
constexpr auto kSessionBound = std::chrono::seconds(20);

void writeFile(const std::string& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

struct Front {
    nv::fuzz::TempDir web;
    std::uint64_t secretHash = 0;
    std::shared_ptr<websrv::Engine> engine = std::make_shared<websrv::Engine>();
    std::shared_ptr<websrv::Listener> listener;

    Front() {
        nv::fuzz::Quiet({"fuzz/websrv"});
        std::filesystem::create_directories(web.Path() + "/static/sub");
        std::filesystem::create_directories(web.Path() + "/spool");
        const std::string secret = randomText();
        secretHash = hashOf(secret);
        Check(holds("HTTP/1.1 200 OK\r\n\r\n" + secret, secretHash) && !holds(secret.substr(1), secretHash),
              "the search finds the secret");
        writeFile(web.Path() + "/secret.txt", secret);
        writeFile(web.Path() + "/static/app.css", "body { color: #123456; }");
        writeFile(web.Path() + "/static/sub/a&b.js", "let x = 1;");
        writeFile(web.Path() + "/static/index.html", "<p>index</p>");

        auto& e = *engine;
        e.Use(websrv::PanicLogger(nv::common::utils::NewLogger("fuzz/websrv")));
        e.Use(websrv::Cors());
        const auto files = websrv::FileServer(web.Path() + "/static");
        e.Handle("GET", "/static/*filepath", {files});
        e.Handle("HEAD", "/static/*filepath", {files});
        e.Handle("GET", "/download", {[this](websrv::Context& c) {
                     c.File({web.Path() + "/static/index.html", "", c.Query("name")});
                 }});
        e.Handle("POST", "/bind", {[](websrv::Context& c) {
                     nv::fuzz::Part part;
                     if (auto st = c.BindJSON(part); !st) return c.String(400, st.error().msg);
                     c.JSON(200, part);
                 }});
        e.Handle("POST", "/form", {[](websrv::Context& c) {
                     auto form = websrv::ParseMultipart(c.GetHeader("Content-Type"), c.BodyView());
                     if (!form) return c.String(400, form.error().msg);
                     c.String(200, form->Value("name") + std::to_string(form->Files.size()));
                 }},
                 {.Limit = 64 * 1024, .SpoolDir = web.Path() + "/spool"});
        e.Handle("POST", "/small", {[](websrv::Context& c) {
                     c.String(c.BodyOverLimit() ? 200 : 201, c.BodyOverLimit() ? "over" : c.Body());
                 }},
                 {.Limit = 16, .SpoolDir = {}, .AnswerOverLimit = true});
        e.Handle("GET", "/throw", {[](websrv::Context&) -> void { throw std::runtime_error("thrown"); }});

        auto api = e.Group("/api");
        api.SetAdmission([](websrv::Context& c) {
            if (c.GetHeader("token") == "ok") return;
            c.String(401, "no token");
            c.Abort();
        });
        api.SetChain({[](websrv::Context& c) { c.Set("alias", c.GetHeader("token")); }});
        const auto item = [](websrv::Context& c) {
            c.JSON(200, boost::json::object{{"id", c.Param("id")}, {"q", c.Query("q")}, {"alias", c.GetString("alias")},
                                            {"size", c.Body().size()}});
        };
        api.Handle("GET", "/item/:id", {item});
        api.Handle("POST", "/item/:id", {item});
        api.Handle("GET", "/rest/*path", {[](websrv::Context& c) { c.String(200, c.Param("path")); }});

        auto l = websrv::Listen(engine, "127.0.0.1", 0);
        Check(l.has_value(), "the front listens on 127.0.0.1");
        listener = *l;
    }
};

// The bytes sent and the reply read, with the session's end as the end of the reply.
std::string exchange(int port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    Check(fd >= 0, "a client socket");
    // Closed by a reset, so thousands of connections a second leave no TIME_WAIT behind.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    Check(rc == 0 || errno == EINPROGRESS, "the client connects");

    std::string reply;
    bool sending = true;
    const auto deadline = std::chrono::steady_clock::now() + kSessionBound;
    for (;;) {
        if (sending && request.empty()) {
            ::shutdown(fd, SHUT_WR);
            sending = false;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        Check(std::chrono::steady_clock::now() < deadline, "the session ends once the client has closed its side");
        if (::poll(&p, 1, 1000) <= 0) continue;
        if (sending && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            if (n > 0) request.remove_prefix(static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN) request = {};  // the session has gone: read what it said
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[16 * 1024];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EAGAIN) break;
        }
    }
    ::close(fd);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Front front;
    const std::string reply = exchange(front.listener->Port(), nv::fuzz::Text(data, size));
    Check(!holds(reply, front.secretHash), "no reply holds a file outside the served folder");
    return 0;
}
