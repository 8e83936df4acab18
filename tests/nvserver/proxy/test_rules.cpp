// The agent's rules for what the cloud may ask: relayed urls and headers, broker
// addresses, signatures and the WebSocket queue.
#include "common/paths/paths.hpp"
#include "common/utils/utils.hpp"
#include "nvserver/proxy/forward.hpp"
#include "nvserver/proxy/link.hpp"
#include "nvserver/proxy/proxy.hpp"
#include "nvserver/proxy/rpc.hpp"
#include "nvserver/proxy/sign.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nv::nvserver::proxy {
namespace {

// Dots count when they make up a whole segment, plain or percent-encoded: /api/.%2e is refused as
// "..", while "..a" and "b." pass. The prefix includes its slash, so /api/ is accepted and /api is
// not.
TEST(RelayRules, UrlsUnderApiWithoutDotSegmentsOrBreaks) {
    struct Case {
        // A view can carry its own length, which the NUL case needs: all 8 bytes are checked,
        // where a plain literal would end after the 6 of /api/x.
        std::string_view url;
        bool ok;
    };
    const Case kCases[] = {
        {"/api/view/loginUser", true},
        {"/api/media/list?page=1&name=a..b", true},
        {"/api/x/..a/b.", true},
        {"/api/x?path=../y", true},  // only the path is a path
        {"/api/", true},
        {"login", false},
        {"/api", false},
        {"/apix/view", false},
        {"/static/app.css", false},
        {"https://evil/api/x", false},
        {"/api/../login", false},
        {"/api/x/./y", false},
        {"/api/x/..", false},
        {"/api/%2e%2e/login", false},
        {"/api/%2E./login", false},
        {"/api/.%2e", false},
        {"/api/x/%2e/y", false},
        {"/api/x\\..\\y", false},
        {"/api/x\r\nHost: evil", false},
        {"/api/x\n", false},
        {std::string_view("/api/x\0y", 8), false},
        {"/api/x#frag", false},
    };
    for (const auto& c : kCases) EXPECT_EQ(RelayUrlValid(c.url), c.ok) << c.url;
}

TEST(RelayRules, OnlyFourHeadersPassAndNoLineBreaks) {
    // Names match without regard to case but otherwise exactly: "Accept " with its trailing space
    // is dropped.
    const std::map<std::string, std::string> given{
        {"TOKEN", "t"},          {"content-type", "application/json"}, {"Accept", "*/*"},
        {"accept-language", "zh"}, {"Host", "evil"},                     {"Cookie", "c=1"},
        {"Content-Length", "9"}, {"X-Forwarded-For", "1.2.3.4"},      {"Accept-Encoding", "gzip"},
        {"Accept ", "sp"},
    };
    // The result keeps the map's byte order, in which capitals sort before small letters, and the
    // spelling the names were given in.
    const api::HeaderList want{
        {"Accept", "*/*"}, {"TOKEN", "t"}, {"accept-language", "zh"}, {"content-type", "application/json"}};
    EXPECT_EQ(RelayHeaders(given), want);

    // The length 3 keeps the NUL and the b; without it the string would be a harmless "a". A bad
    // value removes the header rather than being cleaned.
    for (const std::string& bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_TRUE(RelayHeaders({{"token", bad}}).empty()) << bad;
}

TEST(BrokerAddress, SchemesMapToWhatPahoReads) {
    struct Case {
        std::string_view given, uri;
        bool tls;
    };
    // Aliases become tcp or ssl, whatever their case, while ws and wss stay as they are.
    const Case kCases[] = {
        {"tcp://b:1883", "tcp://b:1883", false},   {"mqtt://b:1883", "tcp://b:1883", false},
        {"MQTT://b:1883", "tcp://b:1883", false},  {"ssl://b:8883", "ssl://b:8883", true},
        {"tls://b:8883", "ssl://b:8883", true},    {"tcps://b:8883", "ssl://b:8883", true},
        {"mqtts://b:8883", "ssl://b:8883", true},  {"ws://b/mqtt", "ws://b/mqtt", false},
        {"wss://b:443/mqtt", "wss://b:443/mqtt", true},
    };
    for (const auto& c : kCases) {
        auto uri = MapBrokerUri(c.given);
        ASSERT_TRUE(uri) << c.given;
        EXPECT_EQ(uri->Uri, c.uri);
        EXPECT_EQ(uri->Tls, c.tls) << c.given;
    }
    // No scheme, two unsupported ones, a scheme without a host, and nothing at all.
    for (std::string_view bad : {"b:1883", "http://b", "unix:///tmp/s", "ssl://", ""}) EXPECT_FALSE(MapBrokerUri(bad)) << bad;
}

class SignatureTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("NV_ROOT", root.Path().c_str(), 1); }
    // An empty salt writes a configuration without the key, so that case covers a missing setting.
    void salt(const std::string& s) {
        testsupport::WriteFile(common::paths::ConfigFile(), s.empty() ? "{}" : R"({"cloud-salt":")" + s + "\"}");
    }
    testsupport::TempDir root;
};

