// The cloud agent's HTTPS calls against a loopback HTTPS server whose certificates come
// from a test authority standing in for the system's, and the cloud login against the
// shared FerretDB.
#include "authority.hpp"
#include "common/db/db.hpp"
#include "common/paths/paths.hpp"
#include "common/websrv/token/token.hpp"
#include "httpsfake.hpp"
#include "nvserver/api/cloud.hpp"
#include "nvserver/model/password.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>

namespace nv::nvserver::api {
namespace {

namespace db = common::db;
using testsupport::HttpsFake;

// Runs the cloud calls over real TLS on loopback and the cloud login against the real store. The
// suite setup installs the test authority as the CA bundle, writes a token key into the
// configuration, loads it, and then issues two certificates, one for localhost and one for another
// name. A call test starts its own server with one fixed answer, then looks at both the returned
// result and the requests the server recorded, which shows when a refused call never got that far.
// The login tests inherit this setup and add a `user` collection emptied before each test.
constexpr const char* kUuid = "5f0c2a6e-school";
constexpr const char* kPassword = "s3cret-broker-pw";

class CloudCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::ConnectSharedDb();
        ca_ = std::make_unique<testsupport::TestAuthority>();
        // The client has to find this authority in its CA bundle, or even the localhost
        // certificate would be refused and the successful calls could not work.
        testsupport::WriteFile(common::paths::CaBundle(), testsupport::ReadFile(ca_->CaFile()));
        // This replaces the whole file, so the database address and port are written again next to
        // the token key.
        testsupport::WriteFile(common::paths::ConfigFile(), R"({"db":"127.0.0.1","db-port":)" +
                                                                std::to_string(testsupport::SharedFerretDb().Port()) +
                                                                R"(,"token-key":"cloud-calls-key"})");
        // Comes after the configuration is written, since that is where the token key stands.
        // CloudLogin's tokens and ParseToken in the login tests depend on it.
        ASSERT_TRUE(common::websrv::token::InitSignKey());
        good_ = std::make_unique<testsupport::TestAuthority::Issued>(ca_->Issue("localhost"));
        // Same authority, different name: a refusal of this certificate is down to the host name,
        // not to an unknown issuer.
        other_ = std::make_unique<testsupport::TestAuthority::Issued>(ca_->Issue("cloud.invalid"));
    }

    // A cloud server on loopback answering every request with `answer`.
    static std::unique_ptr<HttpsFake> cloud(HttpsFake::Answer answer, bool rightName = true) {
        const auto& id = rightName ? *good_ : *other_;
        return std::make_unique<HttpsFake>(id.cert, id.key, [answer](const HttpsFake::Request&) { return answer; });
    }
    static std::string server(const HttpsFake& f) { return "localhost:" + std::to_string(f.Port()); }

    // Set up again for each suite of this fixture: the pointers own what they point at.
    static inline std::unique_ptr<testsupport::TestAuthority> ca_;
    static inline std::unique_ptr<testsupport::TestAuthority::Issued> good_, other_;
};

// A refusal still carries the broker, user and password in `data`, so the tests can see that a
// nonzero status alone is enough to reject it and that the password does not slip into the error.
std::string grantBody(int status, const std::string& broker, const std::string& user, const std::string& password) {
    return boost::json::serialize(boost::json::object{
        {"status", status}, {"msg", status ? "refused" : ""},
        {"data", {{"broker", broker}, {"user", user}, {"password", password}}}});
}

TEST_F(CloudCalls, GrantPostsTheUuidAndReadsTheBroker) {
    auto fake = cloud({200, "application/json", grantBody(0, "mqtts://broker:8883", "school-1", kPassword)});
    auto grant = GetBroker(server(*fake), kUuid);
    ASSERT_TRUE(grant) << grant.error().msg;
    EXPECT_EQ(grant->Broker, "mqtts://broker:8883");
    EXPECT_EQ(grant->User, "school-1");
    EXPECT_EQ(grant->Password, kPassword);

    const auto reqs = fake->Requests();
    // Exactly one request: the grant is fetched without a probe or a repeat.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/broker");
    EXPECT_EQ(reqs[0].body, std::string(R"({"uuid":")") + kUuid + "\"}");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json; charset=utf-8");
}

