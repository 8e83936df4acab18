// The picture kinds a boot logo may be, told by their first bytes.
#include "system/bootlogo/bootlogo_internal.hpp"

#include <array>

namespace nv::system::bootlogo {
namespace {

using namespace std::string_view_literals;

// '?' in a pattern stands for any byte.
struct signature {
    std::string_view pattern;
    const char* type;
};

constexpr std::array kSignatures{
    signature{"\x89PNG\r\n\x1a\n"sv, "image/png"}, signature{"\xff\xd8\xff"sv, "image/jpeg"},
    signature{"GIF87a"sv, "image/gif"},            signature{"GIF89a"sv, "image/gif"},
    signature{"BM"sv, "image/bmp"},                signature{"RIFF????WEBPVP"sv, "image/webp"},
};

bool matches(std::string_view head, std::string_view pattern) {
    if (head.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != '?' && pattern[i] != head[i]) return false;
    return true;
}

}  // namespace

std::string detectContentType(std::string_view head) {
    for (const auto& s : kSignatures)
        if (matches(head, s.pattern)) return s.type;
    return "application/octet-stream";
}

}  // namespace nv::system::bootlogo
