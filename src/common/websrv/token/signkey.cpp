/*
 * Keeps the process's one signing key in memory: InitSignKey fills it, and signKey hands out a
 * reference to it that reads as an empty string until then.
 */
#include "common/config.hpp"
#include "common/paths/paths.hpp"
#include "common/utils/files.hpp"
#include "common/websrv/token/internal.hpp"
#include "common/websrv/token/token.hpp"

namespace nv::common::websrv::token {
namespace {

constexpr const char* kKeyFile = "token.key";
constexpr std::size_t kKeyLen = 32;

// Set once at start-up, before any request is served.
std::string gSignKey;

Result<std::string> loadKey() {
    if (auto setting = GetSetting(kSettingTokenKey); !setting.empty()) return setting;
    return utils::LoadOrMakeKeyFile(paths::HomeFile(kKeyFile), kKeyLen);
}

}  // namespace

const std::string& signKey() { return gSignKey; }

Status InitSignKey() {
    auto key = loadKey();
    if (!key) return std::unexpected(key.error());
    // Reached only with a loaded key, so a failed load leaves the stored value as it was.
    gSignKey = std::move(*key);
    return {};
}

}  // namespace nv::common::websrv::token
