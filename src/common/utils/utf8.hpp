#pragma once
// UTF-8 code points, one at a time.
#include <string>
#include <string_view>
#include <utility>

namespace nv::common::utils {

// The code point at the front of a non-empty `s` and its width in bytes; width -1 for a
// malformed sequence (overlong, a surrogate, above U+10FFFF or cut short).
std::pair<char32_t, int> DecodeRune(std::string_view s);

// Appends the UTF-8 of a code point up to U+10FFFF.
void AppendRune(std::string& out, char32_t cp);

}  // namespace nv::common::utils
