// The cloud agent of the built server. The test plays the cloud: an HTTPS server on
// loopback grants a mosquitto with TLS, a password file and an ACL that lets the
// agent's user read the request topics of its client id only; an MQTT peer sends the
// cloud's requests. Certificates come from a test authority installed as the server's
// trusted authorities.
#include "authority.hpp"
#include "cloudbroker.hpp"
#include "common/db/db.hpp"
#include "common/utils/utils.hpp"
#include "httpsfake.hpp"
#include "mqttpeer.hpp"
#include "nvserver.hpp"
#include "nvserver/model/model.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <thread>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;
namespace db = common::db;
namespace json = boost::json;

constexpr const char* kUuid = "7d3c0a51-cloud-e2e";  // not the broker user: the ACL keys on the client id
// Sixteen characters, one more than the length that the short-salt test shows refused. It must
// occur in the configuration just once, since that test replaces its first occurrence.
constexpr const char* kSalt = "e2e-salt-16chars";
constexpr const char* kAdminPw = "Adm1n-cloud-e2e";
const std::string kRequestTopic = std::string("norvale/server/rpc/request/") + kUuid;
const std::string kResponse = "norvale/local/rpc/response";

// The salt follows the text: sign("13900000001") is the MD5 sum of "13900000001e2e-salt-16chars".
// The other order gives a different sum and the login is refused.
std::string sign(const std::string& text, const std::string& salt = kSalt) { return common::utils::GetMd5Sum(text + salt); }

// Counts occurrences that don't overlap, since the search goes on behind the last hit: "aa" is
// found twice in "aaaa". The needle must not be empty, or the search would stay at one place.
std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
    return n;
}

// The cloud: its authority, broker, HTTPS server and MQTT peer.
struct Cloud {
    // The order of the members matters. The broker and the certificate need the authority, the
    // HTTPS server needs the certificate and asks the broker for its grant, and the peer needs the
    // broker's port. Destruction runs the other way, so the server's handler is gone before the
    // broker it uses.
    TestAuthority ca;
    CloudBroker broker{ca};
    TestAuthority::Issued id = ca.Issue("localhost");
    // A request gets the grant whatever its path or body; the tests check those afterwards through
    // Requests(). The handler holds `this`, so a Cloud has to stay where it was built.
    HttpsFake server{id.cert, id.key,
                     [this](const HttpsFake::Request&) { return HttpsFake::Answer{200, "application/json", broker.Grant()}; }};
    // The filter takes in the replies and the server's own messages (online, offline, user list),
    // but not "norvale/server/...", so the peer doesn't hear the requests it publishes.
    std::unique_ptr<MqttPeer> peer =
        std::make_unique<MqttPeer>(broker.PeerPort(), CloudBroker::kPeerUser, CloudBroker::kPeerPassword, "norvale/local/#");
};

// A built server whose cloud identity names `cloud`; `uuid` empty leaves it without one.
std::unique_ptr<NvServer> serverFor(Cloud& cloud, int devicePort, const std::string& uuid,
                                    const std::string& salt = kSalt) {
    // The authority and the configuration have to be in place before Start(). A start that isn't
    // logged within 30 s throws, because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    auto s = std::make_unique<NvServer>(SharedFerretDb().Port(), devicePort);
    WriteFile(s->Root() + "/etc/ssl/certs/ca-certificates.crt", ReadFile(cloud.ca.CaFile()));
    // The text is the inside of a JSON object, put together without escaping, so the values must
    // hold no quotes or backslashes. The cloud's address has to say localhost, the name its
    // certificate was issued for.
    s->WriteConfig(std::string(R"("admin-password":")") + kAdminPw + R"(","token-key":"cloud-e2e-key","uuid":")" + uuid +
                   R"(","cloud-server":"localhost:)" + std::to_string(cloud.server.Port()) + R"(","cloud-salt":")" +
                   salt + "\"");
    s->Start();
    if (!s->WaitForLog("nvserver started", 30s)) throw std::runtime_error("nvserver did not start");
    return s;
}

