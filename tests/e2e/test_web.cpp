// The built server's three listeners, driven as browsers and devices use them.
#include "nvserver.hpp"
#include "servers.hpp"
#include "webclient.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;

// Runs one server and one Mosquitto broker for the whole suite and sends single requests to the
// server's HTTP, listen and firmware ports. Setup writes small files with telling contents, so a
// reply body shows which file was served. The tests share that server and its configuration file,
// so a test that rewrites the file has to put it back. The last test needs a server whose
// configuration is broken from the start and therefore builds its own on the same broker and
// database.
class Web : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mq_ = std::make_unique<Mosquitto>();
        // The broker comes first because the server is given its port; teardown goes the other
        // way, so the server never outlives its broker.
        srv_ = std::make_unique<NvServer>(SharedFerretDb().Port(), mq_->Port());
        const std::string web = srv_->Root() + "/usr/local/norvale/web";
        WriteFile(web + "/index.html", "<p>desktop</p>");
        WriteFile(web + "/index1.html", "<p>mobile</p>");
        // This file sits one level above the static folder, and the one in /home/nvserver one
        // level above the firmware folder. A request that climbs out by one step would therefore
        // find something to return.
        WriteFile(web + "/secret.txt", "web secret");
        WriteFile(web + "/static/app.js", "console.log('app');");
        WriteFile(srv_->Root() + "/home/nvserver/firmware/fw.bin", "firmware");
        WriteFile(srv_->Root() + "/home/nvserver/secret.txt", "home secret");
        srv_->Start();
        ASSERT_TRUE(WaitForPort(srv_->Ports().listen, 20000)) << ReadFile(srv_->LogFile());
        ASSERT_TRUE(WaitForPort(srv_->Ports().firmware, 5000));
    }
    static void TearDownTestSuite() {
        srv_.reset();
        mq_.reset();
    }
    static const NvServerPorts& ports() { return srv_->Ports(); }

    static std::unique_ptr<Mosquitto> mq_;
    static std::unique_ptr<NvServer> srv_;
};
std::unique_ptr<Mosquitto> Web::mq_;
std::unique_ptr<NvServer> Web::srv_;

TEST_F(Web, RedirectFollowsTheListenPortInTheFile) {
    const HttpCall root{"GET", "/", {{"Host", "school.local:80"}}};
    // The file changes while the server runs, and no restart follows, so the redirect has to pick
    // up the new port by itself. The port in the Host header is dropped: school.local:80 becomes
    // school.local:8443, and 443 is left out as the https default.
    srv_->WriteConfig(R"("listen-port":8443)");
    auto r = Fetch(ports().http, root, false);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("location"), "https://school.local:8443");
    srv_->WriteConfig(R"("listen-port":443)");
    EXPECT_EQ(Fetch(ports().http, root, false).Header("location"), "https://school.local");
    srv_->WriteConfig();
    // Only GET on / redirects; another path or another method gets a 404.
    for (const HttpCall& call : {HttpCall{"GET", "/login"}, HttpCall{"POST", "/", {}, "{}"}}) {
        r = Fetch(ports().http, call, false);
        EXPECT_EQ(r.status, 404) << call.method << " " << call.target;
        EXPECT_EQ(r.body, "404 page not found");
    }
}

TEST_F(Web, PreflightOnAnyPath) {
    for (const char* path : {"/api/broadcast/start", "/no/such/path"}) {
        auto r = Fetch(ports().listen, {"OPTIONS", path});
        EXPECT_EQ(r.status, 204) << path;
        EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.Header("access-control-allow-credentials"), "true");
        EXPECT_EQ(r.Header("access-control-allow-headers"), "Origin, Content-Type, Accept, token");
        EXPECT_EQ(r.Header("access-control-allow-methods"), "POST, GET, PUT");
    }
    // The same unknown path still gives 404 to a GET, so the 204 above belongs to the OPTIONS
    // method and not to the path.
    EXPECT_EQ(Fetch(ports().listen, {"GET", "/no/such/path"}).body, "404 page not found");
}

TEST_F(Web, PageAndStaticFiles) {
    EXPECT_EQ(Fetch(ports().listen, {"GET", "/", {{"User-Agent", "Mozilla/5.0 (Linux; Android 13)"}}}).body,
              "<p>mobile</p>");
    EXPECT_EQ(Fetch(ports().listen, {"GET", "/", {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0)"}}}).body,
              "<p>desktop</p>");

    auto full = Fetch(ports().listen, {"GET", "/static/app.js"});
    EXPECT_EQ(full.body, "console.log('app');");
    // Both ends of a byte range are inclusive, so 0-6 is seven bytes: "console".
    auto part = Fetch(ports().listen, {"GET", "/static/app.js", {{"Range", "bytes=0-6"}}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "console");
    // Sends back the date from the first reply, which holds as long as the file is not rewritten
    // in between.
    auto cached = Fetch(ports().listen, {"GET", "/static/app.js", {{"If-Modified-Since", full.Header("last-modified")}}});
    EXPECT_EQ(cached.status, 304);
    EXPECT_EQ(cached.body, "");
}

TEST_F(Web, NoPathLeavesItsFolder) {
    const char* const kTraversals[] = {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt",
                                       "/..%5csecret.txt", "/x/%2e%2e/%2e%2e/secret.txt", "/%00/../secret.txt"};
    for (const char* t : kTraversals) {
        SCOPED_TRACE(t);
        // With /../secret.txt this asks for web/secret.txt, and on the firmware port for
        // /home/nvserver/secret.txt. Both exist, so a 404 there cannot come from a missing file.
        auto s = Fetch(ports().listen, {"GET", std::string("/static") + t});
        EXPECT_TRUE(s.status == 404 || s.status == 400) << s.status;
        // The targets contain the word too, so an error page that echoed the path would also fail
        // here.
        EXPECT_EQ(s.body.find("secret"), std::string::npos);
        auto f = Fetch(ports().firmware, {"GET", t}, false);
        EXPECT_TRUE(f.status == 404 || f.status == 400) << f.status;
        EXPECT_EQ(f.body.find("secret"), std::string::npos);
    }
    EXPECT_EQ(Fetch(ports().firmware, {"GET", "/fw.bin"}, false).body, "firmware");
}

TEST_F(Web, SocketWithoutValidTokenIsNotUpgraded) {
    // The handshake headers are complete, which leaves the token, absent or wrong, as the reason
    // for the refusal. It arrives as HTTP 200 with a JSON error and not as 101.
    for (const char* target : {"/socket", "/socket?token=abc"}) {
        auto r = Fetch(ports().listen, {"GET", target,
                                        {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                                         {"Sec-WebSocket-Version", "13"},
                                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}});
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, R"({"status":10004,"msg":"token无效"})");
    }
}

TEST_F(Web, FrontThatCannotStartIsLoggedAndTheRestServes) {
    NvServer other(SharedFerretDb().Port(), mq_->Port());
    other.WriteConfig(R"("tls-cert":"missing.crt")");
    other.Start();
    // Waiting for the log line first makes sure the TLS front has already failed when the HTTP
    // port is tried.
    ASSERT_TRUE(other.WaitForLog("TlsHandler", 20s)) << ReadFile(other.LogFile());
    EXPECT_EQ(Fetch(other.Ports().http, {"GET", "/", {{"Host", "h"}}}, false).status, 301);
    EXPECT_TRUE(other.Proc().Running());
}

}  // namespace
}  // namespace nv::testsupport
