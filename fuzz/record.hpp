/*
 * Pairs two plain data types with NvFields functions that tie JSON keys to member pointers and
 * rules. Argument-dependent lookup on std::type_identity of a type also searches that type's own
 * namespace, so each function stays beside its struct. The JSON record target binds input into
 * AllKinds and compares its JSON text before and after BSON, while the HTTP front binds a Part. A
 * change of kind or rule here may need a matching change in asStored, which models what storage
 * keeps.
 */
#pragma once
// A record with a field of every kind and every rule the codec knows, for the JSON
// and BSON targets.
#include "common/json/json.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nv::fuzz {

struct Part {
    std::string Name;
    std::int64_t Level = 0;
    // The pointer lets a Part hold others of its own type while that type is still incomplete.
    std::vector<std::shared_ptr<Part>> Children;
};
constexpr auto NvFields(std::type_identity<Part>) {
    using common::json::Field;
    return std::tuple{Field("name", &Part::Name), Field("level", &Part::Level).OmitEmpty(),
                      Field("children", &Part::Children).OmitEmpty()};
}

struct AllKinds {
    std::string Id;
    std::string Ref;
    std::vector<std::string> Refs;
    bool Flag = false;
    std::int8_t I8 = 0;
    std::int16_t I16 = 0;
    int I32 = 0;
    std::int64_t I64 = 0;
    std::uint8_t U8 = 0;
    std::uint16_t U16 = 0;
    std::uint32_t U32 = 0;
    // Unlike integers inside Any, this one is not turned into a double by asStored, so
    // 9223372036854775808 must come back from BSON exactly.
    std::uint64_t U64 = 0;
    float F32 = 0;
    double F64 = 0;
    std::string Text;
    common::json::Bytes Raw;
    common::json::Time At{};
    common::json::Value Any;
    std::optional<int> MaybeInt;
    std::optional<std::string> MaybeText;
    std::optional<std::vector<std::string>> MaybeList;
    std::vector<int> Ints;
    std::vector<std::vector<double>> Grid;
    std::map<std::string, int> Counts;
    std::map<std::string, Part> Named;
    Part Inner;
    std::optional<Part> MaybeInner;
    // Null until set. Copying a record copies only the pointer, so the copy asStored works on
    // shares this Part with the original.
    std::shared_ptr<Part> Shared;
    std::vector<Part> Parts;
    std::string Secret;
    std::string Local;
    std::string Shown;
};
constexpr auto NvFields(std::type_identity<AllKinds>) {
    using common::json::Field;
    // JSON and BSON rules are set separately: i32 is stored under int32, and f64 has an omission
    // rule for BSON only. Since local is kept out of BSON, asStored clears it before the
    // comparison, and a further NoBson field would need the same.
    return std::tuple{Field("id", &AllKinds::Id).Bson("_id").Oid().OmitEmpty(),
                      Field("ref", &AllKinds::Ref).Oid().ZeroId(),
                      Field("refs", &AllKinds::Refs).Oid().OmitEmpty().BsonOmitEmpty(),
                      Field("flag", &AllKinds::Flag),
                      Field("i8", &AllKinds::I8),
                      Field("i16", &AllKinds::I16),
                      Field("i32", &AllKinds::I32).Bson("int32"),
                      Field("i64", &AllKinds::I64).OmitEmpty(),
                      Field("u8", &AllKinds::U8),
                      Field("u16", &AllKinds::U16),
                      Field("u32", &AllKinds::U32),
                      Field("u64", &AllKinds::U64),
                      Field("f32", &AllKinds::F32),
                      Field("f64", &AllKinds::F64).BsonOmitEmpty(),
                      Field("text", &AllKinds::Text),
                      Field("raw", &AllKinds::Raw).OmitEmpty(),
                      Field("at", &AllKinds::At),
                      Field("any", &AllKinds::Any).OmitEmpty(),
                      Field("maybeInt", &AllKinds::MaybeInt),
                      Field("maybeText", &AllKinds::MaybeText).OmitEmpty(),
                      Field("maybeList", &AllKinds::MaybeList),
                      Field("ints", &AllKinds::Ints),
                      Field("grid", &AllKinds::Grid).OmitEmpty(),
                      Field("counts", &AllKinds::Counts),
                      Field("named", &AllKinds::Named).OmitEmpty(),
                      Field("inner", &AllKinds::Inner),
                      Field("maybeInner", &AllKinds::MaybeInner).OmitEmpty(),
                      Field("shared", &AllKinds::Shared),
                      Field("parts", &AllKinds::Parts).BsonOmitEmpty(),
                      Field("secret", &AllKinds::Secret).NoJson(),
                      Field("local", &AllKinds::Local).NoBson().OmitEmpty(),
                      Field("shown", &AllKinds::Shown).ReadOnly().OmitEmpty()};
}

}  // namespace nv::fuzz
