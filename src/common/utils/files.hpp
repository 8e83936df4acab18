#pragma once
// Files that must be whole or absent, and secret key files.
#include "common/utils/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace nv::common::utils {

// Writes `data` under a temporary name in the same folder with `mode`, then renames it
// over `path`, so readers see the old file or the new one and never a part; the folder
// is made when missing. A secret written this way is never readable by others, not even
// while it is being written.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole file.
Result<std::string> ReadWholeFile(const std::string& path);

// The key held in `path`; when the file is missing or empty, `size` fresh random bytes
// written there first (mode 0600). A file that exists but cannot be read is an error.
Result<std::string> LoadOrMakeKeyFile(const std::string& path, std::size_t size);

}  // namespace nv::common::utils
