#pragma once
// Login tokens (HS256 JSON Web Tokens with issuer "norvale" and subject NV_SERVER_ID),
// the login route, the token check of the /api group and the two /api routes that
// renew a token and show the caller.
#include "common/json/json.hpp"
#include "common/utils/error.hpp"
#include "common/websrv/context.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nv::common::websrv::token {

inline constexpr std::int64_t kTokenExpire = 30758400;  // seconds: 356 days
inline constexpr const char* kIssuer = "norvale";

inline constexpr const char* kErrTokenExpired = "token is expired";
inline constexpr const char* kErrTokenNotValidYet = "token not active yet";
inline constexpr const char* kErrTokenMalformed = "that's not even a token";
inline constexpr const char* kErrTokenInvalid = "couldn't handle this token";

// The standard claims; the token check files them under the request key "claims".
struct Claims {
    std::string Audience;
    std::int64_t ExpiresAt = 0;
    std::string Id;  // the login alias
    std::int64_t IssuedAt = 0;
    std::string Issuer;
    std::int64_t NotBefore = 0;
    std::string Subject;
};
constexpr auto NvFields(std::type_identity<Claims>) {
    using json::Field;
    return std::tuple{Field("aud", &Claims::Audience).OmitEmpty(), Field("exp", &Claims::ExpiresAt).OmitEmpty(),
                      Field("jti", &Claims::Id).OmitEmpty(),       Field("iat", &Claims::IssuedAt).OmitEmpty(),
                      Field("iss", &Claims::Issuer).OmitEmpty(),   Field("nbf", &Claims::NotBefore).OmitEmpty(),
                      Field("sub", &Claims::Subject).OmitEmpty()};
}

// Loads the signing key once at start-up: the "token-key" setting when it is set, else
// the key file in the server's home folder, made with 32 random bytes (mode 0600) when
// missing. Before it succeeds no token can be made or accepted.
Status InitSignKey();

// A token for `alias` issued now.
Result<std::string> GenerateToken(const std::string& alias);
// Signs any claims.
Result<std::string> CreateToken(const Claims& claims);
// The claims of a valid token, or the error whose text is one of the four above.
Result<Claims> ParseToken(std::string_view token);
// For the WebSocket: the expiry (Unix seconds) of a valid token, or the error as ParseToken.
Result<std::int64_t> ParseTokenExpiry(std::string_view token);

// The chain handler of the /api group: checks the header "token" and sets the request
// keys "claims", "alias" and "user" (std::shared_ptr<nvserver::model::LoginUser>).
HandlerFunc JWTAuth();
// The admission check of the /api group: a request with a body whose header "token"
// is missing, invalid or expired, or names no user, gets JWTAuth's refusal before its
// body is read; else the request keys are set as JWTAuth sets them, for the route's
// permission check on the header.
HandlerFunc TokenAdmission();

// The body limit of POST "/login" (a user name and a password in JSON).
inline constexpr std::size_t kMaxLoginBody = 4 * 1024;

// POST "/login".
void login(Context& c);
// GET "/refresh" under /api.
void refresh(Context& c);
// GET "/view/loginUser" under /api.
void viewLoginUser(Context& c);

}  // namespace nv::common::websrv::token
