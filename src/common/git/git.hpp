#pragma once
// Clones an https git repository into a folder. libgit2 has no network timeouts, so
// the clone runs in a helper process that reports its progress over a pipe and is
// killed when it stalls or takes too long; the caller always gets an answer.
#include "common/utils/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nv::common::git {

inline constexpr std::chrono::seconds kStallLimit{30};
inline constexpr std::chrono::minutes kTimeLimit{10};
inline constexpr std::uint64_t kMaxReceivedBytes = 256ull << 20;

struct CloneProgress {
    std::uint64_t ReceivedObjects = 0;
    std::uint64_t TotalObjects = 0;
    std::uint64_t ReceivedBytes = 0;
};

struct CloneOptions {
    std::chrono::milliseconds StallLimit = kStallLimit;  // the longest time without progress
    std::chrono::milliseconds TimeLimit = kTimeLimit;    // for the whole clone
    std::uint64_t MaxReceivedBytes = kMaxReceivedBytes;
    std::function<void(const CloneProgress&)> OnProgress;  // runs on the caller's thread
};

// Accepts "https://host/..." without a user name or password in it.
Status CheckCloneUrl(std::string_view url);

// Clones the default branch with its whole history into `dir` (which must not exist or
// be empty), without credentials and without any git configuration of the machine or
// the user. Certificates are checked against the system's authorities, or against
// the file SSL_CERT_FILE names when it is set. On failure `dir` may be left partly filled.
Status Clone(const std::string& url, const std::string& dir, const CloneOptions& opts = {});

}  // namespace nv::common::git
