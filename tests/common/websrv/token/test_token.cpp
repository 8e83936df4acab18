/*
 * Checks token issuing and parsing from two sides: tokens that GenerateToken makes, and tokens
 * assembled here from JSON text, Base64 and OpenSSL's HMAC. The helpers build on one another,
 * ending in a forged token whose header, claims, key and digest can each be varied alone. The
 * loaded signing key is state shared by the whole process, so InitSignKey has to run after the
 * settings are written and before a token is made or parsed. The last test switches NV_ROOT and
 * loads other keys, then puts both back.
 */
#include "common/config.hpp"
#include "common/utils/utils.hpp"
#include "fixture.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <chrono>

namespace nv::common::websrv::token {
namespace {

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Turns standard Base64 into the URL form by dropping the padding and swapping two characters: the
// single byte 0xFB encodes as "+w==" and comes out as "-w".
std::string b64url(std::string_view bytes) {
    std::string s = utils::Base64Encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

// Returns the raw digest, 32 bytes for SHA-256 and 64 for SHA-512. It may contain zero bytes, so
// the string is built from the length HMAC reports.
std::string mac(const EVP_MD* md, std::string_view key, std::string_view input) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

// A token made by hand: header and claims as given, signed with `key`.
std::string forge(const std::string& header, const std::string& claims, std::string_view key = kTestKey,
                  const EVP_MD* md = EVP_sha256()) {
    // The signature covers the encoded text with its dot, not the JSON itself, so even a change of
    // key order in the header needs a new signature.
    const std::string input = b64url(header) + "." + b64url(claims);
    return input + "." + b64url(mac(md, key, input));
}

// `sub` is pasted in unescaped and must hold no quotes or backslashes.
std::string claimsJson(std::int64_t exp, std::int64_t nbf, const std::string& sub = NV_SERVER_ID) {
    return R"({"exp":)" + std::to_string(exp) + R"(,"jti":"alice","iss":"norvale","nbf":)" + std::to_string(nbf) +
           R"(,"sub":")" + sub + "\"}";
}

class TokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WriteSettings();
        ASSERT_TRUE(InitSignKey());
    }
};

TEST_F(TokenTest, RoundTripCarriesTheClaims) {
    // Read before the token is made, so that NotBefore can be bracketed between two clock
    // readings; an exact comparison would fail when the second ticks over.
    const std::int64_t before = now();
    auto token = GenerateToken("alice");
    ASSERT_TRUE(token) << token.error().msg;
    const std::string header = token->substr(0, token->find('.'));
    EXPECT_EQ(header, b64url(R"({"alg":"HS256","typ":"JWT"})"));

    auto claims = ParseToken(*token);
    ASSERT_TRUE(claims) << claims.error().msg;
    EXPECT_EQ(claims->Id, "alice");
    EXPECT_EQ(claims->Issuer, "norvale");
    EXPECT_EQ(claims->Subject, NV_SERVER_ID);
    EXPECT_GE(claims->NotBefore, before);
    EXPECT_LE(claims->NotBefore, now());
    EXPECT_EQ(claims->ExpiresAt - claims->NotBefore, 30758400);
    // Claims that were never set parse as empty or zero, and the marshalled text below leaves them
    // out altogether.
    EXPECT_TRUE(claims->Audience.empty());
    EXPECT_EQ(claims->IssuedAt, 0);
    EXPECT_EQ(json::Marshal(*claims), R"({"exp":)" + std::to_string(claims->ExpiresAt) +
                                          R"(,"jti":"alice","iss":"norvale","nbf":)" +
                                          std::to_string(claims->NotBefore) + R"(,"sub":")" + NV_SERVER_ID + "\"}");
    EXPECT_EQ(ParseTokenExpiry(*token), claims->ExpiresAt);

    // A token made by another program with the same key and claims is accepted.
    EXPECT_TRUE(ParseToken(forge(R"({"typ":"JWT","alg":"HS256"})", claimsJson(now() + 60, now()))));
}

