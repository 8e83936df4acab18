// The JSON writer on any value the parser reads: what it writes must parse, and from
// then on write and read back to the same value and text. (The first writing may
// differ from the second in spelling only: invalid UTF-8 is written as the escape
// \ufffd, which reads back as the character itself.)
#include "common/json/json.hpp"
#include "fuzz.hpp"

namespace json = nv::common::json;
using nv::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = json::Parse(nv::fuzz::Text(data, size));
    if (!value) return 0;
    const auto once = json::Parse(json::Write(*value));
    Check(once.has_value(), "written JSON parses");
    const std::string written = json::Write(*once);
    const auto twice = json::Parse(written);
    Check(twice.has_value() && *twice == *once, "written JSON reads back as the value written");
    Check(json::Write(*twice) == written, "written JSON writes again as itself");
    return 0;
}