class CloudAgent : public ::testing::Test {
protected:
    // One server and one cloud serve the whole suite, so the log, the recorded requests and the
    // settings carry over from test to test. The users go in before the server starts, because the
    // list it sends to the cloud is expected to hold them.
    static void SetUpTestSuite() {
        ConnectSharedDb();
        db::Collection users("user");
        // The database is shared and may still hold these users from an earlier run; a second copy
        // would make the lookup by phone ambiguous.
        ASSERT_TRUE(users.DeleteMany(db::D{{"alias", db::D{{"$in", db::A{"cloud-li", "cloud-nopw"}}}}}));
        ASSERT_TRUE(users.InsertOne(db::D{{"uname", "云 Li"}, {"alias", "cloud-li"}, {"phone", "13900000001"},
                                          {"pwd", *nvserver::model::HashPassword("pw")}, {"tid", 2},
                                          {"permission", db::A{"system"}}}));
        // This user has neither password, tenant id nor permission; the case "l-nopw" expects its
        // login to be refused in spite of a valid signature.
        ASSERT_TRUE(users.InsertOne(db::D{{"uname", "No pw"}, {"alias", "cloud-nopw"}, {"phone", "13900000002"}}));
        devices_ = new Mosquitto;
        cloud_ = new Cloud;
        server_ = serverFor(*cloud_, devices_->Port(), kUuid).release();
        // The tests publish requests straight away, so the setup waits until the agent has
        // announced itself. On a timeout the server's log becomes the failure text.
        auto online = cloud_->peer->Next("norvale/local/server/online", 30s);
        ASSERT_TRUE(online) << ReadFile(server_->LogFile());
        EXPECT_EQ(*online, kUuid);
    }
    static void TearDownTestSuite() {
        // The server goes first, while the two brokers it is connected to are still running.
        delete server_;
        delete cloud_;
        delete devices_;
    }

    static MqttPeer& peer() { return *cloud_->peer; }

    // Sends one request and takes the next message on the response topic as its reply, without
    // comparing ids. Requests therefore have to go one at a time, and a reply left unread would be
    // taken for that of the next call. After 40 s without a reply it records a failure and returns
    // an empty object, on which a caller's at() throws.
    static json::object rpc(const std::string& id, const std::string& url, const std::string& method,
                            const std::string& body = "", json::object headers = {}) {
        peer().Publish(kRequestTopic, json::serialize(json::object{{"uuid", id},
                                                                   {"url", url},
                                                                   {"method", method},
                                                                   {"param", common::utils::Base64Encode(body)},
                                                                   {"header", std::move(headers)}}));
        auto reply = peer().Next(kResponse, 40s);
        if (!reply) {
            ADD_FAILURE() << "no reply to " << id;
            return {};
        }
        return json::parse(*reply).as_object();
    }
    static json::object login(const std::string& id, const std::string& phone, const std::string& signature) {
        // The phone and the signature travel as a JSON text inside the Base64 "param". The url is
        // the bare word "login", unlike the relayed ones, which begin with "/api/".
        return rpc(id, "login", "POST", json::serialize(json::object{{"phone", phone}, {"sign", signature}}));
    }
    // Logs in anew on each call. A refused login has null data, so at("token") throws here and
    // ends the test.
    static std::string token() {
        auto reply = login("token", "13900000001", sign("13900000001"));
        return std::string(reply.at("data").at("token").as_string());
    }

    static inline Mosquitto* devices_ = nullptr;
    static inline Cloud* cloud_ = nullptr;
    static inline NvServer* server_ = nullptr;
};

