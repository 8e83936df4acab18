#pragma once
// Small shared helpers: digests, random tags, Base64 of a file, running commands,
// a locked FIFO queue, package loggers, files written whole.
#include "common/utils/error.hpp"
#include "common/utils/exec.hpp"
#include "common/utils/files.hpp"
#include "common/utils/logger.hpp"
#include "common/utils/queue.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nv::common::utils {

// Lower-case hexadecimal digests of the text's bytes.
std::string GetMd5Sum(std::string_view text);
Result<std::string> GetSHA256FromString(std::string_view text);

// A random version-4 UUID as 32 lower-case hex digits, without dashes.
std::string NewConfigTag();

// The whole file in standard Base64 with padding.
Result<std::string> GetFileB64(const std::string& path);

std::string Base64Encode(std::string_view bytes);
// Standard Base64 with padding; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);
std::string HexEncode(std::string_view bytes);

}  // namespace nv::common::utils
