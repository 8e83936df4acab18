/*
 * Converts between UTF-8 bytes and single code points, with no state kept between calls. The
 * decoder takes the length from the lead byte, gathers six bits from each further byte and
 * range-checks the result; the encoder does the reverse split.
 */
#include "common/utils/utf8.hpp"

namespace nv::common::utils {

std::pair<char32_t, int> DecodeRune(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    int len = 0;
    char32_t cp = 0, min = 0;
    if ((b0 & 0xe0) == 0xc0) { len = 2; cp = b0 & 0x1f; min = 0x80; }
    else if ((b0 & 0xf0) == 0xe0) { len = 3; cp = b0 & 0x0f; min = 0x800; }
    else if ((b0 & 0xf8) == 0xf0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return {0, -1};
    if (s.size() < static_cast<std::size_t>(len)) return {0, -1};
    // E2 82 AC starts with cp 0x2, goes to 0x82 and ends as 0x20AC.
    for (int i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xc0) != 0x80) return {0, -1};
        cp = (cp << 6) | (b & 0x3f);
    }
    // The minimum for the length catches overlong forms: C0 80 gives 0, below 0x80.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, -1};
    return {cp, len};
}

// Checks no range itself. U+00E9 becomes C3 (0xc0 | 3) and A9 (0x80 | 0x29).
void AppendRune(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

}  // namespace nv::common::utils
