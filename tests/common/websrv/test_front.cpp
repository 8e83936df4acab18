// The HTTPS front, the redirect listener and route registration, in-process.
#include "common/websrv/io_internal.hpp"
#include "common/websrv/pools_internal.hpp"
#include "common/websrv/server.hpp"
#include "front_env.hpp"
#include "webclient.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace nv::common::websrv {
namespace {

using testsupport::Fetch;
using testsupport::Front;
using testsupport::HttpCall;

TEST(Front, OptionsOnAnyPathIsAnsweredWithCors) {
    for (const char* path : {"/api/media/list", "/nowhere", "/"}) {
        SCOPED_TRACE(path);
        auto r = Fetch(Front().https, {"OPTIONS", path, {{"Origin", "https://x"}}});
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.Header("access-control-allow-credentials"), "true");
        EXPECT_EQ(r.Header("access-control-allow-headers"), "Origin, Content-Type, Accept, token");
        EXPECT_EQ(r.Header("access-control-allow-methods"), "POST, GET, PUT");
    }
}

// The CORS header is wanted on the 404 too: without it a browser hides the status from a script of
// another origin.
TEST(Front, UnknownRouteIs404WithCors) {
    auto r = Fetch(Front().https, {"GET", "/api/none"});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.Header("content-type"), "text/plain");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
}

TEST(Front, RouteRegisteredWhileServing) {
    // The routes stay for the process: each run registers one of its own.
    static int run = 0;
    // With the test repeated in one process, the paths are /test/late1, /test/late2 and so on. A
    // fixed path would already be routed on the second run and break the 404 check below.
    const std::string path = "/test/late" + std::to_string(++run);
    const HttpCall call{"GET", "/api" + path};
    // The 404 shows that the route does not exist yet, so the later 200 can only come from a
    // registration made while the front was already serving.
    EXPECT_EQ(Fetch(Front().https, call).status, 404);
    // The path is registered without "/api", which the client has to add.
    RegisterApi({"get", path, "", [](Context& c) { c.String(200, "late"); }});
    auto r = Fetch(Front().https, call);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "late");
}

// Thread ids of this process named `name`.
std::vector<pid_t> ThreadsNamed(const std::string& name) {
    std::vector<pid_t> ids;
    // Linux shows each thread of the process as a folder here, with the thread's name in its comm
    // file.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        // getline drops the newline that ends comm, so the name can be compared exactly. The
        // kernel keeps at most 15 characters of a thread name; a longer `name` would match
        // nothing. A thread that ends before its file is opened leaves `comm` empty.
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) ids.push_back(std::stoi(task.path().filename().string()));
    }
    return ids;
}

// Handlers may wait on storage: while every storage thread waits, more of them than
// there are I/O threads, the other connections, WebSockets included, are still
// served, and no thread is made for any request.
TEST(Front, HandlersThatWaitStallNoOtherConnection) {
    constexpr int kWaiting = kStorageThreads;
    // This gives the wait below its meaning: if handlers ran on the I/O threads, fewer than
    // kWaiting could wait at once and the count would never be reached.
    static_assert(kWaiting > kIoThreads);
    std::promise<void> release;
    // Shared, so that a single set_value wakes every handler that waits on it.
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    Handle("GET", "/test/wait", [released, &waiting](Context& c) {
        ++waiting;
        // The wait is bounded for the case where the assertion below fails and `release` is never
        // set: `calls` then joins its threads on destruction, which needs the handlers to return
        // by themselves.
        released.wait_for(std::chrono::seconds(30));
        c.String(200, "waited");
    });
    std::vector<std::future<testsupport::HttpReply>> calls;
    for (int i = 0; i < kWaiting; ++i)
        calls.push_back(std::async(std::launch::async, [] {
            // The client's 40 seconds outlast the handler's 30, so even a handler that timed out
            // still gets its answer through.
            return Fetch(Front().https, {"GET", "/test/wait"}, true, std::chrono::seconds(40));
        }));
    // From here on every storage thread is known to sit in a handler; the checks that follow mean
    // nothing before that.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return waiting == kWaiting; }, std::chrono::seconds(20))) << waiting;

    EXPECT_EQ(Fetch(Front().https, {"GET", "/favicon.png"}).body, "png");
    testsupport::WsClient ws(Front().https, "/socket?token=" + testsupport::TokenFor(std::chrono::seconds(60)));
    EXPECT_EQ(Fetch(Front().https, {"GET", "/static/app.css"}).status, 200);
    // Both counts are taken with the requests still held, when a server that added threads under
    // load would show extra ones.
    EXPECT_EQ(ThreadsNamed(internal::kIoThreadName).size(), static_cast<std::size_t>(kIoThreads));
    EXPECT_EQ(ThreadsNamed(internal::kStorageThreadName).size(), static_cast<std::size_t>(kStorageThreads));

    release.set_value();
    for (auto& call : calls) EXPECT_EQ(call.get().body, "waited");
}

