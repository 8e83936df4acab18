#pragma once
// Files read whole, files that must be whole or absent, and secret key files.
#include "common/utils/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace nv::common::utils {

// The file's bytes; the error names the path and the system's reason.
Result<std::string> ReadFile(const std::string& path);

// Writes all of `data` to the descriptor, in as many writes as it takes; false with
// errno set when one fails.
bool WriteAll(int fd, std::string_view data);

// Writes `data` under a temporary name in the same folder with `mode`, then renames it
// over `path`, so readers see the old file or the new one and never a part; the folder
// is made when missing. A secret written this way is never readable by others, not even
// while it is being written.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The key held in `path`; when the file is missing or empty, `size` fresh random bytes
// written there first (mode 0600). A file that exists but cannot be read is an error.
Result<std::string> LoadOrMakeKeyFile(const std::string& path, std::size_t size);

}  // namespace nv::common::utils
