#pragma once
// C++ values from value trees. Keys match exactly first, then without regard to
// letter case; unknown keys are ignored; absent keys leave the field as it is;
// a value of the wrong type is an error; null clears optionals and lists only.
#include "common/json/encode.hpp"
#include "common/json/fields.hpp"
#include "common/utils/error.hpp"
#include "common/utils/text.hpp"

#include <boost/json/value.hpp>

#include <limits>
#include <memory>
#include <string>

namespace nv::common::json {

template <class T>
Status FromValue(const boost::json::value& v, T& out);

std::optional<Time> ParseTime(std::string_view text);
std::optional<std::string> DecodeBase64(std::string_view text);
// "" or 24 hex digits of either case; the result is lower case, and the zero id ""
// unless `keepZero`.
std::optional<std::string> NormalizeOid(std::string_view text, bool keepZero = false);

inline constexpr const char* kErrInvalidOid = "the provided hex string is not a valid ObjectID";

namespace detail {

std::string kindName(const boost::json::value& v);
// "json: cannot unmarshal <kind> into value of type <want>"; the enclosing field names itself.
Error typeError(const boost::json::value& v, std::string_view want);
Error nameField(Error e, std::string_view field);

template <class T>
constexpr std::string_view typeName() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_integral_v<T>) return "int";
    else if constexpr (std::is_floating_point_v<T>) return "float64";
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (IsVector<T>::value) return "array";
    else return "object";
}

template <class T>
Status decodeInt(const boost::json::value& v, T& out) {
    if (v.is_int64()) {
        const auto x = v.as_int64();
        if constexpr (std::is_signed_v<T>) {
            if (x >= std::numeric_limits<T>::min() && x <= std::numeric_limits<T>::max()) {
                out = static_cast<T>(x);
                return {};
            }
        } else if (x >= 0 && static_cast<std::uint64_t>(x) <= std::numeric_limits<T>::max()) {
            out = static_cast<T>(x);
            return {};
        }
    } else if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(v.as_uint64());
        return {};
    }
    return std::unexpected(typeError(v, typeName<T>()));
}

// Finds the field a key names: an exact match first, then the first case-folded one.
template <class Rec>
struct KeyMatch {
    template <class Fn>
    static bool dispatch(std::string_view key, Fn&& fn) {
        constexpr auto fields = FieldsOf<Rec>();
        bool done = false;
        std::apply([&](const auto&... f) { ((!done && !f.has(kNoJson) && f.json == key ? (fn(f), done = true) : false), ...); },
                   fields);
        if (done) return true;
        std::apply([&](const auto&... f) {
            ((!done && !f.has(kNoJson) && utils::EqualFold(f.json, key) ? (fn(f), done = true) : false), ...);
        }, fields);
        return done;
    }
};

template <class Rec, class M>
Status decodeField(const boost::json::value& v, Rec& rec, const Field<Rec, M>& f) {
    if (f.has(kReadOnly)) return {};
    M& target = rec.*(f.member);
    if constexpr (std::is_same_v<M, std::string>) {
        if (f.has(kOid)) {
            if (v.is_null()) return {};
            if (!v.is_string()) return std::unexpected(nameField(typeError(v, "ObjectID"), f.json));
            auto oid = NormalizeOid(v.as_string(), f.has(kZeroId));
            if (!oid) return Fail(kErrInvalidOid);
            target = *oid;
            return {};
        }
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        if (f.has(kOid)) {
            // A list of object ids reads as single ones do, element by element.
            M ids;
            if (auto st = FromValue(v, ids); !st) return std::unexpected(nameField(st.error(), f.json));
            for (auto& id : ids) {
                auto oid = NormalizeOid(id);
                if (!oid) return Fail(kErrInvalidOid);
                id = std::move(*oid);
            }
            target = std::move(ids);
            return {};
        }
    }
    if (auto st = FromValue(v, target); !st) return std::unexpected(nameField(st.error(), f.json));
    return {};
}

