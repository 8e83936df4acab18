/*
 * Converts between UTF-8 and UTF-16 one code point at a time, replacing malformed input on either
 * side with U+FFFD instead of failing.
 */
#include "common/db/utf16.hpp"

#include "common/utils/utf8.hpp"

namespace nv::common::db::detail {
namespace {

constexpr char32_t kReplacement = 0xfffd;

bool isHighSurrogate(char16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool isLowSurrogate(char16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

}  // namespace

std::u16string Utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        auto [cp, width] = utils::DecodeRune(utf8.substr(i));
        // Skipping a single byte keeps the loop moving and lets decoding resume at the very next
        // byte.
        if (width < 0) cp = kReplacement, width = 1;
        i += static_cast<std::size_t>(width);
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // U+1F600 leaves 0xf600 after the subtraction: the top bits 0x3d give 0xd83d, the low
            // ten bits 0x200 give 0xde00.
            out.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
        }
    }
    return out;
}

std::string Utf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        // The length test comes before the look at the next unit, so a high surrogate at the end
        // counts as unpaired.
        if (isHighSurrogate(unit) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
            utils::AppendRune(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xd800) << 10) + (utf16[i + 1] - 0xdc00));
            ++i;
        } else {
            utils::AppendRune(out, isHighSurrogate(unit) || isLowSurrogate(unit) ? kReplacement : unit);
        }
    }
    return out;
}

}  // namespace nv::common::db::detail
