// The debugging account: no stored record, its password a setting.
#include "common/config.hpp"
#include "common/websrv/token/internal.hpp"

#include <openssl/crypto.h>

namespace nv::common::websrv::token {

bool debugAccountEnabled() { return !GetSetting(kSettingDebugPassword).empty(); }

// While the setting is empty no password matches, not even an empty one. The sizes must agree
// before CRYPTO_memcmp, which reads want.size() bytes from both sides and takes the same time
// wherever they differ.
bool isDebugPassword(std::string_view password) {
    const std::string want = GetSetting(kSettingDebugPassword);
    return !want.empty() && want.size() == password.size() &&
           CRYPTO_memcmp(want.data(), password.data(), want.size()) == 0;
}

std::shared_ptr<nvserver::model::LoginUser> debugLoginUser(std::int64_t expire, std::int64_t expireAt,
                                                           std::string token) {
    // Uid and Pwd keep their defaults, since no stored record stands behind this user.
    nvserver::model::User user;
    user.Uname = "调试账号";
    user.Tid = 1;
    user.Alias = nvserver::model::kDebuggerAlias;
    user.Permission = std::vector<std::string>{"model", "rawconfig"};
    return std::make_shared<nvserver::model::LoginUser>(std::move(user), expire, expireAt, std::move(token));
}

}  // namespace nv::common::websrv::token
