// The agent in-process: granted by a loopback HTTPS cloud server, connected over TLS
// to a mosquitto with a password file and an ACL keyed by client id, talking to an
// MQTT peer in the cloud's place, relaying to a loopback HTTPS front that records what
// reaches it, and publishing boot requests to the device-service fake.
#include "authority.hpp"
#include "cloudbroker.hpp"
#include "common/db/db.hpp"
#include "common/json/json.hpp"
#include "common/paths/paths.hpp"
#include "common/utils/utils.hpp"
#include "devsrv_fake.hpp"
#include "httpsfake.hpp"
#include "mqttpeer.hpp"
#include "nvserver/proxy/proxy.hpp"
#include "nvserver/proxy/sign.hpp"
#include "servers.hpp"
#include "srvmagn/srvmagn.hpp"
#include "timescale.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace nv::nvserver::proxy {
namespace {

using namespace std::chrono_literals;
namespace db = common::db;
using testsupport::CloudBroker;
using testsupport::HttpsFake;

// It also ends the two topics the cloud sends this server's requests on, rpc/request/ and boot/,
// and it is the name agentConnections() looks for in the broker's log.
constexpr const char* kUuid = "4e1f-school-uuid";  // not the broker user: the ACL keys on the client id
// Sixteen characters, the shortest salt that SignatureValid accepts; with one character less the
// signed boot request would be refused too.
constexpr const char* kSalt = "Salt-of-16-chars";
const std::string kResponse = "norvale/local/rpc/response";

// Members are built in the order written and destroyed in reverse. The certificates come from ca,
// the front's handler reads mu, frontAnswer and frontHold, and the agent stands last so that it
// goes away while the broker, the front and the cloud still live.
struct Env {
    testsupport::TempDir root;
    testsupport::TestAuthority ca;
    CloudBroker broker{ca};
    testsupport::TestAuthority::Issued frontId = ca.Issue("front.invalid");
    // Issued for the same name as frontId but separately, so a relay told to expect this
    // certificate must notice a different certificate, not a different name.
    testsupport::TestAuthority::Issued otherId = ca.Issue("front.invalid");
    // Guards frontAnswer and frontHold: tests set them while the front's handler may be reading
    // them.
    std::mutex mu;
    HttpsFake::Answer frontAnswer{200, "application/json", R"({"status":0,"msg":"","data":{"n":1}})"};
    std::shared_future<void> frontHold;  // while valid and unset, the front holds its answers
    HttpsFake front{frontId.cert, frontId.key, [this](const HttpsFake::Request&) {
                        std::shared_future<void> hold;
                        HttpsFake::Answer answer;
                        {
                            // Both are copied under the lock and the wait comes after it. Waiting
                            // with the lock held would block SetFront and HoldFront for as long as
                            // a request is held.
                            std::scoped_lock lk(mu);
                            hold = frontHold;
                            answer = frontAnswer;
                        }
                        // A default-constructed future has no state and must not be waited on,
                        // hence valid(). The 25 s limit lets a held request end even if nobody
                        // releases it, and stays below the 40 s that rpc() waits for a reply.
                        if (hold.valid()) hold.wait_for(25s);
                        return answer;
                    }};
    testsupport::TestAuthority::Issued cloudId = ca.Issue("localhost");
    // The grant is made when asked for, from the broker that is already running, and names it with
    // the tls scheme.
    HttpsFake cloud{cloudId.cert, cloudId.key, [this](const HttpsFake::Request&) {
                        return HttpsFake::Answer{200, "application/json", broker.Grant("tls")};
                    }};
    // The filter covers the topics on which tests read the agent's output: online, sync/user,
    // state and rpc/response.
    testsupport::MqttPeer peer{broker.PeerPort(), CloudBroker::kPeerUser, CloudBroker::kPeerPassword, "norvale/local/#"};
    std::shared_ptr<testsupport::DevSrvFake> devsrv;
    std::unique_ptr<Agent> agent;