TEST_F(CloudAgent, AsksForTheBrokerAndSendsTheUserList) {
    const auto reqs = cloud_->server.Requests();
    // Exactly one request since the suite's server started, so a test that makes the agent ask
    // again has to come after this one.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/broker");
    // Compared as text, so the spacing counts too.
    EXPECT_EQ(reqs[0].body, std::string(R"({"uuid":")") + kUuid + "\"}");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json; charset=utf-8");

    auto sync = peer().Next("norvale/local/server/sync/user", 10s);
    ASSERT_TRUE(sync);
    const auto v = json::parse(*sync).as_object();
    EXPECT_EQ(v.at("uuid"), kUuid);
    const json::value li = {{"alias", "cloud-li"}, {"phone", "13900000001"}, {"uname", "云 Li"}};
    const auto& list = v.at("user").as_array();
    // Other tests may have left users in the shared database, so the list is searched for this
    // entry instead of being compared as a whole. Boost.JSON compares objects without regard to
    // the order of their keys.
    EXPECT_NE(std::find(list.begin(), list.end(), li), list.end()) << *sync;
    // Three fields and no more: a password hash or a permission in the list would raise the size.
    for (const auto& u : list) EXPECT_EQ(u.as_object().size(), 3u) << json::serialize(u);
}

TEST_F(CloudAgent, LoginNeedsTheSignatureOfThePhone) {
    auto ok = login("l-ok", "13900000001", sign("13900000001"));
    EXPECT_EQ(ok.at("uuid"), "l-ok");
    EXPECT_EQ(ok.at("status"), 0);
    EXPECT_EQ(ok.at("msg"), "");
    const auto& data = ok.at("data").as_object();
    EXPECT_EQ(data.at("expire"), 30758400);
    EXPECT_FALSE(data.at("token").as_string().empty());
    EXPECT_FALSE(data.at("datetime").as_string().empty());
    EXPECT_EQ(data.at("user").at("alias"), "cloud-li");
    EXPECT_FALSE(data.at("user").as_object().contains("pwd"));

    struct Case {
        const char* id;
        std::string phone, signature;
        const char* msg;
    };
    // The first two cases fail on the signature; "l-wrong" carries one that would be right for the
    // other user's phone. The last two are signed correctly, so their refusal comes from the user
    // and not from the signature.
    const Case kCases[] = {
        {"l-wrong", "13900000001", sign("13900000002"), "the signature is invalid"},
        {"l-unsigned", "13900000001", "", "the signature is invalid"},
        {"l-nopw", "13900000002", sign("13900000002"), "用户不具备管理权限。"},
        {"l-unknown", "13999999999", sign("13999999999"), "mongo: no documents in result"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id);
        auto reply = login(c.id, c.phone, c.signature);
        // Comparing the serialized text also fixes the order of the keys and requires "data" to be
        // present as null.
        EXPECT_EQ(json::serialize(reply),
                  json::serialize(json::object{{"uuid", c.id}, {"status", 1}, {"msg", c.msg}, {"data", nullptr}}));
    }

    // An empty phone signed correctly (the MD5 sum of the salt alone) gets status 0, but with an
    // empty token and no user, so status 0 by itself doesn't mean that someone is logged in.
    auto empty = login("l-empty", "", sign(""));
    EXPECT_EQ(empty.at("status"), 0);
    EXPECT_EQ(empty.at("data").at("token"), "");
    EXPECT_TRUE(empty.at("data").at("user").is_null());

    auto garbled = rpc("l-garbled", "login", "POST", "{not json");
    EXPECT_EQ(garbled.at("status"), 1);
    EXPECT_FALSE(garbled.at("msg").as_string().empty());
}

