/*
 * Reads and writes whole files through raw descriptors, retrying interrupted calls and reporting
 * failures with the path and errno text. An atomic write fills and syncs a temporary file, then
 * renames it over the target. Key files build on both: an existing key is read, and a new one is
 * written atomically before it is returned.
 */
#include "common/utils/files.hpp"

#include "common/utils/posix.hpp"

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace nv::common::utils {
namespace {

// Reads errno, so call it before another system call can change it.
Error sysError(const std::string& what, const std::string& path) {
    return Error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so one is supplied for the caller's message.
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<std::string> ReadFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(sysError("open", path));
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(sysError("read", path));
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    std::error_code ec;
    // The result is not checked here, because a folder that is still missing makes mkostemp fail
    // and report it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // A fresh name for each write: writers of the same file, in this process or another,
    // never share a temporary file. It is made with mode 0600, then given `mode`.
    std::string tmp = path + ".tmpXXXXXX";
    // Replaces the X's inside tmp itself, so the later calls and messages use the real name.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("create", tmp));
    bool written = ::fchmod(fd, mode) == 0;
    // Synced before the rename, so that a crash does not leave the final name on data that never
    // reached the disk.
    written = written && WriteAll(fd, data) && ::fsync(fd) == 0;
    // The error text is built before close, which may overwrite errno.
    const Error writeErr = written ? Error() : sysError("write", tmp);
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const Error err = written ? sysError("rename", tmp) : writeErr;
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    return {};
}

Result<std::string> LoadOrMakeKeyFile(const std::string& path, std::size_t size) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        auto key = ReadFile(path);
        // Passes on a read error as well as a key; only an empty file goes on to be filled.
        if (!key || !key->empty()) return key;
    }
    std::string key(size, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
        return Fail("random key for " + path + " failed");
    // A key that could not be saved is not returned, since the next call could not find it again.
    if (auto st = WriteFileAtomic(path, key, 0600); !st) return std::unexpected(st.error());
    return key;
}

}  // namespace nv::common::utils