// Each key of the object into the field it names. With `eachKey` a key whose value does
// not fit leaves its field as it was and the other keys are still read; the result is
// the first such error.
template <Record T>
Status decodeRecord(const boost::json::value& v, T& out, bool eachKey) {
    if (v.is_null()) return {};
    if (!v.is_object()) return std::unexpected(typeError(v, "object"));
    Status first;
    for (const auto& kv : v.as_object()) {
        KeyMatch<T>::dispatch(kv.key(), [&](const auto& f) {
            if (auto st = decodeField(kv.value(), out, f); !st && first) first = std::move(st);
        });
        if (!first && !eachKey) return first;
    }
    return first;
}

}  // namespace detail

// As FromValue, but a key of the wrong type costs only its own field: every other key
// is still read, and the result is the first error.
template <Record T>
Status FromValueEachKey(const boost::json::value& v, T& out) {
    return detail::decodeRecord(v, out, true);
}

template <class T>
Status FromValue(const boost::json::value& v, T& out) {
    using namespace detail;
    if constexpr (std::is_same_v<T, boost::json::value>) {
        out = v;
        return {};
    } else if constexpr (IsOptional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        if (out) inner = *out;
        if (auto st = FromValue(v, inner); !st) return st;
        out = std::move(inner);
        return {};
    } else if constexpr (IsSharedPtr<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        // A fresh object, so a record that others share is never changed under them.
        using Inner = typename T::element_type;
        auto inner = out ? std::make_shared<Inner>(*out) : std::make_shared<Inner>();
        if (auto st = FromValue(v, *inner); !st) return st;
        out = std::move(inner);
        return {};
    } else if constexpr (IsVector<T>::value) {
        if (v.is_null()) {
            out.clear();
            return {};
        }
        if (!v.is_array()) return std::unexpected(typeError(v, "array"));
        T items;
        items.reserve(v.as_array().size());
        for (const auto& item : v.as_array()) {
            typename T::value_type x{};
            if (auto st = FromValue(item, x); !st) return st;
            items.push_back(std::move(x));
        }
        out = std::move(items);
        return {};
    } else if constexpr (IsMap<T>::value) {
        if (v.is_null()) {
            out.clear();
            return {};
        }
        if (!v.is_object()) return std::unexpected(typeError(v, "object"));
        for (const auto& kv : v.as_object()) {
            typename T::mapped_type x{};
            if (auto st = FromValue(kv.value(), x); !st) return st;
            out[std::string(kv.key())] = std::move(x);
        }
        return {};
    } else if constexpr (Record<T>) {
        return decodeRecord(v, out, false);
    } else {
        if (v.is_null()) return {};  // null leaves plain values as they are
        if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_bool()) return std::unexpected(typeError(v, "bool"));
            out = v.as_bool();
        } else if constexpr (std::is_integral_v<T>) {
            return decodeInt(v, out);
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!v.is_number()) return std::unexpected(typeError(v, "float64"));
            out = static_cast<T>(v.to_number<double>());
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) return std::unexpected(typeError(v, "string"));
            out = std::string(v.as_string());
        } else if constexpr (std::is_same_v<T, Bytes>) {
            if (!v.is_string()) return std::unexpected(typeError(v, "[]uint8"));
            auto raw = DecodeBase64(v.as_string());
            if (!raw) return Fail("illegal base64 data");
            out.data = std::move(*raw);
        } else if constexpr (std::is_same_v<T, Time>) {
            if (!v.is_string()) return std::unexpected(typeError(v, "Time"));
            auto t = ParseTime(v.as_string());
            if (!t) return Fail("parsing time \"" + std::string(v.as_string()) + "\" as RFC 3339 failed");
            out = *t;
        } else {
            static_assert(sizeof(T) == 0, "no JSON form for this type");
        }
        return {};
    }
}

}  // namespace nv::common::json
