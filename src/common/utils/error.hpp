#pragma once
// The error value every package returns: a message text, empty when there is none.
#include <expected>
#include <string>
#include <utility>

namespace nv {

struct Error {
    std::string msg;

    Error() = default;
    explicit Error(std::string text) : msg(std::move(text)) {}
    explicit operator bool() const { return !msg.empty(); }
    const std::string& what() const { return msg; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// For functions whose only outcome is success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace nv
