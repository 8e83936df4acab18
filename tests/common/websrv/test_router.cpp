// Routing, and the helpers of the front that need no socket.
#include "common/websrv/fileserver.hpp"
#include "common/websrv/router.hpp"
#include "common/websrv/websrv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace nv::common::websrv {
namespace {

// Runs one request through the engine and hands back its context, so that a test can read the
// reply. Path and Target are the same here because no request has a query.
Context serve(const Engine& e, const std::string& method, const std::string& path) {
    Request req;
    req.Method = method;
    req.Path = path;
    req.Target = path;
    Context c(std::move(req));
    e.Serve(c);
    return c;
}

// The reply names the route that ran and both parameters, so one comparison checks the match and
// its captures. A parameter the route lacks reads as empty: "/a" gives "a||", "/user/7" gives
// "user|7|".
HandlerFunc answer(std::string text) {
    return [text = std::move(text)](Context& c) { c.String(200, text + "|" + c.Param("id") + "|" + c.Param("rest")); };
}

TEST(Router, MatchesMethodPathAndParameters) {
    // "/user/:id" is added before "/user/list", so the fixed path cannot win merely by having come
    // first.
    Engine e;
    e.Handle("GET", "/a", {answer("a")});
    e.Handle("POST", "/a", {answer("post a")});
    e.Handle("GET", "/user/:id", {answer("user")});
    e.Handle("GET", "/user/:id/detail", {answer("detail")});
    e.Handle("GET", "/user/list", {answer("list")});
    e.Handle("GET", "/files/*rest", {answer("files")});
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    };
    // The wildcard keeps its leading slash: "/files/x/y.txt" gives "/x/y.txt", "/files/" gives "/"
    // and "/files" gives nothing. It starts at a segment border, so "/filesx" misses. A named
    // parameter must not be empty, so "/user/" misses too, and a trailing slash makes "/a/" a
    // different path from "/a".
    const Case kCases[] = {
        {"GET", "/a", 200, "a||"},
        {"POST", "/a", 200, "post a||"},
        {"PUT", "/a", 404, "404 page not found"},
        {"GET", "/a/", 404, "404 page not found"},
        {"GET", "/user/7", 200, "user|7|"},
        {"GET", "/user/7/detail", 200, "detail|7|"},
        {"GET", "/user/list", 200, "list||"},  // a fixed path wins over a parameter
        {"GET", "/user/", 404, "404 page not found"},
        {"GET", "/user/7/other", 404, "404 page not found"},
        {"GET", "/files", 200, "files||"},
        {"GET", "/files/", 200, "files||/"},
        {"GET", "/files/x/y.txt", 200, "files||/x/y.txt"},
        {"GET", "/filesx", 404, "404 page not found"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto ctx = serve(e, c.method, c.path);
        EXPECT_EQ(ctx.Rep().Status, c.status);
        EXPECT_EQ(ctx.Rep().Body, c.body);
    }
}

TEST(Router, MiddlewareRunsWithAndWithoutRouteAndGroupChainFirst) {
    Engine e;
    // The handlers record themselves here by reference, so the vector shows both who ran and in
    // what order.
    std::vector<std::string> order;
    e.Use([&](Context&) { order.push_back("mw"); });
    auto g = e.Group("/api");
    g.Handle("GET", "/x", {[&](Context& c) {
        order.push_back("route " + c.FullPath());
        c.Status(200);
    }});
    serve(e, "GET", "/api/x");
    EXPECT_EQ(order, (std::vector<std::string>{"mw", "route /api/x"}));

    // A chain set after the route was added still runs before it, and may stop it.
    order.clear();
    // The group's chain is looked up when a request is served, not copied into the route when it
    // is added. Abort keeps the route's own handler from running, so no "route" entry follows
    // "guard".
    g.SetChain({[&](Context& c) {
        order.push_back("guard");
        c.String(200, "stopped");
        c.Abort();
    }});
    auto c = serve(e, "GET", "/api/x");
    EXPECT_EQ(order, (std::vector<std::string>{"mw", "guard"}));
    EXPECT_EQ(c.Rep().Body, "stopped");

    order.clear();
    // Middleware still runs when no route matches, before the 404 goes out.
    EXPECT_EQ(serve(e, "GET", "/nowhere").Rep().Status, 404);
    EXPECT_EQ(order, (std::vector<std::string>{"mw"}));
}

// On the header: a request without a route is answered as Serve answers it; a route
// of a group with an admission check runs that check, then its own header checks.
TEST(Router, AdmitAnswersWithoutARouteAndRunsTheHeaderChecks) {
    Engine e;
    // This header is the trace that shows middleware ran during Admit.
    e.Use([](Context& c) { c.SetHeader("X-Mw", "1"); });
    RouterGroup api = e.Group("/api");
    // The admission check has to run before the header checks, because onlyBoss reads the "who"
    // that it stores.
    api.SetAdmission([](Context& c) { c.Set("who", std::string(c.GetHeader("token"))); });
    const HandlerFunc onlyBoss = [](Context& c) {
        if (c.GetString("who") == "boss") return;
        c.String(200, "not allowed");
        c.Abort();
    };
    // onlyBoss is given twice: in the handler chain, for when the request is served, and as the
    // last argument, the header checks that Admit runs.
    api.Handle("POST", "/guarded", {onlyBoss, answer("guarded")}, {}, {onlyBoss});
    api.Handle("POST", "/open", {answer("open")});
    e.Handle("POST", "/outside", {answer("outside")});
    struct Case {
        const char* path;
        const char* token;
        bool admitted;
        const char* body;
    };
    // An admitted request still has an empty body: Admit ran the checks but not the route's
    // handlers, or "guarded" would be there. "/api/open" admits the clerk because it has no header
    // check of its own, and "/outside" is not in the group at all.
    const Case kCases[] = {{"/nowhere", "boss", false, "404 page not found"},
                           {"/api/guarded", "clerk", false, "not allowed"},
                           {"/api/guarded", "boss", true, ""},
                           {"/api/open", "clerk", true, ""},
                           {"/outside", "clerk", true, ""}};
    for (const auto& k : kCases) {
        Request req;
        req.Method = "POST";
        req.Path = k.path;
        req.Header.emplace("token", k.token);
        Context c(std::move(req));
        EXPECT_EQ(e.Admit(c), k.admitted) << k.path << " " << k.token;
        EXPECT_EQ(c.Rep().Body, k.body) << k.path << " " << k.token;
        // A count of one means that a refused request has been through the middleware and carries
        // its header.
        if (!k.admitted) EXPECT_EQ(c.Rep().Header.count("X-Mw"), 1u) << k.path;
        // BodyFor finds the route from method and path alone; the token plays no part in it.
        EXPECT_EQ(e.BodyFor("POST", k.path).Routed, std::string(k.path) != "/nowhere") << k.path;
    }
}

TEST(Router, RoutesAddedWhileServingAreSeen) {
    Engine e;
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    // Written by the reader thread alone and read here only after join, so it needs no lock.
    std::vector<int> statuses;  // of "/r0", the first route added
    std::thread reader([&] {
        while (!stop) {
            statuses.push_back(serve(e, "GET", "/r0").Rep().Status);
            ++served;
        }
    });
    while (served == 0) std::this_thread::yield();
    // The reader has already served at least one request, so the first status is from before "/r0"
    // existed. From here Handle changes the routes while Serve reads them on the other thread.
    for (int i = 0; i < 200; ++i) e.Handle("GET", "/r" + std::to_string(i), {answer("r")});
    // At most one request was under way when this count was taken, so waiting for ten more makes
    // sure the last ones began after all routes were in.
    const int after = served;
    while (served < after + 10) std::this_thread::yield();
    stop = true;
    reader.join();
    // 404 until the route is in, 200 from then on.
    EXPECT_EQ(statuses.front(), 404);
    EXPECT_EQ(statuses.back(), 200);
    // Sorted downwards means a run of 404 followed by a run of 200. A single 404 after a 200, a
    // route lost for a moment during a later Handle, would fail here.
    EXPECT_TRUE(std::is_sorted(statuses.begin(), statuses.end(), std::greater<>()));
    for (int i : {0, 99, 199}) EXPECT_EQ(serve(e, "GET", "/r" + std::to_string(i)).Rep().Status, 200);
}

TEST(Front, PageTemplateByUserAgent) {
    // The match is on device words in the agent text; an unknown or empty agent gets index.html.
    const std::pair<const char*, const char*> kCases[] = {
        {"Mozilla/5.0 (Linux; Android 13; Pixel 7)", "index1.html"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "index1.html"},
        {"Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X)", "index1.html"},
        {"Mozilla/5.0 (iPod touch)", "index1.html"},
        {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", "index.html"},
        {"mozilla (android)", "index.html"},  // letter case as written
        {"", "index.html"},
    };
    for (const auto& [ua, want] : kCases) EXPECT_EQ(PageTemplate(ua), want) << ua;
}

TEST(Front, RedirectLocation) {
    struct Case {
        const char* host;
        int port;
        const char* want;
    };
    // The port in the host is that of the plain request, so it is dropped, and the HTTPS port is
    // added only when it is not 443. Colons inside an IPv6 address are not port separators:
    // "[fe80::1]" with 8443 keeps its whole address.
    const Case kCases[] = {
        {"school.local:80", 443, "https://school.local"},
        {"school.local:80", 8443, "https://school.local:8443"},
        {"school.local", 443, "https://school.local"},
        {"10.0.0.5:8080", 443, "https://10.0.0.5"},
        {"[::1]:80", 443, "https://[::1]"},
        {"[fe80::1]", 8443, "https://[fe80::1]:8443"},
    };
    for (const auto& c : kCases) EXPECT_EQ(RedirectLocation(c.host, c.port), c.want) << c.host << " " << c.port;
}

TEST(Files, JoinBelowRefusesWhatLeavesTheFolder) {
    struct Case {
        const char* rel;
        std::optional<std::string> want;
    };
    // A ".." segment is refused even where the path would stay inside, as in "/a/..", and so is a
    // backslash anywhere. Empty and "." segments vanish, so "/./a//b" becomes "/r/a/b". Dots
    // within a longer name, as in "..a", are ordinary characters.
    const Case kCases[] = {
        {"/a/b.css", "/r/a/b.css"},
        {"/", "/r"},
        {"", "/r"},
        {"/./a//b", "/r/a/b"},
        {"/../etc/passwd", std::nullopt},
        {"/a/../../x", std::nullopt},
        {"/a/..", std::nullopt},
        {"/..\\x", std::nullopt},
        {"/a\\b", std::nullopt},
        {"/..a/b..", "/r/..a/b.."},
    };
    for (const auto& c : kCases) EXPECT_EQ(JoinBelow("/r", c.rel), c.want) << c.rel;
    // Kept out of the table because its const char* would end at the NUL; the explicit length of 4
    // passes the byte through.
    EXPECT_EQ(JoinBelow("/r", std::string("/a\0b", 4)), std::nullopt);
}

TEST(Files, AttachmentDispositionIsSafe) {
    // Line breaks are removed so that a name cannot begin a header line of its own, and quotes are
    // escaped. In the plain form each byte outside ASCII becomes an underscore: two characters of
    // three UTF-8 bytes give six. The real name then follows percent-encoded in filename*.
    const std::pair<std::string, std::string> kCases[] = {
        {"report.xlsx", "attachment; filename=\"report.xlsx\""},
        {"a\r\nSet-Cookie: x=1.txt", "attachment; filename=\"aSet-Cookie: x=1.txt\""},
        {"say \"hi\".txt", "attachment; filename=\"say \\\"hi\\\".txt\""},
        {"日志.xlsx", "attachment; filename=\"______.xlsx\"; filename*=UTF-8''%E6%97%A5%E5%BF%97.xlsx"},
    };
    for (const auto& [name, want] : kCases) EXPECT_EQ(AttachmentDisposition(name), want) << name;
}

}  // namespace
}  // namespace nv::common::websrv
