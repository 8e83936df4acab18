#pragma once
// The field table of a record: one row per field with its JSON key, its BSON key and
// its rules. A record declares its table next to itself, found by argument-dependent
// lookup:
//
//   struct Scenario { std::string Id; std::string Name; };
//   constexpr auto NvFields(std::type_identity<Scenario>) {
//       using nv::common::json::Field;
//       return std::tuple{Field("id", &Scenario::Id).Bson("_id").Oid().OmitEmpty(),
//                         Field("name", &Scenario::Name)};
//   }
#include <chrono>
#include <concepts>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace nv::common::json {

enum FieldFlag : unsigned {
    kOmitEmpty = 1u << 0,      // JSON: left out when empty
    kBsonOmitEmpty = 1u << 1,  // BSON: left out when empty
    kNoJson = 1u << 2,         // never in JSON, neither read nor written
    kNoBson = 1u << 3,         // never stored
    kReadOnly = 1u << 4,       // written to JSON, never bound from a body
    kOid = 1u << 5,            // a text holding an object id: 24 lower-case hex digits, "" is the zero id;
                               // on a list of texts, a body's elements are read so each
    kZeroId = 1u << 6,         // with kOid on a text: the zero id is an id like any other, 24 zeros
                               // here as in JSON, stored as itself; "" is no id and is not stored
};

template <class Rec, class M>
struct Field {
    std::string_view json;
    M Rec::*member;
    std::string_view bson;  // empty: the JSON key
    unsigned flags = 0;

    constexpr Field(std::string_view jsonKey, M Rec::*m) : json(jsonKey), member(m), bson(jsonKey) {}

    constexpr Field Bson(std::string_view key) const { return with([&](Field& f) { f.bson = key; }); }
    constexpr Field OmitEmpty() const { return flag(kOmitEmpty); }
    constexpr Field BsonOmitEmpty() const { return flag(kBsonOmitEmpty); }
    constexpr Field NoJson() const { return flag(kNoJson); }
    constexpr Field NoBson() const { return flag(kNoBson); }
    constexpr Field ReadOnly() const { return flag(kReadOnly); }
    constexpr Field Oid() const { return flag(kOid); }
    constexpr Field ZeroId() const { return flag(kZeroId); }

    constexpr bool has(FieldFlag f) const { return (flags & f) != 0; }

private:
    constexpr Field flag(FieldFlag f) const { return with([&](Field& x) { x.flags |= f; }); }
    template <class Fn>
    constexpr Field with(Fn fn) const {
        Field copy = *this;
        fn(copy);
        return copy;
    }
};

// Raw bytes: Base64 in JSON, binary in BSON.
struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
};

// A point in time: RFC 3339 in JSON, a date-time in BSON.
using Time = std::chrono::system_clock::time_point;

template <class T>
concept Record = requires { NvFields(std::type_identity<T>{}); };

template <Record T>
constexpr auto FieldsOf() {
    return NvFields(std::type_identity<T>{});
}

}  // namespace nv::common::json