    Env() {
        testsupport::ConnectSharedDb();
        ::setenv("NV_ROOT", root.Path().c_str(), 1);
        // NV_ROOT is set first, so the paths asked for from here on lie in the temporary
        // directory. The bundle holds the test authority, which lets the agent verify the cloud
        // and the broker.
        testsupport::WriteFile(common::paths::CaBundle(), testsupport::ReadFile(ca.CaFile()));
        // server.crt is the certificate the front really presents and the one in force while the
        // configuration has no tls-cert; other.crt waits for the failure case that names it.
        testsupport::WriteFile(common::paths::SslDir() + "/server.crt", testsupport::ReadFile(frontId.cert));
        testsupport::WriteFile(common::paths::SslDir() + "/other.crt", testsupport::ReadFile(otherId.cert));
        WriteConfig();
        srvmagn::Init();
        devsrv = testsupport::DevSrvFake::Install();
    }
    // Writes the whole file anew, so members from an earlier call vanish. The text in extra is raw
    // JSON put after the defaults: a key given again there, such as uuid in the broker certificate
    // test, comes later in the object and has to win over the first.
    void WriteConfig(const std::string& extra = "") {
        std::string conf = R"({"db":"127.0.0.1","db-port":)" + std::to_string(testsupport::SharedFerretDb().Port()) +
                           ",\"listen-port\":" + std::to_string(front.Port()) + R"(,"uuid":")" + kUuid +
                           R"(","cloud-server":"localhost:)" + std::to_string(cloud.Port()) + R"(","cloud-salt":")" +
                           kSalt + "\"";
        if (!extra.empty()) conf += "," + extra;
        testsupport::WriteFile(common::paths::ConfigFile(), conf + "}");
    }
    // The answer stays in force for later requests and later tests, so a test that depends on it
    // sets its own.
    void SetFront(HttpsFake::Answer a) {
        std::scoped_lock lk(mu);
        frontAnswer = std::move(a);
    }
    // An empty future ends the holding for requests that come afterwards; those already waiting
    // keep their own copy and need the promise to be set.
    void HoldFront(std::shared_future<void> hold) {
        std::scoped_lock lk(mu);
        frontHold = std::move(hold);
    }
};

Env* gEnv = nullptr;

// The tests share one agent, one peer and one front. Messages a test leaves unread are still there
// for the next one, and the front's list of requests keeps growing, so tests drain topics or
// compare with a count taken before.
class AgentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gEnv = new Env;
        db::Collection users("user");
        // The users are compared as exact text later, so leftovers in the shared database would
        // break that. They are also in place before Start(), because the agent sends them once it
        // is connected.
        ASSERT_TRUE(users.DeleteMany(db::D{}));
        ASSERT_TRUE(users.InsertOne(db::D{{"uname", "Li"}, {"alias", "li"}, {"phone", "13800000001"}}));
        // Has no phone field and must therefore be missing from the list sent to the cloud.
        ASSERT_TRUE(users.InsertOne(db::D{{"uname", "No phone"}, {"alias", "np"}}));
        gEnv->agent = std::make_unique<Agent>();
        gEnv->agent->Start();
        // Waiting here means that the agent is connected before the first test publishes to it.
        // The user list sent at the same time is left for its own test.
        auto online = gEnv->peer.Next("norvale/local/server/online", 30s);
        ASSERT_TRUE(online) << "the agent never announced itself\n" << gEnv->broker.Log();
        EXPECT_EQ(*online, kUuid);
    }
    static void TearDownTestSuite() {
        delete gEnv;
        gEnv = nullptr;
    }
    // A test may leave another tls-cert or uuid in the file, and relays read it afresh; the
    // defaults are put back for the next test.
    void TearDown() override { gEnv->WriteConfig(); }

    static Env& env() { return *gEnv; }

    // Publishes a request and returns the next reply.
    static boost::json::object rpc(const boost::json::object& req) {
        env().peer.Publish(std::string("norvale/server/rpc/request/") + kUuid, boost::json::serialize(req));
        // Takes the next reply whichever request it answers, so callers check the uuid in it.
        auto reply = env().peer.Next(kResponse, 40s);
        if (!reply) {
            ADD_FAILURE() << "no reply to " << boost::json::serialize(req);
            // The failure is already recorded; a caller that then reads a key with at() gets an
            // exception, which ends its test.
            return {};
        }
        return boost::json::parse(*reply).as_object();
    }
    // The method is passed on as written, without changing its case, and the body travels as
    // Base64 in param, so it may hold arbitrary bytes.
    static boost::json::object request(const std::string& uuid, const std::string& url, const std::string& method,
                                       const std::string& body = "", boost::json::object headers = {}) {
        return {{"uuid", uuid}, {"url", url}, {"method", method},
                {"param", common::utils::Base64Encode(body)}, {"header", std::move(headers)}};
    }
};

