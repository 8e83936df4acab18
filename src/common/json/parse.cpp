#include "common/json/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>

namespace nv::common::json {
namespace {

// Boost.JSON's own handler (boost/json/detail/handler.hpp) but for doubles: Boost 1.81
// reads some decimal texts into a neighbouring double (one in ten of six-digit numbers
// with all their digits), so what the writer wrote would not read back as itself. The
// number's text is read again here with std::from_chars, which is exact.
struct preciseHandler {
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();
    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;

    boost::json::value_stack st;
    std::string number;  // the parts of a number split across writes

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) { return true; }
    bool on_object_end(std::size_t n, ec_t&) { return st.push_object(n), true; }
    bool on_array_begin(ec_t&) { return true; }
    bool on_array_end(std::size_t n, ec_t&) { return st.push_array(n), true; }
    bool on_key_part(sv s, std::size_t, ec_t&) { return st.push_chars(s), true; }
    bool on_key(sv s, std::size_t, ec_t&) { return st.push_key(s), true; }
    bool on_string_part(sv s, std::size_t, ec_t&) { return st.push_chars(s), true; }
    bool on_string(sv s, std::size_t, ec_t&) { return st.push_string(s), true; }
    bool on_number_part(sv s, ec_t&) { return number.append(s.data(), s.size()), true; }
    bool on_int64(std::int64_t i, sv, ec_t&) { return number.clear(), st.push_int64(i), true; }
    bool on_uint64(std::uint64_t u, sv, ec_t&) { return number.clear(), st.push_uint64(u), true; }
    bool on_double(double d, sv s, ec_t&) {
        number.append(s.data(), s.size());
        double exact = 0;
        // Out of range (1e400) keeps Boost's value, as a number too large for a double.
        if (const auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
            r.ec == std::errc() && r.ptr == number.data() + number.size())
            d = exact;
        number.clear();
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, ec_t&) { return st.push_bool(b), true; }
    bool on_null(ec_t&) { return st.push_null(), true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

boost::json::parse_options parseOptions() {
    boost::json::parse_options opts;
    opts.allow_invalid_utf8 = true;  // bad bytes become U+FFFD when written back
    opts.max_depth = 128;
    return opts;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
    boost::json::basic_parser<preciseHandler> p(parseOptions());
    p.handler().st.reset();
    boost::system::error_code ec;
    const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) {
        if (ec == boost::json::error::incomplete) return Fail("unexpected end of JSON input");
        return Fail("invalid JSON: " + ec.message());
    }
    return p.handler().st.release();
}

namespace detail {

std::string kindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "number";
        case boost::json::kind::string: return "string";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
    }
    return "value";
}

Error typeError(const boost::json::value& v, std::string_view want) {
    std::string kind = kindName(v);
    if (v.is_number()) kind = "number " + Write(v);
    return Error("json: cannot unmarshal " + kind + " into value of type " + std::string(want));
}

Error nameField(Error e, std::string_view field) {
    static constexpr std::string_view kValue = "into value of type";
    if (auto at = e.msg.find(kValue); at != std::string::npos)
        e.msg.replace(at, kValue.size(), "into field " + std::string(field) + " of type");
    return e;
}

}  // namespace detail

std::optional<std::string> NormalizeOid(std::string_view text, bool keepZero) {
    if (text.empty()) return std::string();
    if (text.size() != 24) return std::nullopt;
    std::string out(text);
    for (char& c : out) {
        c = utils::LowerAscii(c);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    if (!keepZero && out == std::string(24, '0')) return std::string();
    return out;
}

}  // namespace nv::common::json
