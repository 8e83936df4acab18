#pragma once
// Files read whole, and files that must be whole or absent.
#include "common/utils/error.hpp"

#include <sys/types.h>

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

}  // namespace nv::common::utils
