#include "common/config.hpp"
#include "common/paths/paths.hpp"
#include "common/websrv/token/internal.hpp"
#include "common/websrv/token/token.hpp"

#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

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

Error sysError(const std::string& what, const std::string& path) {
    return Error(what + " " + path + ": " + std::strerror(errno));
}

Result<std::string> readKeyFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("open " + path + ": " + std::strerror(errno));
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("read " + path + ": input/output error");
    return key;
}

// Written under a temporary name with mode 0600 and renamed, so the key file is
// either whole or absent and never readable by others.
Result<std::string> makeKeyFile(const std::string& path) {
    std::string key(kKeyLen, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
        return Fail("random token key failed");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(sysError("create", tmp));
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    const Error writeErr = written ? Error() : sysError("write", tmp);
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const Error err = written ? sysError("rename", tmp) : writeErr;
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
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