TEST_F(CloudAgent, ASaltOfFifteenCharactersRefusesEveryLogin) {
    const std::string shortSalt = "fifteen-chars!!";
    ASSERT_EQ(shortSalt.size(), 15u);
    const std::string conf = ReadFile(server_->Root() + "/etc/nvserver.conf");
    std::string changed = conf;
    // If the salt weren't found, replace() would throw on the position npos, so the test can't go
    // on with an unchanged file.
    changed.replace(changed.find(kSalt), std::string(kSalt).size(), shortSalt);
    WriteFile(server_->Root() + "/etc/nvserver.conf", changed);
    // The signature is made with the short salt too; with the usual one a refusal would say
    // nothing about the length.
    auto reply = login("l-short", "13900000001", sign("13900000001", shortSalt));
    // Put back before the checks, since the later tests log in to the same server with the usual
    // salt, and at() may throw on an empty reply.
    WriteFile(server_->Root() + "/etc/nvserver.conf", conf);
    EXPECT_EQ(reply.at("status"), 1);
    EXPECT_EQ(reply.at("msg"), "the signature is invalid");
}

TEST_F(CloudAgent, RelayedRequestsReachTheFrontWithTheLoginToken) {
    // On port 443 a relay that simply used the default HTTPS port would pass unnoticed.
    ASSERT_NE(server_->Ports().listen, 443);
    const std::string tok = token();
    auto view = rpc("r-view", "/api/view/loginUser", "GET", "", {{"token", tok}});
    EXPECT_EQ(view.at("status"), 0) << json::serialize(view);
    EXPECT_EQ(view.at("data").at("user").at("alias"), "cloud-li");

    // The header is spelled "Token" here and "token" elsewhere: its letter case must not matter.
    // The request after this one reads the name back to show that the update took effect.
    auto named = rpc("r-name", "/api/server/school/name/update", "POST", R"({"name":"云端中学"})", {{"Token", tok}});
    EXPECT_EQ(json::serialize(named), R"({"uuid":"r-name","status":0,"msg":"","data":null})");
    auto info = rpc("r-info", "/api/server/info", "GET", "", {{"token", tok}});
    EXPECT_EQ(info.at("data").at("school"), "云端中学");

    auto noToken = rpc("r-notoken", "/api/view/loginUser", "GET");
    EXPECT_NE(noToken.at("status"), 0);

    // The token is valid, so this status 1 isn't a refused login: an export can't be passed back
    // through the relay.
    auto file = rpc("r-file", "/api/operation/export", "POST", "{}", {{"token", tok}});
    EXPECT_EQ(file.at("status"), 1);
    EXPECT_TRUE(file.at("data").is_null());

    // "%2e%2e" stands for "..", so the decoded path would climb out of /api to /login. The url has
    // to be refused in its encoded form as well.
    auto outside = rpc("r-outside", "/api/%2e%2e/login", "POST", "{}");
    EXPECT_EQ(json::serialize(outside), R"({"uuid":"r-outside","status":1,"msg":"the url is invalid","data":null})");
}

TEST_F(CloudAgent, APutGetsNoReply) {
    // Published directly, since rpc() would wait 40 s and record a failure. A reply to the PUT
    // would be read first by the next call, so getting "after-put" there shows that none came.
    peer().Publish(kRequestTopic, R"({"uuid":"put","url":"/api/view/loginUser","method":"PUT","param":"","header":{}})");
    auto next = rpc("after-put", "/api/server/time", "GET");
    EXPECT_EQ(next.at("uuid"), "after-put");
}

