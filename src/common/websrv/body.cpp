/*
 * Keeps a request body in a nameless file and lends it out as read-only memory. Create opens the
 * file, Append adds bytes and raises size_, and Map then makes them readable through View. Bytes
 * appended after Map stay out of the view until Map runs again.
 */
#include "common/websrv/body.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nv::common::websrv {
namespace {

Error sysError(const std::string& what, const std::string& path) {
    return Error(what + " " + path + ": " + std::strerror(errno));
}

// A file that has no name from the start where the file system offers it, else one
// whose name goes at once.
Result<utils::Fd> unnamedFile(const std::string& dir) {
    utils::Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    // These two errors can mean that O_TMPFILE is not supported here; any other, such as a missing
    // folder, is final.
    if (errno != EOPNOTSUPP && errno != EISDIR) return std::unexpected(sysError("open", dir));
    std::string name = dir + "/.body-XXXXXX";
    // mkostemp writes the real name into `name`, which unlink needs.
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(sysError("create", name));
    ::unlink(name.c_str());
    return fd;
}

}  // namespace

SpooledBody::SpooledBody(SpooledBody&& o) noexcept
    : fd_(std::move(o.fd_)),
      size_(std::exchange(o.size_, 0)),
      map_(std::exchange(o.map_, nullptr)),
      mapped_(std::exchange(o.mapped_, 0)) {}

SpooledBody& SpooledBody::operator=(SpooledBody&& o) noexcept {
    if (this != &o) {
        // The old mapping goes first, while map_ and mapped_ still describe it.
        unmap();
        fd_ = std::move(o.fd_);
        size_ = std::exchange(o.size_, 0);
        map_ = std::exchange(o.map_, nullptr);
        mapped_ = std::exchange(o.mapped_, 0);
    }
    return *this;
}

SpooledBody::~SpooledBody() { unmap(); }

void SpooledBody::unmap() {
    if (map_) ::munmap(map_, mapped_);
    map_ = nullptr;
    mapped_ = 0;
}

Result<SpooledBody> SpooledBody::Create(const std::string& dir) {
    auto fd = unnamedFile(dir);
    if (!fd) return std::unexpected(fd.error());
    return SpooledBody(std::move(*fd));
}

bool SpooledBody::Append(std::string_view bytes) {
    // write may take only part of the bytes, so the loop goes on with the rest; size_ counts just
    // what was written, even when a later write fails.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

Status SpooledBody::Map() {
    // A view taken before this call is no longer valid, as its mapping goes here.
    unmap();
    if (size_ == 0) return {};  // nothing to map: the view stays empty
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (p == MAP_FAILED) return Fail(std::string("mmap request body: ") + std::strerror(errno));
    map_ = p;
    mapped_ = size_;
    return {};
}

}  // namespace nv::common::websrv
