// HS256 tokens: header.claims.signature, each part unpadded base64url.
#include "common/config.hpp"
#include "common/utils/utils.hpp"
#include "common/websrv/token/internal.hpp"
#include "common/websrv/token/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/utils/date.hpp"

#include <optional>

namespace nv::common::websrv::token {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kAlg = "HS256";

// Standard base64 with its padding cut and two characters swapped: the bytes FB FF encode to
// "+/8=" and come out as "-_8".
std::string base64Url(std::string_view bytes) {
    std::string s = utils::Base64Encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return s;
}

// Only the unpadded URL alphabet is a token part.
std::optional<std::string> unBase64Url(std::string_view text) {
    // Four characters carry three bytes. A remainder of 2 or 3 characters gives one or two bytes,
    // but a single one holds 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string s;
    s.reserve(text.size() + 3);
    for (char c : text) {
        // Without this check '+' would decode just as '-' does, and one token could be spelled in
        // several ways.
        if (c == '+' || c == '/' || c == '=') return std::nullopt;
        s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    while (s.size() % 4) s.push_back('=');
    return utils::Base64Decode(s);
}

std::optional<std::string> hs256(std::string_view signingInput) {
    const std::string& key = signKey();
    // With no key loaded nothing is signed: CreateToken reports an error and ParseToken refuses
    // the token as invalid.
    if (key.empty()) return std::nullopt;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &len))
        return std::nullopt;
    // SHA-256 gives 32 bytes, so the signature part of a token is 43 characters long.
    return std::string(reinterpret_cast<const char*>(mac), len);
}

// Valid JSON that is not an object, such as an array, counts as a failure too; ParseToken relies
// on this when it calls as_object on the header.
std::optional<json::Value> decodeObject(std::string_view part) {
    auto raw = unBase64Url(part);
    if (!raw) return std::nullopt;
    auto v = json::Parse(*raw);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
}

}  // namespace

Result<std::string> CreateToken(const Claims& claims) {
    // The signature covers the encoded text, so ParseToken can check it over the received
    // characters without serializing the claims again.
    const std::string input = base64Url(kHeader) + "." + base64Url(json::Marshal(claims));
    auto mac = hs256(input);
    if (!mac) return Fail("token signing key not loaded");
    return input + "." + base64Url(*mac);
}

Result<std::string> GenerateToken(const std::string& alias) {
    const std::int64_t now = common::utils::UnixNow();
    Claims claims;
    claims.ExpiresAt = now + kTokenExpire;
    claims.Id = alias;
    claims.Issuer = kIssuer;
    claims.NotBefore = now;
    // Ties the token to this server; ParseToken compares it with the same constant.
    claims.Subject = NV_SERVER_ID;
    return CreateToken(claims);
}

// Every failure is found first and the error chosen afterwards, in the order
// malformed, expired, not valid yet, anything else.
Result<Claims> ParseToken(std::string_view token) {
    const std::size_t dot1 = token.find('.');
    // A missing first dot is passed on as npos, since npos + 1 would wrap to 0 and search from the
    // start. For "a.b.c" the dots are at 1 and 3, and the signed input is "a.b".
    const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        return Fail(kErrTokenMalformed);
    const std::string_view signingInput = token.substr(0, dot2);
    const auto header = decodeObject(token.substr(0, dot1));
    const auto payload = decodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1));
    const auto signature = unBase64Url(token.substr(dot2 + 1));
    Claims claims;
    if (!header || !payload || !signature || !json::FromValue(*payload, claims)) return Fail(kErrTokenMalformed);

    const std::int64_t now = common::utils::UnixNow();
    // The second of expiry is already too late: with ExpiresAt 1000 a token holds at 999 and is
    // refused at 1000. Zero passes here and is refused after the signature check.
    if (claims.ExpiresAt != 0 && claims.ExpiresAt <= now) return Fail(kErrTokenExpired);
    if (claims.NotBefore > now) return Fail(kErrTokenNotValidYet);

    const auto* alg = header->as_object().if_contains("alg");
    // The header's alg is only compared, never used to pick an algorithm, so a token naming
    // another one is refused whatever its signature.
    if (!alg || !alg->is_string() || alg->as_string() != kAlg) return Fail(kErrTokenInvalid);
    const auto want = hs256(signingInput);
    // The sizes are compared first because the signature's length comes from the token, and
    // CRYPTO_memcmp would read past a shorter one.
    if (!want || want->size() != signature->size() ||
        CRYPTO_memcmp(want->data(), signature->data(), want->size()) != 0)
        return Fail(kErrTokenInvalid);
    // A token without expiry is none of ours; one for another server is refused like a forged one.
    if (claims.ExpiresAt == 0 || claims.Subject != NV_SERVER_ID) return Fail(kErrTokenInvalid);
    return claims;
}

// In Unix seconds, and only for a token that passes every check of ParseToken; otherwise its error
// is handed on unchanged.
Result<std::int64_t> ParseTokenExpiry(std::string_view token) {
    auto claims = ParseToken(token);
    if (!claims) return std::unexpected(claims.error());
    return claims->ExpiresAt;
}

}  // namespace nv::common::websrv::token