TEST_F(AgentTest, TheGrantAsksWithTheUuid) {
    const auto reqs = env().cloud.Requests();
    // One agent has asked this cloud, once. The assertion also protects the reads of reqs[0]
    // below.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/broker");
    EXPECT_EQ(reqs[0].body, std::string(R"({"uuid":")") + kUuid + "\"}");
    EXPECT_EQ(env().agent->ServerId(), kUuid);
}

TEST_F(AgentTest, SendsTheUsersWithAPhoneAndAgainWhenTheCloudAnnouncesItself) {
    // Compared as text, so key order counts: alias, phone, uname, although the document was
    // inserted with uname first.
    const std::string want = std::string(R"({"uuid":")") + kUuid + R"(","user":[{"alias":"li","phone":"13800000001","uname":"Li"}]})";
    // This is the list from the agent's first connection, which the suite's setup did not consume.
    auto first = env().peer.Next("norvale/local/server/sync/user", 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, want);

    // The topic alone is the signal, and the payload is not JSON on purpose. The agent answers as
    // on a fresh connection, with its uuid and then the users.
    env().peer.Publish("norvale/cloud/server/online", "anything");
    auto online = env().peer.Next("norvale/local/server/online");
    ASSERT_TRUE(online);
    EXPECT_EQ(*online, kUuid);
    auto again = env().peer.Next("norvale/local/server/sync/user");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, want);
}

TEST_F(AgentTest, OnlyASignedBootRequestSwitchesTheDevice) {
    const std::string topic = std::string("norvale/cloud/server/boot/") + kUuid;
    // The signature is genuine but belongs to dev-other. A check that looked at the signature
    // without tying it to the id would switch dev-wrong.
    env().peer.Publish(topic, R"({"id":"dev-wrong","sign":")" + Signature("dev-other", kSalt) + "\"}");
    env().peer.Publish(topic, "{not json");
    env().peer.Publish(topic, R"({"id":"dev-1","sign":")" + Signature("dev-1", kSalt) + "\"}");
    // Handled in order: the first message on the bus is the signed one.
    auto msg = env().devsrv->NextMessage("system:scenario/set", 10s);
    ASSERT_TRUE(msg);
    // The pointer form of any_cast gives null for another payload type instead of throwing, which
    // the next assertion turns into a clear failure.
    const auto* ctrl = std::any_cast<srvmagn::DevScenaCtrl>(&msg->Payload);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(ctrl->Devs, std::vector<std::string>{"dev-1"});
    EXPECT_EQ(ctrl->Screnario, "active");
    EXPECT_FALSE(ctrl->Force);
    // Nothing may follow either: the two refused requests must not reach the bus later.
    EXPECT_FALSE(env().devsrv->NextMessage("system:scenario/set", 500ms));
}

