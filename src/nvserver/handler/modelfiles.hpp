#pragma once
// The model files of a cloned repository.
#include <cstdint>
#include <string>
#include <vector>

namespace nv::nvserver::handler {

inline constexpr std::uint64_t kMaxModelFileBytes = 1ull << 20;
inline constexpr std::uint64_t kMaxModelFilesBytes = 64ull << 20;

struct ModelFiles {
    std::vector<std::string> Contents;  // in walk order
    int TooLarge = 0;  // files over kMaxModelFileBytes, and every file after kMaxModelFilesBytes were read
};

// Walks `root` depth first, the names of each folder in ascending byte order, and reads
// every regular file whose name ends in ".json". Links, to files or folders, and paths
// that cannot be read are passed over; a root that cannot be read gives nothing.
ModelFiles ReadModelFiles(const std::string& root);

}  // namespace nv::nvserver::handler