TEST_F(CloudCalls, UnusableGrantsAreErrorsWithoutThePassword) {
    struct Case {
        const char* name;
        HttpsFake::Answer answer;
        bool rightName = true;
    };
    // The grant cases each spoil one thing in an otherwise good reply, so the failure has a single
    // cause. In the size case 1048576 spaces follow a complete grant; trailing blanks are valid
    // JSON, so only the length can be the reason. The last case sends a perfect grant under the
    // wrong certificate.
    const Case kCases[] = {
        {"empty body", {200, "application/json", ""}},
        {"not JSON", {200, "text/html", "<html>"}},
        {"wrong type", {200, "application/json", R"({"status":"0"})"}},
        {"refused", {200, "application/json", grantBody(1, "mqtts://b:1", "u", kPassword)}},
        {"no broker", {200, "application/json", grantBody(0, "", "u", kPassword)}},
        {"no user", {200, "application/json", grantBody(0, "mqtts://b:1", "", kPassword)}},
        {"no password", {200, "application/json", grantBody(0, "mqtts://b:1", "u", "")}},
        {"redirect not followed", {302, "text/plain", ""}},
        {"over 1 MiB", {200, "application/json", grantBody(0, "mqtts://b:1", "u", kPassword) + std::string(1 << 20, ' ')}},
        {"certificate for another host", {200, "application/json", grantBody(0, "mqtts://b:1", "u", kPassword)}, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto fake = cloud(c.answer, c.rightName);
        auto grant = GetBroker(server(*fake), kUuid);
        ASSERT_FALSE(grant);
        // Most of these replies contain the password, and error text tends to end up in logs, so
        // the message must not quote the reply.
        EXPECT_EQ(grant.error().msg.find(kPassword), std::string::npos) << grant.error().msg;
    }
}

TEST_F(CloudCalls, ACloudServerSettingThatIsNoHostSendsNothing) {
    // Put into a URL, these would add a path, a user, a query or a fragment, or leave the host
    // empty, so the request would go somewhere other than the setting appears to say.
    for (const std::string bad : {"", "localhost/x", "user@localhost", "localhost?a", "localhost#f"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(GetBroker(bad, kUuid));
    }
}

TEST_F(CloudCalls, FetchOfAPinnedKeyIgnoresNameAndAuthority) {
    // A certificate for another name: only its key counts.
    auto fake = cloud({200, "application/json", "{}"}, false);
    // The address is an IP while the certificate names cloud.invalid, so an ordinary name check
    // could not succeed here.
    const std::string url = "https://127.0.0.1:" + std::to_string(fake->Port()) + "/api/x";
    auto pin = PublicKeyPin(other_->cert);
    ASSERT_TRUE(pin) << pin.error().msg;
    EXPECT_TRUE(pin->starts_with("sha256//"));
    auto reply = Fetch(url, "GET", "ignored", {}, {*pin, 1024});
    ASSERT_TRUE(reply) << reply.error().msg;
    EXPECT_EQ(*reply, "{}");
    // The body given to a GET is dropped, not sent.
    EXPECT_EQ(fake->Requests().back().body, "");

    // This key belongs to a certificate of the same trusted authority, yet it is refused: with a
    // pin set, the issuer does not make up for a different key.
    auto wrongPin = PublicKeyPin(good_->cert);
    ASSERT_TRUE(wrongPin);
    EXPECT_FALSE(Fetch(url, "GET", "", {}, {*wrongPin, 1024}));
    EXPECT_FALSE(Fetch(url, "GET", "", {}));  // no pin: the name is checked
    // Still only the first request: both refused calls ended before any HTTP data reached the
    // server.
    EXPECT_EQ(fake->Requests().size(), 1u);
}

TEST_F(CloudCalls, FetchHeadersReplaceTheirNamesakes) {
    auto fake = cloud({200, "application/json", "{}"});
    const std::string url = "https://localhost:" + std::to_string(fake->Port()) + "/p?q=1";
    // Header names match without regard to case: the lower-case content-type takes the place of
    // the default one, and Accept is found below as "accept".
    ASSERT_TRUE(Fetch(url, "POST", "{\"a\":1}", {{"content-type", "text/plain"}, {"token", "t1"}, {"Accept", "x/y"}}));
    const auto r = fake->Requests().back();
    EXPECT_EQ(r.target, "/p?q=1");
    EXPECT_EQ(r.body, "{\"a\":1}");
    EXPECT_EQ(r.headers.at("content-type"), "text/plain");
    EXPECT_EQ(r.headers.at("token"), "t1");
    EXPECT_EQ(r.headers.at("accept"), "x/y");
    EXPECT_FALSE(r.headers.contains("expect"));

    // Only the exact spellings GET and POST are used successfully here; "get" in lower case is
    // refused just like PUT and DELETE.
    for (const std::string method : {"PUT", "DELETE", "get"}) {
        auto refused = Fetch(url, method, "", {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().msg, kErrMethodNotSupported);
    }
    EXPECT_FALSE(Fetch("http://localhost:" + std::to_string(fake->Port()) + "/", "GET", "", {}));
    // The count covers the three refused methods and the plain http address: none of them produced
    // a request.
    EXPECT_EQ(fake->Requests().size(), 1u);
}

// Derives from CloudCalls for its suite setup: the login needs the database connection and the
// signing key. The HTTPS server is not used here.
class CloudLoginTest : public CloudCalls {
protected:
    void SetUp() override { ASSERT_TRUE(users.DeleteMany(db::D{})); }
    // The user name is made from the alias, so alias "a" is stored as "U a", which the list test
    // expects back. An empty `pwd` stands for a user without a password.
    void addUser(const std::string& alias, const std::string& phone, const std::string& pwd) {
        ASSERT_TRUE(users.InsertOne(db::D{{"uname", "U " + alias}, {"alias", alias}, {"phone", phone}, {"pwd", pwd}}));
    }
    db::Collection users{"user"};
};

TEST_F(CloudLoginTest, LogsInTheUserOfThePhoneNumber) {
    addUser("teacher", "13800000001", *model::HashPassword("pw"));
    auto login = CloudLogin("13800000001");
    ASSERT_TRUE(login) << login.error().msg;
    ASSERT_TRUE(login->User);
    EXPECT_EQ(login->User->Alias, "teacher");
    // The stored hash is blanked in the returned user, so it does not leave the server with the
    // login.
    EXPECT_EQ(login->User->Pwd, "");
    // Parsing the token proves that it was signed with the current key, and its Id is the alias,
    // not the phone number.
    auto claims = common::websrv::token::ParseToken(login->Token);
    ASSERT_TRUE(claims) << claims.error().msg;
    EXPECT_EQ(claims->Id, "teacher");
}

TEST_F(CloudLoginTest, RefusalsAndTheEmptyPhone) {
    addUser("nopw", "13800000002", "");
    addUser("", "13800000003", *model::HashPassword("pw"));
    struct Case {
        const char* phone;
        const char* error;
    };
    // Two ways to be found and still refused: the first user has no password, the second has a
    // password but no alias. The third number belongs to nobody, so the store's own "no documents"
    // error comes through unchanged.
    const Case kCases[] = {
        {"13800000002", kErrNoManagerRight},
        {"13800000003", kErrNoManagerRight},
        {"13899999999", db::kErrNoDocuments},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.phone);
        auto login = CloudLogin(c.phone);
        ASSERT_FALSE(login);
        EXPECT_EQ(login.error().msg, c.error);
    }
    // An empty phone number is neither an error nor a login: the call succeeds with no token and
    // no user, so callers have to look at the token, not just at success.
    auto empty = CloudLogin("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Token, "");
    EXPECT_FALSE(empty->User);
}

TEST_F(CloudLoginTest, TheCloudGetsOnlyUsersWithAPhoneKey) {
    addUser("a", "1", "x");
    addUser("b", "", "x");
    // Written without the addUser helper because the `phone` key must be absent altogether. User
    // "b" has the key with an empty value and is listed; this one is left out, so what counts is
    // the key, not its content.
    ASSERT_TRUE(users.InsertOne(db::D{{"uname", "no phone"}, {"alias", "c"}}));
    auto list = GetCloudUsers();
    ASSERT_TRUE(list) << list.error().msg;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Alias, "a");
    EXPECT_EQ((*list)[0].Phone, "1");
    EXPECT_EQ((*list)[0].Uname, "U a");
    EXPECT_EQ((*list)[1].Alias, "b");
}

}  // namespace
}  // namespace nv::nvserver::api
