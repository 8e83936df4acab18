// Login tokens from the "token" header. A token that passes is one of ours: for this
// server and not expired, and its claims sign again into a token that passes with the
// same claims.
#include "common/config.hpp"
#include "common/websrv/token/token.hpp"
#include "fuzz.hpp"

#include <chrono>
#include <fstream>

namespace token = nv::common::websrv::token;
namespace json = nv::common::json;
using nv::fuzz::Check;

namespace {

// The signing key of the corpus's valid tokens.
constexpr const char* kConfig = R"({"token-key":"fuzz-signing-key"})";

void setUp() {
    static nv::fuzz::TempDir root;
    std::filesystem::create_directories(root.Path() + "/etc");
    std::ofstream(root.Path() + "/etc/nvserver.conf") << kConfig;
    ::setenv("NV_ROOT", root.Path().c_str(), 1);
    Check(token::InitSignKey().has_value(), "the signing key loads");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    const auto claims = token::ParseToken(nv::fuzz::Text(data, size));
    if (!claims) return 0;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    Check(claims->Subject == nv::common::NV_SERVER_ID, "a valid token is for this server");
    Check(claims->ExpiresAt > now, "a valid token has not expired");
    const auto again = token::CreateToken(*claims);
    Check(again.has_value(), "valid claims sign again");
    const auto reread = token::ParseToken(*again);
    Check(reread.has_value() && json::Marshal(*reread) == json::Marshal(*claims), "signed claims read back as themselves");
    return 0;
}