TEST_F(CloudAgent, ComesBackOnceAfterABrokerRestart) {
    cloud_->broker.Mq().Stop();
    cloud_->broker.Mq().Start();
    // The peer lost its connection as well; it has to be subscribed again before a request goes
    // out, or the reply would pass it by.
    ASSERT_TRUE(peer().WaitSubscribed());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The first such line comes from the setup, so the second one marks the reconnect. Running out
    // of time isn't a failure here; the counts below report it.
    while (count(ReadFile(server_->LogFile()), "cloud mosquitto connected.") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    auto reply = login("after-restart", "13900000001", sign("13900000001"));
    EXPECT_EQ(reply.at("status"), 0);
    const std::string log = ReadFile(server_->LogFile());
    // Two connects and one disconnect over the suite's whole log: a third connect would mean that
    // the agent came back twice. Another test that breaks the connection would change these
    // numbers.
    EXPECT_EQ(count(log, "cloud mosquitto connected."), 2u) << log;
    EXPECT_EQ(count(log, "cloud mosquitto disconnected. reconnecting..."), 1u) << log;
}

// A server of its own, since it ends it.
TEST(CloudAgentEnd, TheWillAfterAKillAndNoSecretInTheLog) {
    ConnectSharedDb();
    Mosquitto devices;
    Cloud cloud;
    auto server = serverFor(cloud, devices.Port(), kUuid);
    // The will is handed to the broker on connecting, so the kill has to wait until the agent is
    // online.
    ASSERT_TRUE(cloud.peer->Next("norvale/local/server/online", 30s)) << ReadFile(server->LogFile());
    // SIGKILL leaves the process no chance to publish or to disconnect properly, so the offline
    // message can come only from the broker, as the will.
    server->Proc().Kill(SIGKILL);
    server->Proc().Wait();
    auto will = cloud.peer->Next("norvale/local/server/offline", 30s);
    ASSERT_TRUE(will);
    EXPECT_EQ(*will, kUuid);
    const std::string log = ReadFile(server->LogFile());
    EXPECT_EQ(log.find(CloudBroker::kAgentPassword), std::string::npos);
    EXPECT_EQ(log.find(kSalt), std::string::npos);
}

TEST(CloudAgentIdentity, WithoutAUuidNothingIsAsked) {
    ConnectSharedDb();
    Mosquitto devices;
    Cloud cloud;
    auto server = serverFor(cloud, devices.Port(), "");
    // Idle: the agent has ended without asking.
    EXPECT_TRUE(server->WaitForLog("cloud agent idle", 15s)) << ReadFile(server->LogFile());
    // Not even a connection was opened, which is stricter than finding no request.
    EXPECT_TRUE(cloud.server.Connections().empty());
    // No waiting is needed: the agent is idle by now, so an online message would have arrived
    // already.
    EXPECT_FALSE(cloud.peer->Next("norvale/local/server/online", 0ms));
}

TEST(CloudAgentIdentity, ACertificateForAnotherNameIsRefusedAndAskedAgainIn30s) {
    ConnectSharedDb();
    Mosquitto devices;
    Cloud cloud;
    // The same authority signs this certificate, so its chain is accepted and the name is the one
    // thing wrong with it.
    const auto other = cloud.ca.Issue("cloud.invalid");
    cloud.server.SetCertificate(other.cert, other.key);
    auto server = serverFor(cloud, devices.Port(), kUuid);

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (cloud.server.Connections().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const auto first = cloud.server.Connections();
    ASSERT_EQ(first.size(), 1u);
    // The client checks the name after the handshake, and then leaves without a request.
    EXPECT_TRUE(cloud.server.Requests().empty());
    // The right certificate goes back during the agent's pause, so that its next attempt succeeds.
    cloud.server.SetCertificate(cloud.id.cert, cloud.id.key);

    const auto reqs = cloud.server.WaitRequests(1, 45s);
    ASSERT_EQ(reqs.size(), 1u);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(reqs[0].at - first[0]);
    // duration_cast cuts off the fraction, so a wait of 29.9 s counts as 29; the upper bound
    // leaves room for a slow machine.
    EXPECT_GE(waited.count(), 29);
    EXPECT_LE(waited.count(), 35);
    auto online = cloud.peer->Next("norvale/local/server/online", 30s);
    ASSERT_TRUE(online) << ReadFile(server->LogFile());
    EXPECT_EQ(*online, kUuid);
    EXPECT_NE(ReadFile(server->LogFile()).find("cloud broker not granted"), std::string::npos);
}

}  // namespace
}  // namespace nv::testsupport