// Only the lower-case word "post" yields a POST route. "POST" and "delete" both yield GET routes,
// which is why /test/m2 answers GET and refuses POST, and /test/m3 refuses DELETE.
TEST(Front, RegisterApiMethods) {
    RegisterApi({"post", "/test/m1", "", [](Context& c) { c.String(200, c.Method()); }});
    RegisterApi({"POST", "/test/m2", "", [](Context& c) { c.String(200, c.Method()); }});
    RegisterApi({"delete", "/test/m3", "", [](Context& c) { c.String(200, c.Method()); }});
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    const Case kCases[] = {
        {"POST", "/api/test/m1", 200}, {"GET", "/api/test/m1", 404},  {"GET", "/api/test/m2", 200},
        {"POST", "/api/test/m2", 404}, {"GET", "/api/test/m3", 200}, {"DELETE", "/api/test/m3", 404},
    };
    for (const auto& c : kCases) {
        // The comparison goes through std::string because two char pointers would compare
        // addresses, not text. Only the POST calls carry a body.
        auto r = Fetch(Front().https, {c.method, c.path, {}, c.method == std::string("POST") ? "{}" : ""});
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        // The handlers echo the method they saw; a 404 has the not-found text instead, so its body
        // is left out.
        if (r.status == 200) {
            EXPECT_EQ(r.body, c.method);
        }
    }
}

TEST(Front, ApiChainAndPermissionMiddlewarePluggedIn) {
    RegisterApi({"get", "/test/open", "", [](Context& c) { c.String(200, "open " + c.GetString("user")); }});
    RegisterApi({"get", "/test/media", "media", [](Context& c) { c.String(200, "media"); }});
    // A route may name a permission before any middleware exists; it is then served without a
    // check.
    EXPECT_EQ(Fetch(Front().https, {"GET", "/api/test/media"}).body, "media");  // nothing plugged in yet

    // The chain is set after both routes were registered and must still apply to them. Abort stops
    // the request here, so neither the permission check nor the route's handler adds to the
    // answer.
    SetApiGroupChain({[](Context& c) {
        if (c.GetHeader("token").empty()) {
            c.String(200, "no token");
            return c.Abort();
        }
        // The value travels in the request's context: the /test/open handler reads it back with
        // GetString, which gives "open u1".
        c.Set("user", std::string("u1"));
    }});
    // What is plugged in is a factory: it takes a route's permission names and returns the handler
    // that checks them. Returning without Abort lets the request go on.
    SetPermissionMiddleware([](std::vector<std::string> perms) -> HandlerFunc {
        return [perms](Context& c) {
            if (c.GetHeader("perm") == perms.at(0)) return;
            c.String(200, "denied " + perms.at(0));
            c.Abort();
        };
    });
    struct Case {
        const char* path;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* body;
    };
    // The last case fixes the order: the right "perm" header without a token still gives "no
    // token", so the group chain runs before the permission check.
    const Case kCases[] = {
        {"/api/test/open", {}, "no token"},
        {"/api/test/open", {{"token", "t"}}, "open u1"},
        {"/api/test/media", {{"token", "t"}}, "denied media"},
        {"/api/test/media", {{"token", "t"}, {"perm", "media"}}, "media"},
        {"/api/test/media", {{"perm", "media"}}, "no token"},
    };
    for (const auto& c : kCases) EXPECT_EQ(Fetch(Front().https, {"GET", c.path, c.headers}).body, c.body) << c.path;
    // Both hooks outlive the test, as does the front. Left in place, they would make later calls
    // without a token, such as the one to /api/test/echo, answer "no token".
    SetApiGroupChain({});
    SetPermissionMiddleware(nullptr);
}

