#include "common/config.hpp"
#include "common/paths/paths.hpp"
#include "common/utils/files.hpp"
#include "common/websrv/token/internal.hpp"
#include "common/websrv/token/token.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace nv::common::websrv::token {
namespace {

constexpr const char* kKeyFile = "token.key";
constexpr std::size_t kKeyLen = 32;

// Set once at start-up, before any request is served.
std::string gSignKey;

Result<std::string> readKeyFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("open " + path + ": " + std::strerror(errno));
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("read " + path + ": input/output error");
    return key;
}

// Never readable by others.
Result<std::string> makeKeyFile(const std::string& path) {
    std::string key(kKeyLen, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
        return Fail("random token key failed");
    if (auto st = utils::WriteFileAtomic(path, key, 0600); !st) return std::unexpected(st.error());
    return key;
}

Result<std::string> loadKey() {
    if (auto setting = GetSetting(kSettingTokenKey); !setting.empty()) return setting;
    const std::string path = paths::HomeFile(kKeyFile);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        auto key = readKeyFile(path);
        if (!key || !key->empty()) return key;
    }
    return makeKeyFile(path);
}

}  // namespace

const std::string& signKey() { return gSignKey; }

Status InitSignKey() {
    auto key = loadKey();
    if (!key) return std::unexpected(key.error());
    gSignKey = std::move(*key);
    return {};
}

}  // namespace nv::common::websrv::token