TEST_F(AgentTest, RelayPassesFourHeadersAndReturnsTheEnvelope) {
    // The status 10005 sits in a body sent with HTTP 200: the relay has to hand on the front's own
    // status, not judge it.
    env().SetFront({200, "application/json", R"({"status":10005,"msg":"m","data":{"list":[1,2]}})"});
    // Earlier tests have used the same front, so the new request is found by the growth of the
    // list.
    const auto before = env().front.Requests().size();
    auto reply = rpc(request("r-post", "/api/media/new?x=1", "POST", R"({"name":"a"})",
                             {{"TOKEN", "tok-1"}, {"content-type", "application/json"}, {"Accept-Language", "zh"},
                              {"Cookie", "c=1"}, {"Host", "evil.invalid"}, {"X-Real-IP", "1.2.3.4"},
                              {"Accept", "text/x\r\nInjected: 1"}}));
    // The reply is the front's object with the uuid of the request put before its members; list,
    // msg and status come through unchanged.
    EXPECT_EQ(boost::json::serialize(reply), R"({"uuid":"r-post","status":10005,"msg":"m","data":{"list":[1,2]}})");

    const auto reqs = env().front.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/media/new?x=1");
    EXPECT_EQ(r.body, R"({"name":"a"})");
    EXPECT_EQ(r.headers.at("token"), "tok-1");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("accept-language"), "zh");
    // The Host given in the request is ignored and replaced by the address the agent really
    // connects to.
    EXPECT_EQ(r.headers.at("host"), "127.0.0.1:" + std::to_string(env().front.Port()));
    for (const char* dropped : {"cookie", "x-real-ip", "injected"}) EXPECT_FALSE(r.headers.contains(dropped)) << dropped;
    // The Accept value held a line break, so the header was dropped as a whole. The front still
    // sees an Accept from the HTTP client itself, which at() relies on; it must not be the part
    // before the break.
    EXPECT_NE(r.headers.at("accept"), "text/x");

    auto get = rpc(request("r-get", "/api/view/loginUser", "GET", "a body that GET leaves out"));
    // The answer set above is still in force, hence the same status.
    EXPECT_EQ(get.at("status"), 10005);
    EXPECT_EQ(env().front.Requests().back().method, "GET");
    EXPECT_EQ(env().front.Requests().back().body, "");
}

TEST_F(AgentTest, RelayFailuresAnswerStatusOne) {
    struct Case {
        const char* name;
        std::string url;
        HttpsFake::Answer front;
        std::string configExtra;
        // Tells refusals made before sending from bad answers. With a wrong or missing certificate
        // the agent gives up before the HTTP request, so the front records nothing.
        bool reachesFront;
        const char* msg;  // empty: any text
    };
    // In the first case %2e%2e decodes to a dot segment. The file is not JSON, and [1] is JSON but
    // not an object, so neither can become an envelope although the front answered with 200.
    const Case kCases[] = {
        {"a dot segment", "/api/%2e%2e/login", {}, "", false, "the url is invalid"},
        {"outside /api", "/static/x", {}, "", false, "the url is invalid"},
        {"a file", "/api/operation/export", {200, "application/octet-stream", "PK\x03\x04"}, "", true, ""},
        {"a JSON array", "/api/x", {200, "application/json", "[1]"}, "", true, ""},
        {"another front key", "/api/x", {200, "application/json", "{}"}, R"("tls-cert":"other.crt")", false, ""},
        {"no front certificate", "/api/x", {200, "application/json", "{}"}, R"("tls-cert":"missing.crt")", false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        env().SetFront(c.front);
        // Written before each request, which also removes the previous case's tls-cert; the
        // running agent is expected to pick it up without a restart.
        env().WriteConfig(c.configExtra);
        const auto before = env().front.Requests().size();
        auto reply = rpc(request(c.name, c.url, "GET"));
        // The case name doubles as the uuid, so a late reply to an earlier case would show here.
        EXPECT_EQ(reply.at("uuid"), c.name);
        EXPECT_EQ(reply.at("status"), 1);
        EXPECT_TRUE(reply.at("data").is_null());
        EXPECT_FALSE(reply.at("msg").as_string().empty());
        if (*c.msg) {
            EXPECT_EQ(reply.at("msg"), c.msg);
        }
        // With 4 requests before, the file case must leave 5 and the dot segment case 4.
        EXPECT_EQ(env().front.Requests().size(), before + (c.reachesFront ? 1 : 0));
    }
}

TEST_F(AgentTest, RequestsThatDoNotParseOrUseOtherMethodsGetNoReply) {
    const std::string topic = std::string("norvale/server/rpc/request/") + kUuid;
    env().peer.Publish(topic, boost::json::serialize(request("put", "/api/x", "PUT")));
    env().peer.Publish(topic, boost::json::serialize(request("delete", "/api/x", "DELETE")));
    env().peer.Publish(topic, boost::json::serialize(request("lower", "/api/x", "get")));
    // The param is not Base64, so the request fails although its JSON is well formed.
    env().peer.Publish(topic, R"({"uuid":"bad-param","url":"/api/x","method":"GET","param":"%%%"})");
    env().peer.Publish(topic, "[]");
    env().SetFront({200, "application/json", "{}"});
    // Requests are handled in order, so a reply to one of those above would arrive first and be
    // returned here in place of "last".
    auto reply = rpc(request("last", "/api/x", "GET"));
    EXPECT_EQ(reply.at("uuid"), "last");
}

TEST_F(AgentTest, WebSocketMessagesGoToTheStateTopic) {
    boost::json::value msg = boost::json::object{{"type", "broadcast/status"}, {"payload", {{"id", "t1"}, {"volume", 80}}}};
    // True shows that the message was queued, which needs the grant; the suite's setup has already
    // waited for that.
    ASSERT_TRUE(env().agent->PostWebsocketMsg(msg));
    auto state = env().peer.Next(std::string("norvale/local/server/state/") + kUuid);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, common::json::Write(msg));
}