TEST_F(TokenTest, RefusedTokens) {
    // One reading serves the whole table. Expired cases lie a second in the past already, while
    // the others have at least 60 seconds of margin for the loop to run.
    const std::int64_t t = now();
    // The valid token from which several cases are cut: up to the last dot leaves two segments,
    // while keeping that dot leaves three with an empty signature, which is a different error.
    const std::string good = forge(R"({"alg":"HS256","typ":"JWT"})", claimsJson(t + 3600, t));
    const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
    struct Case {
        const char* name;
        std::string token;
        const char* want;
    };
    // The expected errors also fix the order of the checks: a malformed token is reported as such,
    // and expiry comes before both the not-before time and the signature, so an expired token with
    // a wrong key still reads as expired.
    const Case kCases[] = {
        {"empty", "", kErrTokenMalformed},
        {"random text", "not a token at all", kErrTokenMalformed},
        {"two segments", good.substr(0, good.rfind('.')), kErrTokenMalformed},
        {"four segments", good + ".x", kErrTokenMalformed},
        {"padded segment", good + "=", kErrTokenMalformed},
        {"standard alphabet", good.substr(0, good.size() - 1) + "+", kErrTokenMalformed},
        {"bad base64 character", "e*J.e30.", kErrTokenMalformed},
        {"header not JSON", forge("{alg", claimsJson(t + 60, t)), kErrTokenMalformed},
        {"claims not an object", forge(hs256, "[1]"), kErrTokenMalformed},
        {"claim of the wrong type", forge(hs256, R"({"exp":"tomorrow","sub":"x"})"), kErrTokenMalformed},
        {"expired", forge(hs256, claimsJson(t - 1, t - 100)), kErrTokenExpired},
        {"expired and not valid yet", forge(hs256, claimsJson(t - 1, t + 100)), kErrTokenExpired},
        {"expired and forged", forge(hs256, claimsJson(t - 1, t - 100), "other key"), kErrTokenExpired},
        {"not valid yet", forge(hs256, claimsJson(t + 3600, t + 60)), kErrTokenNotValidYet},
        {"wrong key", forge(hs256, claimsJson(t + 3600, t), "other key"), kErrTokenInvalid},
        {"tampered claims", b64url(hs256) + "." + b64url(claimsJson(t + 7200, t)) + good.substr(good.rfind('.')),
         kErrTokenInvalid},
        {"no signature", good.substr(0, good.rfind('.') + 1), kErrTokenInvalid},
        {"alg none", b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claimsJson(t + 60, t)) + ".",
         kErrTokenInvalid},
        {"alg HS512 with the key", forge(R"({"alg":"HS512","typ":"JWT"})", claimsJson(t + 60, t), kTestKey, EVP_sha512()),
         kErrTokenInvalid},
        {"no alg", forge(R"({"typ":"JWT"})", claimsJson(t + 60, t)), kErrTokenInvalid},
        {"other server", forge(hs256, claimsJson(t + 60, t, "another-server")), kErrTokenInvalid},
        {"no expiry", forge(hs256, R"({"jti":"alice","sub":")" + std::string(NV_SERVER_ID) + "\"}"), kErrTokenInvalid},
    };
    // An accepted token ends the test at once, because the next line needs an error to read; a
    // wrong message only fails its own case. ParseTokenExpiry must refuse with the same message.
    for (const auto& c : kCases) {
        auto got = ParseToken(c.token);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().msg, c.want) << c.name;
        EXPECT_EQ(ParseTokenExpiry(c.token).error().msg, c.want) << c.name;
    }
}

TEST(SignKey, KeyFileIsMadeOnceAndTheSettingWins) {
    WriteSettings();
    const std::string saved = paths::Root();
    testsupport::TempDir root;
    ::setenv("NV_ROOT", root.Path().c_str(), 1);
    // Asked for after NV_ROOT changes, so that the path lies under the temporary root.
    const std::string keyFile = paths::HomeFile("token.key");

    ASSERT_TRUE(InitSignKey());
    struct stat st{};
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's mode 0100600 becomes 0600, readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::string key = testsupport::ReadFile(keyFile);
    auto token = GenerateToken("alice");
    ASSERT_TRUE(token);

    ASSERT_TRUE(InitSignKey());  // a restart keeps the key
    EXPECT_EQ(testsupport::ReadFile(keyFile), key);
    EXPECT_TRUE(ParseToken(*token));

    testsupport::WriteFile(paths::ConfigFile(), R"({"token-key":"from the setting"})");
    ASSERT_TRUE(InitSignKey());
    // The key file is still there, yet a token signed with its key is now refused, which shows
    // that the setting took its place.
    EXPECT_EQ(ParseToken(*token).error().msg, kErrTokenInvalid);

    ::setenv("NV_ROOT", saved.c_str(), 1);
    // Loads the key again under the restored root; otherwise later tests in this process would run
    // with "from the setting".
    ASSERT_TRUE(InitSignKey());
}

}  // namespace
}  // namespace nv::common::websrv::token
