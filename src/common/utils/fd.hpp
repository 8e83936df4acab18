/*
 * Closes a descriptor when its owner ends; a move leaves -1 behind, so the number has one owner.
 */
#pragma once
// Owns a file descriptor.
#include <unistd.h>

#include <utility>

namespace nv::common::utils {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // The source is emptied before reset runs, so moving an object onto itself keeps its
        // descriptor open.
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace nv::common::utils
