/*
 * Maps C++ records to BSON documents and back at compile time, driven by the field table that
 * json::FieldsOf gives for each record type. ToBson walks the table and sends each member through
 * appendField to AppendBson; FromBson walks the document instead, finds the table entry for each
 * key and sends it through readField to ReadBson. Both value templates choose a branch by C++ type
 * and recurse for optionals, lists, maps and nested records. BsonDoc owns the documents that are
 * built, while iterators and nested views borrow from a document that must outlive them.
 */
#pragma once
// Records to and from BSON through the same field tables as JSON. Integers read
// from int32, int64 or integral doubles; object-id fields hold 24 lower-case hex
// digits ("" is the zero id, which is never stored).
#include "common/json/json.hpp"
#include "common/utils/error.hpp"

#include <bson/bson.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv::common::db {

namespace json = nv::common::json;

// Owns one bson_t.
class BsonDoc {
public:
    BsonDoc() : doc_(bson_new()) {}
    // Takes ownership: the caller must not destroy the document afterwards.
    explicit BsonDoc(bson_t* adopted) : doc_(adopted) {}
    // The source is left with null, so get() on it returns null until it is assigned again.
    BsonDoc(BsonDoc&& o) noexcept : doc_(std::exchange(o.doc_, nullptr)) {}
    BsonDoc& operator=(BsonDoc&& o) noexcept {
        // Without this test a self-move would destroy the document and then keep the pointer to
        // it.
        if (this != &o) {
            if (doc_) bson_destroy(doc_);
            doc_ = std::exchange(o.doc_, nullptr);
        }
        return *this;
    }
    // A deep copy, so the source must hold a document, not be moved from. Copy assignment is
    // deleted; to replace a document with a copy, copy it first and move that in.
    BsonDoc(const BsonDoc& o) : doc_(bson_copy(o.doc_)) {}
    BsonDoc& operator=(const BsonDoc&) = delete;
    ~BsonDoc() {
        if (doc_) bson_destroy(doc_);
    }
    // Borrowed, and writable even from a const BsonDoc: the appenders build documents through this
    // pointer. It must not be destroyed or kept past the owner.
    bson_t* get() const { return doc_; }
    // Relaxed extended JSON, for logs and tests.
    std::string ToJson() const;

private:
    bson_t* doc_;
};

// A document from JSON text (relaxed or canonical extended JSON).
Result<BsonDoc> BsonFromJson(std::string_view json);

// Declared ahead of their bodies because appendField and readField call them. For members of
// standard types such as std::string, argument-dependent lookup would not find this namespace
// later.
template <class T>
void AppendBson(bson_t* doc, std::string_view key, const T& v);
template <class T>
Status ReadBson(const bson_iter_t* it, T& out);

void AppendValue(bson_t* doc, std::string_view key, const json::Value& v);
// Starts an embedded document or array under `key`. BSON keys hold no NUL: under such a
// key nothing is started (false), and the entry is left out, as libbson leaves out any
// plain value under one.
bool BeginChild(bson_t* doc, std::string_view key, bool array, bson_t* child);
// Null is stored as a JSON null rather than skipped. On failure out keeps its old value, since
// nested results are collected aside first.
Status ReadValue(const bson_iter_t* it, json::Value& out);
// Appends a hex object id; false when the text is not one. "" appends nothing, and so
// does the zero id unless `keepZero` (json::kZeroId).
bool AppendOid(bson_t* doc, std::string_view key, std::string_view hex, bool keepZero = false);
// The zero id reads as "" unless `keepZero`.
Status ReadOid(const bson_iter_t* it, std::string& out, bool keepZero = false);
// A list of hex object ids as an array of object ids; "" (or any text that is not an id)
// keeps its place as the zero id.
void AppendOidList(bson_t* doc, std::string_view key, const std::vector<std::string>& hex);
// Null empties the list, where ReadOid leaves its text alone. If an element is no object id, the
// call fails and out stays as it was.
Status ReadOidList(const bson_iter_t* it, std::vector<std::string>& out);

