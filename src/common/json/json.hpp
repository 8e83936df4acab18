#pragma once
// Records to and from JSON through their field tables, and the one writer that
// writes JSON as the system's peers expect (fields in declared order, map keys
// sorted, HTML-safe escapes, shortest doubles without exponent in the usual range).
#include "common/json/decode.hpp"
#include "common/json/encode.hpp"
#include "common/json/fields.hpp"
#include "common/utils/error.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace nv::common::json {

using Value = boost::json::value;

// Writes the value tree as JSON text; NaN and infinities, which JSON cannot hold, as null.
std::string Write(const Value& v);

// Parses one JSON text; the error text says what is wrong with it.
Result<Value> Parse(std::string_view text);

template <class T>
std::string Marshal(const T& v) {
    return Write(ToValue(v));
}

// Reads a JSON body into `out` (fields absent from the body keep their values).
template <class T>
Status Unmarshal(std::string_view text, T& out) {
    auto v = Parse(text);
    if (!v) return std::unexpected(v.error());
    return FromValue(*v, out);
}

// As Unmarshal, but a key of the wrong type leaves only its own field as it was.
template <Record T>
Status UnmarshalEachKey(std::string_view text, T& out) {
    auto v = Parse(text);
    if (!v) return std::unexpected(v.error());
    return FromValueEachKey(*v, out);
}

template <class T>
Result<T> Unmarshal(std::string_view text) {
    T out{};
    if (auto st = Unmarshal(text, out); !st) return std::unexpected(st.error());
    return out;
}

}  // namespace nv::common::json
