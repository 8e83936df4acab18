#include "common/json/json.hpp"

#include <boost/json/parse.hpp>

namespace nv::common::json {

Result<Value> Parse(std::string_view text) {
    boost::json::parse_options opts;
    opts.allow_invalid_utf8 = true;  // bad bytes become U+FFFD when written back
    opts.max_depth = 128;
    boost::system::error_code ec;
    Value v = boost::json::parse(text, ec, {}, opts);
    if (ec) {
        if (ec == boost::json::error::incomplete) return Fail("unexpected end of JSON input");
        return Fail("invalid JSON: " + ec.message());
    }
    return v;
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