TEST_F(AgentTest, ABrokerCertificateForAnotherNameIsRefused) {
    // The broker's certificate names "localhost"; this grant names 127.0.0.1.
    HttpsFake grants{env().cloudId.cert, env().cloudId.key, [](const HttpsFake::Request&) {
                         return HttpsFake::Answer{200, "application/json", env().broker.Grant("ssl", "127.0.0.1")};
                     }};
    // The second agent gets its own uuid because an MQTT broker ends the older session when a
    // client id connects twice, which would throw out the suite's agent.
    env().WriteConfig(R"("uuid":"other-uuid","cloud-server":"localhost:)" + std::to_string(grants.Port()) + "\"");
    Agent other;
    other.Start();
    // Proves that the agent got as far as asking for its grant; otherwise the silence checked
    // below could mean that it never tried.
    ASSERT_EQ(grants.WaitRequests(1, 10s).size(), 1u);
    // The suite's agent was connected in about two seconds; this one never is.
    EXPECT_FALSE(env().peer.Next("norvale/local/server/online", 7s));
}

// What this process writes to standard error while the capture lives.
class StderrCapture {
public:
    // The original descriptor is saved before 2 is redirected, and file_ needs dir_, so the
    // members are declared in that order. Descriptor 2 belongs to the whole process, so the
    // capture also gets what the agent's and paho's threads log.
    StderrCapture() : file_(dir_.Path() + "/stderr"), saved_(::dup(2)) {
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Runs before dir_ is destroyed, so standard error points away from the file by the time its
    // directory goes.
    ~StderrCapture() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    // A copy would restore and close saved_ a second time.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Reads the file from its start on each call, so it can be polled while other threads are
    // still writing.
    std::string Text() const { return testsupport::ReadFile(file_); }

private:
    testsupport::TempDir dir_;
    std::string file_;
    int saved_;
};

// The agent's connections the broker has seen so far.
std::size_t agentConnections() {
    // The text around the uuid makes it match as a whole client id. The count only grows, so a
    // number taken earlier tells whether a new connection has come since.
    const std::string log = gEnv->broker.Log(), mark = std::string(" as ") + kUuid + " (";
    std::size_t n = 0;
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    return n;
}

// Takes every connection on a port and closes it at once, as a broker's address does
// while the broker behind it is down.
class Bouncer {
public:
    explicit Bouncer(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The broker has just left this port, and its old connections may linger there; without
        // SO_REUSEADDR the bind could fail.
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("Bouncer: cannot listen on " + std::to_string(port));
        // Started once the socket listens. The poll returns after at most 100 ms, so a stop
        // request is noticed soon; a blocking accept would hold up the destructor until somebody
        // connected.
        thread_ = std::jthread([this](std::stop_token st) {
            while (!st.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                if (const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) ::close(c);
            }
        });
    }
    ~Bouncer() {
        // The thread polls fd_, so it must have ended before the descriptor is closed and its
        // number can be used again.
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    Bouncer(const Bouncer&) = delete;
    Bouncer& operator=(const Bouncer&) = delete;

private:
    int fd_;
    std::jthread thread_;
};

// Each try during the outage fails after the connection was taken, so paho's wait
// between tries doubles: after 50 s of it, a wait without a cap is past half a minute.
TEST_F(AgentTest, ALongOutageEndsWithinSecondsOfTheBrokersReturn) {
    // Takes what is already queued without waiting, so an announcement seen later is a new one.
    while (env().peer.Next("norvale/local/server/online", 0ms)) {
    }
    env().broker.Mq().Stop();
    {
        // Lives in its own block: it can take the port only after the broker has stopped, and must
        // give it back before the broker starts.
        Bouncer down(env().broker.TlsPort());
        std::this_thread::sleep_for(50s);
    }
    env().broker.Mq().Start();
    // The peer lost its connection as well. Until it has subscribed again, an announcement from
    // the agent would go unheard.
    ASSERT_TRUE(env().peer.WaitSubscribed());
    const auto back = std::chrono::steady_clock::now() + 15s;
    std::optional<std::string> online;
    while (!online && std::chrono::steady_clock::now() < back) {
        // The agent may have reconnected and announced itself before the peer was listening.
        // Asking once a second gets a fresh announcement in that case.
        env().peer.Publish("norvale/cloud/server/online", "again?");
        online = env().peer.Next("norvale/local/server/online", 1s);
    }
    ASSERT_TRUE(online) << env().broker.Log();
    EXPECT_EQ(*online, kUuid);
    // Several questions may each have been answered; the extra announcements are taken until a
    // second passes without one, so the next test starts clean.
    while (env().peer.Next("norvale/local/server/online", 1s)) {
    }
}

// The link thread waits in a relay while the messages behind it fill its queue and the
// broker goes and comes back: the reconnection still subscribes and announces.
TEST_F(AgentTest, AReconnectionIsHandledThoughMessagesFillTheQueue) {
    const std::string topic = std::string("norvale/server/rpc/request/") + kUuid;
    while (env().peer.Next("norvale/local/server/online", 0ms)) {
    }
    std::promise<void> release;
    env().HoldFront(release.get_future().share());
    env().SetFront({200, "application/json", R"({"status":0,"msg":"","data":null})"});
    const auto before = env().front.Requests().size();
    env().peer.Publish(topic, boost::json::serialize(request("held", "/api/x", "GET")));
    // Once the front has the request, the link thread is waiting inside this relay and no longer
    // takes messages from its queue.
    ASSERT_EQ(env().front.WaitRequests(before + 1, 10s).size(), before + 1);

    StderrCapture err;
    // These parse but are not objects, so they fill the queue without producing replies. The log
    // line awaited next proves that it is full, whatever its capacity.
    for (int i = 0; i < 300; ++i) env().peer.Publish(topic, "[]");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return err.Text().contains("cloud message queue full"); }, 10s));
    // Counted before the broker stops, so that the first connection after the restart raises it.
    const std::size_t connections = agentConnections();
    env().broker.Mq().Stop();
    env().broker.Mq().Start();
    ASSERT_TRUE(env().peer.WaitSubscribed());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return agentConnections() > connections; }, 20s)) << env().broker.Log();

    // paho has the broker's answer a moment after the broker logs the connection; the
    // link thread is let go only once its connection event is queued.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return err.Text().contains("cloud mosquitto connection up"); }, 20s))
        << err.Text();
    // Lets the link thread finish the relay and turn to its queue, where the connection event must
    // be waiting despite the 300 messages.
    release.set_value();
    env().HoldFront({});
    auto online = env().peer.Next("norvale/local/server/online", testsupport::Scaled(20s));
    ASSERT_TRUE(online) << err.Text();
    EXPECT_EQ(*online, kUuid);
    // Subscribed again: a request is answered (after the held one, whose reply may be lost).
    // The queue may still be full of what came while the link was held, and drops what
    // comes then, so the request is asked again until the queue has room.
    bool answered = false;
    const auto until = std::chrono::steady_clock::now() + testsupport::Scaled(20s);
    while (!answered && std::chrono::steady_clock::now() < until) {
        env().peer.Publish(topic, boost::json::serialize(request("after", "/api/x", "GET")));
        // Replies to other requests, such as the held one, are read and skipped; a second without
        // a reply leads to the next attempt.
        while (auto reply = env().peer.Next(kResponse, 1s))
            if ((answered = boost::json::parse(*reply).at("uuid") == "after")) break;
    }
    EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace nv::nvserver::proxy
