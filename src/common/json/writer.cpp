#include "common/json/json.hpp"

#include "common/utils/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace nv::common::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<': case '>': case '&':
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 0xf]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        const auto [cp, width] = utils::DecodeRune(s.substr(i));
        if (width < 0) {
            out += "\\ufffd";
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
            i += static_cast<std::size_t>(width);
        } else {
            out.append(s.substr(i, static_cast<std::size_t>(width)));
            i += static_cast<std::size_t>(width);
        }
    }
    out.push_back('"');
}

// Lays out the shortest digits of `scientific` ("-1.25e+20") without an exponent,
// padded with zeros. std::to_chars' own fixed form is no good here: it writes a large
// integer with all its exact digits (123456789012345683968 where the peers write
// 123456789012345680000).
void writeFixed(std::string& out, std::string_view scientific) {
    const std::size_t e = scientific.find('e');
    char buf[24];  // at most 17 significant digits
    std::size_t count = 0;
    for (const char c : scientific.substr(0, e))
        if (c >= '0' && c <= '9') buf[count++] = c;
    const std::string_view digits(buf, count);
    const std::string_view expText = scientific.substr(e + (scientific[e + 1] == '+' ? 2 : 1));
    int exp = 0;
    std::from_chars(expText.data(), expText.data() + expText.size(), exp);

    if (scientific.front() == '-') out.push_back('-');
    const int before = exp + 1;  // digits before the point
    if (before <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-before), '0');
        out += digits;
    } else if (static_cast<std::size_t>(before) >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(before) - count, '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(before));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(before));
    }
}

void writeDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    const double abs = std::fabs(d);
    const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    if (exponent) {
        // "1e-07" -> "1e-7", as the peers write it.
        std::string t(text);
        const auto n = t.size();
        if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
        out += t;
        return;
    }
    writeFixed(out, text);
}

void write(std::string& out, const Value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
        case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
        case boost::json::kind::double_: writeDouble(out, v.get_double()); break;
        case boost::json::kind::string: writeString(out, v.get_string()); break;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write(out, item);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (!first) out.push_back(',');
                first = false;
                writeString(out, kv.key());
                out.push_back(':');
                write(out, kv.value());
            }
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

std::string Write(const Value& v) {
    std::string out;
    write(out, v);
    return out;
}

}  // namespace nv::common::json
