#pragma once
// How request bodies are read. By default a body is read into memory up to
// kMaxBodySize; a route may set a limit of its own and have its body written to a
// file as it arrives instead (uploads larger than memory should hold). The front's
// routes all set one (websrv.hpp).
#include "common/utils/error.hpp"
#include "common/utils/posix.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nv::common::websrv {

inline constexpr std::size_t kMaxBodySize = 64ull * 1024 * 1024;

// How much of a body is read and dropped: one over its route's limit, so that the
// route can still answer it (BodyOptions::AnswerOverLimit), and one answered on its
// header, so that the connection stays in step. A larger one is not read: the
// connection closes after the answer.
inline constexpr std::uint64_t kMaxDroppedBody = 64ull * 1024 * 1024;

// Looked up once a request's header is read: a body over `Limit` is answered 413
// before it is read (or, when its length is not announced, as soon as it passes).
struct BodyOptions {
    std::size_t Limit = kMaxBodySize;
    // When set, the body goes to a file without a name in this folder, not into memory.
    std::string SpoolDir;
    // When set, a body whose announced length is over `Limit` (up to kMaxDroppedBody) is
    // read and dropped instead, and the route answers the request without it
    // (Request::BodyOverLimit); nothing of it is kept.
    bool AnswerOverLimit = false;
};

// A request body in a file without a name: it never shows in its folder and goes
// with its owner, however the request ends.
class SpooledBody {
public:
    SpooledBody() = default;
    SpooledBody(SpooledBody&& o) noexcept;
    SpooledBody& operator=(SpooledBody&& o) noexcept;
    ~SpooledBody();

    static Result<SpooledBody> Create(const std::string& dir);
    // Appends to the file; false with errno set when it could not be written.
    bool Append(std::string_view bytes);
    // Maps what was written, for View.
    Status Map();
    // The bytes once mapped.
    std::string_view View() const { return {static_cast<const char*>(map_), mapped_}; }

private:
    explicit SpooledBody(utils::Fd fd) : fd_(std::move(fd)) {}
    void unmap();

    utils::Fd fd_;
    std::uint64_t size_ = 0;
    void* map_ = nullptr;
    std::size_t mapped_ = 0;
};

}  // namespace nv::common::websrv