TEST(Front, ThrowingHandlerAnswers500AndLogsWarning) {
    RegisterApi({"get", "/test/boom", "", [](Context& c) {
                     // The text and the 200 set before the throw must not reach the client: the
                     // 500 and its JSON body replace them.
                     c.String(200, "half written");
                     throw std::runtime_error("boom happened");
                 }});
    auto r = Fetch(Front().https, {"GET", "/api/test/boom"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"status":1,"msg":"操作失败"})");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    // The log is read right after the reply, so the warning has to be written by then. It holds
    // the request's path and the exception's what().
    EXPECT_NE(Front().Logs().find("warning: /api/test/boom boom happened"), std::string::npos) << Front().Logs();
    // The server goes on.
    EXPECT_EQ(Fetch(Front().https, {"GET", "/"}).status, 200);
}

TEST(Front, PageByUserAgent) {
    // Both agents contain "Linux", so that word cannot be what picks the page.
    const std::pair<const char*, const char*> kCases[] = {
        {"Mozilla/5.0 (Linux; Android 13)", "<p>mobile</p>"},
        {"Mozilla/5.0 (X11; Linux x86_64)", "<p>desktop</p>"},
    };
    for (const auto& [ua, want] : kCases) {
        auto r = Fetch(Front().https, {"GET", "/", {{"User-Agent", ua}}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, want);
        EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    }
}

TEST(Front, PlainHttpOnTheTlsPortIsNotServed) {
    // The false turns TLS off on the client's side. The server must not answer in plain text, so
    // the fetch ends in an exception, at the latest through its 3 second timeout.
    EXPECT_ANY_THROW(Fetch(Front().https, {"GET", "/"}, false, std::chrono::seconds(3)));
}

TEST(Redirect, OnlyGetRootRedirectsReadingTheListenPortAnew) {
    // Rewrites the config file with a chosen listen port and the real http port. The front is not
    // restarted between the calls, so each new port shows that the file is read again.
    auto conf = [](int listen) {
        testsupport::WriteFile(Front().Path("/etc/nvserver.conf"),
                               "{\"listen-port\":" + std::to_string(listen) + ",\"http-port\":" +
                                   std::to_string(Front().http) + "}");
    };
    conf(8443);
    auto r = Fetch(Front().http, {"GET", "/", {{"Host", "school.local:80"}}}, false);
    EXPECT_EQ(r.status, 301);
    // The port in the Host header belongs to the plain listener; it is dropped and the configured
    // TLS port takes its place.
    EXPECT_EQ(r.Header("location"), "https://school.local:8443");
    conf(443);
    r = Fetch(Front().http, {"GET", "/?a=b", {{"Host", "school.local:80"}}}, false);
    EXPECT_EQ(r.status, 301);
    // 443 is the default port of https and is left out of the address. The query "?a=b" does not
    // stop the redirect but is not carried over.
    EXPECT_EQ(r.Header("location"), "https://school.local");
    // Puts the front's real port back, as the file is shared with every test that uses this front.
    conf(Front().https);

    // One call differs from GET / in its path, the others in their method. OPTIONS gets no CORS
    // answer here, unlike on the HTTPS front.
    for (const HttpCall& call : {HttpCall{"GET", "/index.html"}, HttpCall{"POST", "/", {}, "x"},
                                 HttpCall{"OPTIONS", "/"}}) {
        r = Fetch(Front().http, call, false);
        EXPECT_EQ(r.status, 404) << call.method << " " << call.target;
        EXPECT_EQ(r.body, "404 page not found");
        EXPECT_EQ(r.Header("location"), "");
    }
}

TEST(Limits, BodyTooLargeIsRefused) {
    RegisterApi({"post", "/test/echo", "", [](Context& c) { c.String(200, std::to_string(c.Body().size())); }});
    EXPECT_EQ(Fetch(Front().https, {"POST", "/api/test/echo", {}, std::string(1 << 20, 'x')}).body, "1048576");
    // The call has no body, only an announced length one byte over the maximum, so the 413 has to
    // come from the header alone.
    auto r = Fetch(Front().https, {"POST", "/api/test/echo", {{"Content-Length", std::to_string(kMaxBodySize + 1)}}});
    EXPECT_EQ(r.status, 413);
}

// A raw client that sends a request's header, then its body byte by byte with pauses.
class DribbleClient {
public:
    // From `from` (host order), a loopback address.
    explicit DribbleClient(int port, std::uint32_t from = INADDR_LOOPBACK) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        // The source port stays 0, so the kernel picks a free one and only the address is fixed.
        // Linux accepts any 127.x.x.x address here, which lets one machine appear as several
        // clients.
        source.sin_addr.s_addr = htonl(from);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) throw std::runtime_error("bind");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        // A server that neither answers nor closes makes recv fail after 60 seconds, so a read
        // ends and the test fails instead of hanging.
        timeval tv{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~DribbleClient() { ::close(fd_); }
    // The server may close while a test is still sending. MSG_NOSIGNAL keeps that from killing the
    // process with SIGPIPE, and the result is dropped because the tests judge by the reply.
    void Send(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // What the server sends until it closes the connection.
    std::string ReadAll() { return ReadUntil(""); }
    // What the server sends until it has sent `end` (or closes; "" waits for the close).
    std::string ReadUntil(const std::string& end) {
        std::string out;
        char buf[4096];
        // `end` is searched for in all that has come so far, so it is found even when split over
        // two reads. Bytes that arrive after it in the same read are kept in the result. A close,
        // an error or the receive timeout ends the loop too.
        for (ssize_t n; (end.empty() || !out.contains(end)) && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    int fd_;
};

// A body must come at the minimum rate once its grace has passed: one that does is
// read whole however long it takes in all; one that trickles is cut without an answer.
TEST(Limits, BodyIsReadWhileItKeepsItsRateAndCutWhenItTrickles) {
    using namespace std::chrono_literals;
    auto engine = std::make_shared<Engine>();
    engine->Handle("POST", "/echo", {[](Context& c) { c.String(200, "got " + std::to_string(c.Body().size())); }});
    // Port 0 lets the kernel choose a free port, which Port() then reports.
    auto listener = Listen(engine, "127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().msg;
    const int port = (*listener)->Port();
    const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Frames data as an HTTP chunk with its size in hex: "b" becomes "1\r\nb\r\n".
    const auto chunk = [](const std::string& data) {
        std::ostringstream out;
        out << std::hex << data.size() << "\r\n" << data << "\r\n";
        return out.str();
    };

    // Runs beside the steady client below, so that the two grace periods overlap instead of adding
    // up.
    auto trickled = std::async(std::launch::async, [&] {
        DribbleClient client(port);
        client.Send(chunked);
        const auto start = std::chrono::steady_clock::now();
        // The reading has a thread of its own, so the server's close is noticed while chunks are
        // still being sent. The wait below doubles as the pause between them: about one body byte
        // a second, for at most 60 seconds.
        auto reply = std::async(std::launch::async, [&] { return client.ReadAll(); });
        while (reply.wait_for(1s) == std::future_status::timeout && std::chrono::steady_clock::now() - start < 60s)
            client.Send(chunk("b"));
        // Braces evaluate from left to right, so the time is taken after the reply has ended and
        // covers everything up to the close.
        return std::pair{reply.get(), std::chrono::steady_clock::now() - start};
    });

    // Five times the rate, so that a loaded machine's late sleeps still keep it.
    DribbleClient client(port);
    client.Send(chunked);
    // Half a second's worth of the minimum rate goes out every 100 ms: 10 pieces a second of half
    // the rate each make five times the rate.
    const std::string piece(kMinBodyRate / 2, 'p');
    std::size_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    // The sending lasts two seconds beyond the grace, so the body is still arriving when the rate
    // begins to count.
    while (std::chrono::steady_clock::now() - start < kBodyGrace + 2s) {
        client.Send(chunk(piece));
        sent += piece.size();
        std::this_thread::sleep_for(100ms);
    }
    // The zero-size chunk ends the body; without it the server would go on waiting for more.
    client.Send("0\r\n\r\n");
    const std::string reply = client.ReadAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    // The size the handler saw must equal all that was sent, so no piece was lost on the way.
    EXPECT_TRUE(reply.ends_with("got " + std::to_string(sent))) << reply;

    const auto [trickledReply, took] = trickled.get();
    EXPECT_EQ(trickledReply, "");
    // The 15 seconds are slack for noticing the slow rate and for a loaded machine.
    EXPECT_LT(took, kBodyGrace + 15s);
    (*listener)->Close();
}

// A plain listener on 127.0.0.1 for one test's own engine.
class TestListener {
public:
    explicit TestListener(std::shared_ptr<Engine> engine) {
        auto l = Listen(std::move(engine), "127.0.0.1", 0);
        if (!l) throw std::runtime_error(l.error().msg);
        listener_ = *l;
    }
    // Closing here ends the listener on every way out of a test, a failed ASSERT included.
    ~TestListener() { listener_->Close(); }
    int Port() const { return listener_->Port(); }

private:
    std::shared_ptr<Listener> listener_;
};

// Answers the number of body bytes. BodyView gives them for a body held in memory as well as for a
// spooled one, so all kinds of routes can use it.
void answerSize(Context& c) { c.String(200, std::to_string(c.BodyView().size())); }

TEST(Limits, RouteLimitIsCheckedOnceTheHeaderIsRead) {
    auto engine = std::make_shared<Engine>();
    engine->Handle("POST", "/small", {answerSize}, {.Limit = 16, .SpoolDir = ""});
    engine->Handle("POST", "/default", {answerSize});
    TestListener server(engine);

    struct Case {
        const char* path;
        std::size_t bytes;
        int status;
    };
    // The limit is inclusive: 16 bytes pass and 17 do not. The 2 MiB case shows that a route
    // without options is not held to the small limit of its neighbour.
    const Case kCases[] = {{"/small", 16, 200}, {"/small", 17, 413}, {"/small", 0, 200}, {"/default", 2 << 20, 200}};
    for (const auto& c : kCases) {
        auto r = Fetch(server.Port(), {"POST", c.path, {}, std::string(c.bytes, 'x')}, false);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.bytes;
        if (c.status == 200) {
            EXPECT_EQ(r.body, std::to_string(c.bytes));
        }
    }

    // An announced length over the limit is answered before any of the body is sent.
    DribbleClient early(server.Port());
    early.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
    // The client sends nothing more and still reads a 413; a server that waited for the 1000 bytes
    // would leave it without one.
    EXPECT_EQ(early.ReadAll().rfind("HTTP/1.1 413", 0), 0u);

    // A chunked body, whose length is not announced, is refused once it passes the limit.
    const std::string chunked =
        "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are in hex, so "10" announces 16 bytes, exactly the limit.
    const std::string sixteen = "10\r\n" + std::string(16, 'y') + "\r\n";
    DribbleClient within(server.Port());
    within.Send(chunked + sixteen + "0\r\n\r\n");
    EXPECT_TRUE(within.ReadAll().ends_with("\r\n\r\n16"));
    DribbleClient over(server.Port());
    // The second chunk adds one byte, 17 in all. Each chunk alone is within the limit, so the
    // running total has to be what is checked.
    over.Send(chunked + sixteen + "1\r\nz\r\n0\r\n\r\n");
    EXPECT_EQ(over.ReadAll().rfind("HTTP/1.1 413", 0), 0u);
}

// Whether this process has a file open in `dir`: spool files have no name, so only
// their descriptors show them.
bool FileOpenIn(const std::string& dir) {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed by another thread between the listing and this call; the
        // error code lets it be skipped instead of throwing.
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        // The link of an unnamed file still begins with its folder's path. The added "/" keeps a
        // folder such as /tmp/a from matching files in /tmp/ab.
        if (!ec && target.string().starts_with(dir + "/")) return true;
    }
    return false;
}

// A request with a body that its group's admission check refuses on the header never
// has its body kept: the refusal goes out at once, the body is read and dropped, and
// the connection serves the next request. An admitted body is spooled.
TEST(Limits, BodyRefusedOnItsHeaderIsDroppedNotKept) {
    using namespace std::chrono_literals;
    testsupport::TempDir spool;
    auto engine = std::make_shared<Engine>();
    RouterGroup api = engine->Group("/api");
    // Returning without Abort admits the request; Abort makes the answer written here the final
    // one.
    api.SetAdmission([](Context& c) {
        if (c.GetHeader("token") == "good") return;
        c.String(200, "no login");
        c.Abort();
    });
    std::atomic<int> handled{0};
    api.Handle("POST", "/upload", {[&handled](Context& c) {
                   ++handled;
                   answerSize(c);
               }},
               {.Limit = 1 << 20, .SpoolDir = spool.Path()});
    TestListener server(engine);
    const std::string half(500, 'x');
    auto upload = [](const std::string& token, std::size_t size, bool close) {
        return "POST /api/upload HTTP/1.1\r\nHost: x\r\ntoken: " + token + (close ? "\r\nConnection: close" : "") +
               "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    };

    {
        DribbleClient client(server.Port());
        // Half of the announced 1000 bytes is held back, so the server has to keep the spool file
        // open while it waits and the check below can see it.
        client.Send(upload("good", 2 * half.size(), true) + half);
        EXPECT_TRUE(testsupport::WaitUntil([&] { return FileOpenIn(spool.Path()); }, 10s));
        client.Send(half);
        const std::string reply = client.ReadAll();
        EXPECT_TRUE(reply.ends_with("\r\n\r\n1000")) << reply;
    }
    // The upload is still counted once, although its body came in two parts.
    EXPECT_EQ(handled.load(), 1);

    DribbleClient client(server.Port());
    // No "Connection: close" here: the same connection must carry another request after the
    // refusal.
    client.Send(upload("bad", 2 * half.size(), false) + half);
    // The refusal comes with half the body still to come; a body taken in would have its
    // file by then, as one is made before its first byte is read.
    std::string replies = client.ReadUntil("\r\n\r\nno login");
    EXPECT_FALSE(FileOpenIn(spool.Path()));
    // The rest of the refused body is followed at once by a new request. The server must drop
    // exactly the 500 bytes still due: one too few or too many and the next request line would be
    // misread.
    client.Send(half + upload("good", 3, true) + "abc");
    replies += client.ReadAll();
    const auto refusal = replies.find("\r\n\r\nno login");
    EXPECT_NE(refusal, std::string::npos) << replies;
    EXPECT_TRUE(replies.ends_with("\r\n\r\n3")) << replies;
    // One run for each admitted upload; the refused one never reached the handler.
    EXPECT_EQ(handled.load(), 2);
    EXPECT_FALSE(FileOpenIn(spool.Path()));
}

// Bodies in memory share one bound: while a handler holds a body of more than half
// of it, another such body waits for room and then gets 503; once the handler has
// returned, the room is there again.
TEST(Limits, BodiesInMemoryShareOneBound) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    auto engine = std::make_shared<Engine>();
    engine->Handle("POST", "/hold", {[&](Context& c) {
                       holding = true;
                       released.wait();
                       answerSize(c);
                   }});
    engine->Handle("POST", "/size", {answerSize});
    TestListener server(engine);
    // Two such bodies cannot fit together: with a bound of 100, each would take 51.
    const std::string body(kMaxBodyMemory / 2 + 1, 'm');
    const auto request = [&](const char* path) {
        return std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n";
    };

    DribbleClient holder(server.Port());
    holder.Send(request("/hold") + body);
    // The handler runs once its body is in, so from here on the memory is taken until `release` is
    // set.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return holding.load(); }, std::chrono::seconds(20)));
    DribbleClient refused(server.Port());
    // Only the header is sent: the announced length is enough to be refused for lack of room.
    refused.Send(request("/size"));
    const std::string answer = refused.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;

    release.set_value();
    // Reading the holder's answer to its end comes first, so that the next body is sent after the
    // handler has returned.
    EXPECT_TRUE(holder.ReadAll().ends_with("\r\n\r\n" + std::to_string(body.size())));
    DribbleClient later(server.Port());
    later.Send(request("/size") + body);
    EXPECT_TRUE(later.ReadAll().ends_with("\r\n\r\n" + std::to_string(body.size())));
}

TEST(Limits, SpooledBodyGoesToAFileWithoutAName) {
    testsupport::TempDir dir;
    auto entries = [&] {
        return std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator{});
    };
    auto engine = std::make_shared<Engine>();
    engine->Handle("POST", "/spool", {[&](Context& c) {
                       // While the handler runs, the folder shows nothing and memory holds no copy.
                       c.String(200, std::to_string(entries()) + " " + std::to_string(c.Body().size()) + " " +
                                         std::string(c.BodyView()));
                   }},
                   {.Limit = 4 << 20, .SpoolDir = dir.Path()});
    // The spool folder does not exist, so no file can be made; such a request must fail with 500
    // and not fall back to memory.
    engine->Handle("POST", "/nowhere", {answerSize}, {.Limit = kMaxBodySize, .SpoolDir = dir.Path() + "/missing"});
    TestListener server(engine);

    std::string big(3 << 20, '\0');
    // The bytes run 0, 138, 25 and so on, repeating every 251. As 251 is prime, the pattern does
    // not line up with power-of-two buffers, and a lost or swapped block changes the content.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
    for (const std::string& body : {std::string("payload"), std::string(), big}) {
        auto r = Fetch(server.Port(), {"POST", "/spool", {}, body}, false);
        EXPECT_EQ(r.status, 200);
        // The first 0 is the number of folder entries, the second the size of the copy in memory.
        // EXPECT_TRUE is used so that a mismatch does not print 3 MiB of bytes.
        EXPECT_TRUE(r.body == "0 0 " + body) << body.size();
    }
    const HttpCall tooLong{"POST", "/spool", {{"Content-Length", std::to_string((4 << 20) + 1)}}};
    EXPECT_EQ(Fetch(server.Port(), tooLong, false).status, 413);
    EXPECT_EQ(Fetch(server.Port(), {"POST", "/nowhere", {}, "x"}, false).status, 500);
    EXPECT_EQ(entries(), 0);
}

// A route class holds a bounded number of requests, running and queued: past it a
// request of the class is answered 503 at once, while the other classes are served.
// Once let go, those that ran are answered by the class's own threads, and those that
// waited in the queue past kMaxQueueWait get 503 without running.
TEST(RouteClasses, AFullClassAnswers503ForItselfAlone) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;  // two sockets a request, in this one process
    ::setrlimit(RLIMIT_NOFILE, &files);
    // Client and server ends take two descriptors per held request; the factor 3 leaves room for
    // everything else the process has open.
    ASSERT_GT(files.rlim_cur, static_cast<rlim_t>(3 * kStorageHeld));

    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    auto engine = std::make_shared<Engine>();
    engine->Handle("GET", "/wait", {[&](Context& c) {
                       ++waiting;
                       released.wait();
                       c.String(200, "waited");
                   }},
                   {}, {}, RouteClass::Storage);
    const HandlerFunc quick = [](Context& c) { c.String(200, "quick"); };
    engine->Handle("GET", "/inline", {quick}, {}, {}, RouteClass::Inline);
    engine->Handle("GET", "/job", {quick}, {}, {}, RouteClass::LongJob);
    engine->Handle("GET", "/hash", {quick}, {}, {}, RouteClass::Hashing);
    TestListener server(engine);
    const auto request = [](const std::string& path) {
        return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    };
    // Held by pointer because the client closes its socket on destruction: a copy made as the
    // vector grows would close a descriptor still in use.
    std::vector<std::unique_ptr<DribbleClient>> clients;
    for (int i = 0; i < kStorageHeld; ++i) {
        clients.push_back(std::make_unique<DribbleClient>(server.Port()));
        clients.back()->Send(request("/wait"));
    }
    // Held counts running and queued requests together, so this waits until the class is exactly
    // full.
    ASSERT_TRUE(testsupport::WaitUntil([] { return internal::Held(RouteClass::Storage) == kStorageHeld; },
                                       std::chrono::seconds(120)))
        << internal::Held(RouteClass::Storage);
    const auto allQueued = std::chrono::steady_clock::now();
    // Only as many handlers as there are storage threads have started; the remaining requests are
    // in the queue.
    EXPECT_EQ(waiting.load(), kStorageThreads);

    DribbleClient late(server.Port());
    late.Send(request("/wait"));
    // This returns while `release` is still unset, so the refusal does not depend on any held
    // request finishing.
    const std::string refused = late.ReadAll();
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    for (const char* path : {"/inline", "/job", "/hash"}) {
        DribbleClient other(server.Port());
        other.Send(request(path));
        EXPECT_TRUE(other.ReadAll().ends_with("quick")) << path;
    }
    EXPECT_EQ(ThreadsNamed(internal::kStorageThreadName).size(), static_cast<std::size_t>(kStorageThreads));

    // Every queued request was queued before `allQueued`: past this, each has waited too long.
    std::this_thread::sleep_until(allQueued + kMaxQueueWait + std::chrono::milliseconds(100));
    release.set_value();
    int ran = 0, tooLate = 0;
    for (auto& client : clients) {
        const std::string reply = client->ReadAll();
        // Each comparison adds 0 or 1, so the two sums sort the replies into served and refused; a
        // reply of any other kind would leave a total short.
        ran += reply.ends_with("waited");
        tooLate += reply.rfind("HTTP/1.1 503", 0) == 0;
    }
    EXPECT_EQ(ran, kStorageThreads);
    EXPECT_EQ(tooLate, kStorageHeld - kStorageThreads);
    // With all replies read, the class must have room again and serve a new request.
    DribbleClient again(server.Port());
    again.Send(request("/wait"));
    EXPECT_TRUE(again.ReadAll().ends_with("waited"));
}

// One client address holds at most its share of the hashing threads: past it, its
// requests are answered 503 at once, while another address is served. 127.0.0.1
// counts only in the class's bound.
TEST(RouteClasses, OneAddressHoldsOnlyItsShareOfHashing) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    auto engine = std::make_shared<Engine>();
    engine->Handle("GET", "/hash", {[released](Context& c) {
                       if (c.Req().RemoteAddr.starts_with("127.0.0.2:")) released.wait();
                       c.String(200, "hashed");
                   }},
                   {}, {}, RouteClass::Hashing);
    TestListener server(engine);
    const std::string request = "GET /hash HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const int share = internal::Share(RouteClass::Hashing);
    // The share has to be at least 1 and below the number of threads, which a single thread cannot
    // satisfy.
    if (internal::Threads(RouteClass::Hashing) < 2) GTEST_SKIP() << "one core: one address holds the only thread";
    ASSERT_GE(share, 1);
    ASSERT_LT(share, internal::Threads(RouteClass::Hashing));
    std::vector<std::unique_ptr<DribbleClient>> flood;
    for (int i = 0; i < share; ++i) {
        flood.push_back(std::make_unique<DribbleClient>(server.Port(), INADDR_LOOPBACK + 1));
        flood.back()->Send(request);
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return internal::Held(RouteClass::Hashing) == share; },
                                       std::chrono::seconds(20)));

    // One request more from the same address. Threads are still free, as the share is below their
    // number, so a 503 can only come from the bound per address.
    DribbleClient past(server.Port(), INADDR_LOOPBACK + 1);
    past.Send(request);
    const std::string refused = past.ReadAll();
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    for (std::uint32_t from : {INADDR_LOOPBACK + 2, INADDR_LOOPBACK}) {
        DribbleClient other(server.Port(), from);
        other.Send(request);
        EXPECT_TRUE(other.ReadAll().ends_with("hashed")) << from;
    }

    release.set_value();
    // The requests within the share were only delayed: once released, each gets its normal answer.
    for (auto& client : flood) EXPECT_TRUE(client->ReadAll().ends_with("hashed"));
}

}  // namespace
}  // namespace nv::common::websrv