TEST_F(SignatureTest, Md5OfTextThenSalt) {
    EXPECT_EQ(Signature("dev1", "0123456789abcdef"), common::utils::GetMd5Sum("dev10123456789abcdef"));
}

TEST_F(SignatureTest, SaltsShorterThanSixteenCharactersRefuseAll) {
    struct Case {
        std::string salt;
        bool accepted;
    };
    // Length is counted in characters: seven Chinese ones take 21 bytes and would pass a byte
    // count of sixteen.
    const Case kCases[] = {
        {"0123456789abcdef", true},
        {"一二三四五六七八九十一二三四五六", true},  // 16 characters, 48 bytes
        {"0123456789abcde", false},
        {"一二三四五六七", false},  // 21 bytes but 7 characters
        {"", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.salt);
        salt(c.salt);
        // The signature is made with the very salt configured, so in the refused cases it is
        // correct and the salt's length alone decides.
        EXPECT_EQ(SignatureValid("13800000001", Signature("13800000001", c.salt)), c.accepted);
        EXPECT_FALSE(SignatureValid("13800000002", Signature("13800000001", c.salt)));
    }
}

TEST_F(SignatureTest, OnlyTheExactSignaturePasses) {
    const std::string s = "0123456789abcdef";
    salt(s);
    const std::string right = Signature("dev1", s);
    std::string upper = right;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& bad : {upper, right.substr(1), right + "0", std::string(), Signature("dev1", s + "x")})
        EXPECT_FALSE(SignatureValid("dev1", bad)) << bad;
    // Shows that the salt was in force, so the refusals above came from the signatures.
    EXPECT_TRUE(SignatureValid("dev1", right));
}

TEST(WebSocketQueue, TakesNothingBeforeTheGrantAndAtMostAHundred) {
    WsForwardQueue q;
    // Refused and not kept for later: the first value popped below is 0, not "early".
    EXPECT_FALSE(q.Post(common::json::Value("early")));
    q.Open();
    for (std::size_t i = 0; i < kWsChanCapacity; ++i) ASSERT_TRUE(q.Post(common::json::Value(static_cast<int>(i))));
    EXPECT_FALSE(q.Post(common::json::Value("the 101st")));
    // Values leave in the order they came, and the refused one pushed nothing out. Taking one
    // makes room for exactly one more.
    EXPECT_EQ(q.Pop(), common::json::Value(0));
    EXPECT_TRUE(q.Post(common::json::Value("room again")));
}

TEST(WebSocketQueue, AnAgentWithoutGrantQueuesNothing) {
    // Never started, so it has no grant: its queue is still closed and its id empty.
    Agent agent;
    EXPECT_FALSE(agent.PostWebsocketMsg(common::json::Value("msg")));
    EXPECT_EQ(agent.ServerId(), "");
}

}  // namespace
}  // namespace nv::nvserver::proxy
