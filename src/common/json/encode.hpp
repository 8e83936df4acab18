#pragma once
// Value trees from C++ values: records by their field tables, containers by element.
#include "common/json/fields.hpp"

#include <boost/json/value.hpp>

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nv::common::json {

std::string FormatTime(Time t);  // RFC 3339 with local offset, fractions trimmed
// As FormatTime, for Unix milliseconds (a BSON date), however far from now.
std::string FormatUnixMillis(std::int64_t ms);
// The time at Unix milliseconds `ms` when a Time can hold it (about 1677 to 2262).
std::optional<Time> TimeFromUnixMillis(std::int64_t ms);
std::string Base64(std::string_view bytes);

template <class T>
boost::json::value ToValue(const T& v);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

// Go's notion of empty for omit-when-empty: false, 0, "", and absent or empty containers.
// An optional plain value stands for a pointer, empty only when absent; an optional
// list or map stands for a slice or map, empty also when it holds nothing. A shared
// record stands for a pointer, empty when null.
template <class T>
bool IsEmpty(const T& v) {
    if constexpr (IsSharedPtr<T>::value) {
        return v == nullptr;
    } else if constexpr (IsOptional<T>::value) {
        using Inner = typename T::value_type;
        if constexpr (IsVector<Inner>::value || IsMap<Inner>::value) return !v.has_value() || v->empty();
        return !v.has_value();
    } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value)
        return v.empty();
    else if constexpr (std::is_same_v<T, Bytes>)
        return v.data.empty();
    else if constexpr (std::is_same_v<T, boost::json::value>)
        return v.is_null();
    else if constexpr (std::is_same_v<T, Time>)
        return v.time_since_epoch().count() == 0;
    else if constexpr (std::is_arithmetic_v<T>)
        return v == T{};
    else
        return false;  // records are never empty
}

template <class Rec, class M>
void encodeField(boost::json::object& obj, const Rec& rec, const Field<Rec, M>& f) {
    if (f.has(kNoJson)) return;
    const M& v = rec.*(f.member);
    if (f.has(kOmitEmpty) && IsEmpty(v)) return;
    obj.emplace(f.json, ToValue(v));
}

}  // namespace detail

template <class T>
boost::json::value ToValue(const T& v) {
    using namespace detail;
    if constexpr (std::is_same_v<T, boost::json::value>)
        return v;
    else if constexpr (std::is_same_v<T, bool>)
        return boost::json::value(v);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
        return boost::json::value(static_cast<std::int64_t>(v));
    else if constexpr (std::is_integral_v<T>)
        return boost::json::value(static_cast<std::uint64_t>(v));
    else if constexpr (std::is_floating_point_v<T>)
        return boost::json::value(static_cast<double>(v));
    else if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return boost::json::value(std::string_view(v));
    else if constexpr (std::is_same_v<T, Bytes>)
        return boost::json::value(Base64(v.data));
    else if constexpr (std::is_same_v<T, Time>)
        return boost::json::value(FormatTime(v));
    else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value)
        return v ? ToValue(*v) : boost::json::value(nullptr);
    else if constexpr (IsVector<T>::value) {
        boost::json::array arr;
        arr.reserve(v.size());
        for (const auto& item : v) arr.push_back(ToValue(item));
        return arr;
    } else if constexpr (IsMap<T>::value) {
        boost::json::object obj;
        for (const auto& [key, item] : v) obj.emplace(key, ToValue(item));
        return obj;
    } else if constexpr (Record<T>) {
        boost::json::object obj;
        std::apply([&](const auto&... f) { (encodeField(obj, v, f), ...); }, FieldsOf<T>());
        return obj;
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

}  // namespace nv::common::json
