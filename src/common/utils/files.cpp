#include "common/utils/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace nv::common::utils {
namespace {

Error sysError(const std::string& what, const std::string& path) {
    return Error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::unexpected(sysError("create", tmp));
    // The mode given to open is narrowed by the umask; a stale temporary file keeps its own.
    bool written = ::fchmod(fd, mode) == 0;
    written = written && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
    const Error writeErr = written ? Error() : sysError("write", tmp);
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const Error err = written ? sysError("rename", tmp) : writeErr;
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    return {};
}

}  // namespace nv::common::utils