namespace detail {

std::string bsonTypeName(bson_type_t t);
Error decodeError(std::string_view key, bson_type_t t, std::string_view want);

// Brings the three numeric BSON types to one int64, then checks that against the range of T. Out
// is written only when the value fits.
template <class T>
Status readInt(const bson_iter_t* it, T& out) {
    std::int64_t x = 0;
    switch (bson_iter_type(it)) {
        case BSON_TYPE_INT32: x = bson_iter_int32(it); break;
        case BSON_TYPE_INT64: x = bson_iter_int64(it); break;
        case BSON_TYPE_DOUBLE: {
            const double d = bson_iter_double(it);
            // The first test rejects fractions such as 2.5, and NaN, which never equals itself;
            // the second rejects infinities. The limit lies just under 2^63, about 9.223e18, so
            // the cast below can't overflow. 3.0 passes as 3.
            if (d != std::trunc(d) || std::fabs(d) > 9.2e18) return std::unexpected(decodeError(bson_iter_key(it), BSON_TYPE_DOUBLE, "integer"));
            x = static_cast<std::int64_t>(d);
            break;
        }
        default: return std::unexpected(decodeError(bson_iter_key(it), bson_iter_type(it), "integer"));
    }
    // Signed targets need a plain range check: 3000000000 fails for int32. A 64-bit unsigned
    // target takes a stored int64 as it is, so -1 reads as 18446744073709551615. From an int32 or
    // a double, a negative number can't be such a bit pattern and fails in the last branch.
    if constexpr (std::is_signed_v<T>) {
        if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
            return Fail(std::string("error decoding key ") + bson_iter_key(it) + ": integer overflow");
    } else if (sizeof(T) == sizeof(std::int64_t) && bson_iter_type(it) == BSON_TYPE_INT64) {
        // Stored in the int64's bits (AppendBson), so values past INT64_MAX read back as they were.
    } else if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max()) {
        return Fail(std::string("error decoding key ") + bson_iter_key(it) + ": integer overflow");
    }
    out = static_cast<T>(x);
    return {};
}

// The order of the tests matters: excluded members go first, then empty ones under kBsonOmitEmpty,
// and only then is the form chosen. With kOid, text that is not an id leaves the field out,
// because the result of AppendOid is not passed on.
template <class Rec, class M>
void appendField(bson_t* doc, const Rec& rec, const json::Field<Rec, M>& f) {
    if (f.has(json::kNoBson)) return;
    const M& v = rec.*(f.member);
    if (f.has(json::kBsonOmitEmpty) && json::detail::IsEmpty(v)) return;
    // Chosen at compile time, since the id helpers accept only these two member types. On a member
    // of another type kOid has no effect, and the value goes to AppendBson.
    if constexpr (std::is_same_v<M, std::string>) {
        if (f.has(json::kOid)) {
            AppendOid(doc, f.bson, v, f.has(json::kZeroId));
            return;
        }
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        if (f.has(json::kOid)) {
            AppendOidList(doc, f.bson, v);
            return;
        }
    }
    AppendBson(doc, f.bson, v);
}

// Mirrors the choice of form in appendField, so a member is read back the way it was written. A
// change to one needs the same change in the other.
template <class Rec, class M>
Status readField(const bson_iter_t* it, Rec& rec, const json::Field<Rec, M>& f) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (f.has(json::kOid)) return ReadOid(it, rec.*(f.member), f.has(json::kZeroId));
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        if (f.has(json::kOid)) return ReadOidList(it, rec.*(f.member));
    }
    return ReadBson(it, rec.*(f.member));
}

}  // namespace detail

// The comma fold runs in table order, so the order of the table is the order of fields in the
// document.
template <json::Record T>
BsonDoc ToBson(const T& rec) {
    BsonDoc doc;
    std::apply([&](const auto&... f) { (detail::appendField(doc.get(), rec, f), ...); }, json::FieldsOf<T>());
    return doc;
}

// Keys without a table entry are skipped, and members whose key is absent keep the value they had
// in out. On failure, members read before the bad field have already changed.
template <json::Record T>
Status FromBson(const bson_t* doc, T& out) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return Fail("corrupt BSON document");
    while (bson_iter_next(&it)) {
        const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
        // Starts as success, so an unknown key passes. In the fold, ", true" stops the search at
        // the matching entry even when its read failed; the failure stays in result for the test
        // below.
        Status result;
        // The first field under the key reads it.
        std::apply([&](const auto&... f) {
            (void)((!f.has(json::kNoBson) && f.bson == key && (result = detail::readField(&it, out, f), true)) || ...);
        }, json::FieldsOf<T>());
        if (!result) return result;
    }
    return {};
}

