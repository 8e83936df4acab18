#pragma once
// UTF-8 and the UTF-16 of ODBC's wide calls, for this package's .cpp files and the tests
// that speak to ODBC drivers.
#include <string>
#include <string_view>

namespace nv::common::db::detail {

// Bytes that are not UTF-8 become U+FFFD.
std::u16string Utf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string Utf8(std::u16string_view utf16);

}  // namespace nv::common::db::detail