// Starts from a value-initialised T, so absent fields hold their defaults, and a failure returns
// the error without the half-filled record.
template <json::Record T>
Result<T> FromBson(const bson_t* doc) {
    T out{};
    if (auto st = FromBson(doc, out); !st) return std::unexpected(st.error());
    return out;
}

// The order of the branches counts: bool is an integral type too and has to be caught before the
// integer branches.
template <class T>
void AppendBson(bson_t* doc, std::string_view key, const T& v) {
    using namespace json::detail;
    const char* k = key.data();
    const int kl = static_cast<int>(key.size());
    if constexpr (std::is_same_v<T, json::Value>) {
        AppendValue(doc, key, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        bson_append_bool(doc, k, kl, v);
    } else if constexpr (std::is_integral_v<T> && sizeof(T) <= 4 && !(std::is_unsigned_v<T> && sizeof(T) == 4)) {
        // For types whose whole range fits int32. uint32 goes to the next branch, as 3000000000
        // would turn negative here.
        bson_append_int32(doc, k, kl, static_cast<std::int32_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
        // A uint64 past INT64_MAX keeps its bits and is stored as a negative number, so
        // 18446744073709551615 is stored as -1.
        bson_append_int64(doc, k, kl, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        bson_append_double(doc, k, kl, static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        bson_append_utf8(doc, k, kl, v.data(), static_cast<int>(v.size()));
    } else if constexpr (std::is_same_v<T, json::Bytes>) {
        bson_append_binary(doc, k, kl, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(v.data.data()),
                           static_cast<uint32_t>(v.data.size()));
    } else if constexpr (std::is_same_v<T, json::Time>) {
        // BSON dates count milliseconds, so finer digits are cut towards zero: 1500.7 ms is stored
        // as 1500. A time with microseconds does not compare equal after a round trip.
        bson_append_date_time(doc, k, kl,
                              std::chrono::duration_cast<std::chrono::milliseconds>(v.time_since_epoch()).count());
    } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
        // An empty optional or pointer that gets this far is stored as an explicit null, which
        // ReadBson turns back into an empty one.
        if (v) AppendBson(doc, key, *v);
        else bson_append_null(doc, k, kl);
    } else if constexpr (IsVector<T>::value) {
        bson_t child;
        if (!BeginChild(doc, key, true, &child)) return;
        for (std::size_t i = 0; i < v.size(); ++i) AppendBson(&child, std::to_string(i), v[i]);
        bson_append_array_end(doc, &child);
    } else if constexpr (IsMap<T>::value) {
        bson_t child;
        if (!BeginChild(doc, key, false, &child)) return;
        // Fields follow the map's own iteration order. A key holding a NUL drops just its entry.
        for (const auto& [mk, mv] : v) AppendBson(&child, mk, mv);
        bson_append_document_end(doc, &child);
    } else if constexpr (json::Record<T>) {
        // The record is built as a document of its own and then copied in, so sub can be destroyed
        // at the end of the branch.
        BsonDoc sub = ToBson(v);
        bson_append_document(doc, k, kl, sub.get());
    } else {
        // The condition depends on T, so it fires only when the template is used with an
        // unsupported type.
        static_assert(sizeof(T) == 0, "no BSON form for this type");
    }
}

// Null and undefined are accepted for every supported type, but with different results: optionals
// and pointers become empty, lists and maps are cleared, a json::Value becomes null, and other
// types keep what out held.
template <class T>
Status ReadBson(const bson_iter_t* it, T& out) {
    using namespace json::detail;
    const bson_type_t type = bson_iter_type(it);
    if constexpr (std::is_same_v<T, json::Value>) {
        return ReadValue(it, out);
    } else if constexpr (IsOptional<T>::value) {
        if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
            out.reset();
            return {};
        }
        // Read aside, so a failed read leaves the old optional in place.
        typename T::value_type inner{};
        if (auto st = ReadBson(it, inner); !st) return st;
        out = std::move(inner);
        return {};
    } else if constexpr (IsSharedPtr<T>::value) {
        if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
            out.reset();
            return {};
        }
        // A new object, not the old one overwritten: others that share the previous pointer see no
        // change.
        auto inner = std::make_shared<typename T::element_type>();
        if (auto st = ReadBson(it, *inner); !st) return st;
        out = std::move(inner);
        return {};
    } else {
        if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
            if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
            return {};
        }
        const char* key = bson_iter_key(it);
        if constexpr (std::is_same_v<T, bool>) {
            if (type != BSON_TYPE_BOOL) return std::unexpected(detail::decodeError(key, type, "boolean"));
            out = bson_iter_bool(it);
        } else if constexpr (std::is_integral_v<T>) {
            return detail::readInt(it, out);
        } else if constexpr (std::is_floating_point_v<T>) {
            // Integers are accepted as well, because a whole number may have been stored as one.
            // An int64 beyond 2^53 can lose its last digits.
            if (type == BSON_TYPE_DOUBLE) out = static_cast<T>(bson_iter_double(it));
            else if (type == BSON_TYPE_INT32) out = static_cast<T>(bson_iter_int32(it));
            else if (type == BSON_TYPE_INT64) out = static_cast<T>(bson_iter_int64(it));
            else return std::unexpected(detail::decodeError(key, type, "float64"));
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (type != BSON_TYPE_UTF8) return std::unexpected(detail::decodeError(key, type, "string"));
            uint32_t len = 0;
            const char* s = bson_iter_utf8(it, &len);
            out.assign(s, len);
        } else if constexpr (std::is_same_v<T, json::Bytes>) {
            if (type != BSON_TYPE_BINARY) return std::unexpected(detail::decodeError(key, type, "[]byte"));
            uint32_t len = 0;
            const uint8_t* data = nullptr;
            bson_subtype_t sub;
            // Any binary subtype is accepted; sub is there because the call fills it.
            bson_iter_binary(it, &sub, &len, &data);
            out.data.assign(reinterpret_cast<const char*>(data), len);
        } else if constexpr (std::is_same_v<T, json::Time>) {
            if (type != BSON_TYPE_DATE_TIME) return std::unexpected(detail::decodeError(key, type, "time.Time"));
            // A BSON date can be any int64 of milliseconds, so the conversion may give no value.
            // That is an error, and out is unchanged.
            const auto t = json::TimeFromUnixMillis(bson_iter_date_time(it));
            if (!t) return Fail(std::string("error decoding key ") + key + ": the date is out of range");
            out = *t;
        } else if constexpr (IsVector<T>::value) {
            if (type != BSON_TYPE_ARRAY) return std::unexpected(detail::decodeError(key, type, "slice"));
            bson_iter_t child;
            bson_iter_recurse(it, &child);
            T items;
            while (bson_iter_next(&child)) {
                // A fresh element each round, so null gives the default value: [1, null, 3] reads
                // into a list of ints as {1, 0, 3}. The whole list replaces out only after the
                // last element succeeds.
                typename T::value_type x{};
                if (auto st = ReadBson(&child, x); !st) return st;
                items.push_back(std::move(x));
            }
            out = std::move(items);
        } else if constexpr (IsMap<T>::value) {
            if (type != BSON_TYPE_DOCUMENT) return std::unexpected(detail::decodeError(key, type, "map"));
            bson_iter_t child;
            bson_iter_recurse(it, &child);
            // Entries go straight into out, unlike a list: keys already there stay, the later of
            // two equal keys wins, and a failure keeps the entries read so far.
            while (bson_iter_next(&child)) {
                typename T::mapped_type x{};
                if (auto st = ReadBson(&child, x); !st) return st;
                out[bson_iter_key(&child)] = std::move(x);
            }
        } else if constexpr (json::Record<T>) {
            if (type != BSON_TYPE_DOCUMENT) return std::unexpected(detail::decodeError(key, type, "struct"));
            uint32_t len = 0;
            const uint8_t* data = nullptr;
            // data points into the parent document and sub is a view of it, not a copy, so sub
            // needs no destroy but is valid only while the parent lives.
            bson_iter_document(it, &len, &data);
            bson_t sub;
            if (!bson_init_static(&sub, data, len)) return Fail("corrupt BSON document");
            return FromBson(&sub, out);
        } else {
            static_assert(sizeof(T) == 0, "no BSON form for this type");
        }
        return {};
    }
}

}  // namespace nv::common::db
