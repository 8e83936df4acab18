/*
 * Turns object ids, id lists and free-form JSON values into BSON fields and back. Writers append
 * to a document their caller owns; nested values open a child with BeginChild, recurse into it and
 * close it before the parent is written again. Readers take an iterator already standing on a
 * field, switch on its BSON type and recurse with a child iterator. A type that doesn't fit comes
 * back as an Error naming the key, built by decodeError.
 */
#include "common/db/codec.hpp"

#include <array>

namespace nv::common::db {

// libbson hands back a heap string, or null when the document can't be rendered, which gives ""
// here. The text is copied before bson_free, which accepts null.
std::string BsonDoc::ToJson() const {
    char* s = bson_as_relaxed_extended_json(doc_, nullptr);
    std::string out = s ? s : "";
    bson_free(s);
    return out;
}

// The length is passed along, so the text needs no closing NUL. err is read only after a null
// result, and the returned BsonDoc takes over doc and destroys it.
Result<BsonDoc> BsonFromJson(std::string_view text) {
    bson_error_t err;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &err);
    if (!doc) return Fail(err.message);
    return BsonDoc(doc);
}

// NormalizeOid has three outcomes: no value for bad text, an empty string for an id to leave out,
// or digits to store. True therefore means the text was acceptable, not that a field was written.
bool AppendOid(bson_t* doc, std::string_view key, std::string_view hex, bool keepZero) {
    auto normal = json::NormalizeOid(hex, keepZero);
    if (!normal) return false;
    if (normal->empty()) return true;
    bson_oid_t oid;
    // This call takes no length and reports no error, so the checks above have to come first.
    bson_oid_init_from_string(&oid, normal->c_str());
    bson_append_oid(doc, key.data(), static_cast<int>(key.size()), &oid);
    return true;
}

// Null and undefined succeed without touching out, so the caller must start it with the value a
// missing id should have.
Status ReadOid(const bson_iter_t* it, std::string& out, bool keepZero) {
    const bson_type_t type = bson_iter_type(it);
    if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) return {};
    if (type != BSON_TYPE_OID) return std::unexpected(detail::decodeError(bson_iter_key(it), type, "ObjectID"));
    // Twelve bytes make 24 hex digits, plus the closing NUL.
    char hex[25];
    bson_oid_to_string(bson_iter_oid(it), hex);
    out = json::NormalizeOid(hex, keepZero).value_or("");
    return {};
}

// On true the child is open, and the caller must end it with the call that matches `array` before
// writing to doc again. On false it was never started and must be neither written nor ended.
bool BeginChild(bson_t* doc, std::string_view key, bool array, bson_t* child) {
    const int kl = static_cast<int>(key.size());
    return array ? bson_append_array_begin(doc, key.data(), kl, child) : bson_append_document_begin(doc, key.data(), kl, child);
}

void AppendOidList(bson_t* doc, std::string_view key, const std::vector<std::string>& hex) {
    bson_t child;
    if (!BeginChild(doc, key, true, &child)) return;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const std::string index = std::to_string(i);
        bson_oid_t oid;
        // No value and an empty value both take the else branch, twelve zero bytes, so hex[i]
        // stays under key i: {"", id} is stored as 0: zero id, 1: id.
        const auto normal = json::NormalizeOid(hex[i]);
        if (normal && !normal->empty()) bson_oid_init_from_string(&oid, normal->c_str());
        else bson_oid_init_from_data(&oid, std::array<uint8_t, 12>{}.data());
        bson_append_oid(&child, index.data(), static_cast<int>(index.size()), &oid);
    }
    bson_append_array_end(doc, &child);
}

Status ReadOidList(const bson_iter_t* it, std::vector<std::string>& out) {
    const bson_type_t type = bson_iter_type(it);
    if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
        out.clear();
        return {};
    }
    if (type != BSON_TYPE_ARRAY) return std::unexpected(detail::decodeError(bson_iter_key(it), type, "slice"));
    bson_iter_t child;
    bson_iter_recurse(it, &child);
    std::vector<std::string> ids;
    while (bson_iter_next(&child)) {
        // Fresh for each element, because ReadOid leaves it alone on null: [id, null] reads as
        // {id, ""}.
        std::string id;
        if (auto st = ReadOid(&child, id); !st) return st;
        ids.push_back(std::move(id));
    }
    out = std::move(ids);
    return {};
}

void AppendValue(bson_t* doc, std::string_view key, const json::Value& v) {
    const char* k = key.data();
    const int kl = static_cast<int>(key.size());
    switch (v.kind()) {
        case boost::json::kind::null: bson_append_null(doc, k, kl); break;
        case boost::json::kind::bool_: bson_append_bool(doc, k, kl, v.get_bool()); break;
        // JSON integers are stored as int64 whatever their size, while AppendBson picks int32 for
        // small C++ types. readInt accepts both.
        case boost::json::kind::int64: bson_append_int64(doc, k, kl, v.get_int64()); break;
        case boost::json::kind::uint64:
            // Past INT64_MAX as the nearest double, as a number of free JSON is stored anywhere else.
            if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX))
                bson_append_double(doc, k, kl, static_cast<double>(v.get_uint64()));
            else
                bson_append_int64(doc, k, kl, static_cast<std::int64_t>(v.get_uint64()));
            break;
        case boost::json::kind::double_: bson_append_double(doc, k, kl, v.get_double()); break;
        case boost::json::kind::string:
            // The explicit length keeps text with a NUL inside whole.
            bson_append_utf8(doc, k, kl, v.get_string().data(), static_cast<int>(v.get_string().size()));
            break;
        case boost::json::kind::array: {
            bson_t child;
            if (!BeginChild(doc, key, true, &child)) break;
            std::size_t i = 0;
            // BSON arrays are documents keyed "0", "1", "2" and so on, so the position becomes the
            // key.
            for (const auto& item : v.get_array()) AppendValue(&child, std::to_string(i++), item);
            bson_append_array_end(doc, &child);
            break;
        }
        case boost::json::kind::object: {
            bson_t child;
            if (!BeginChild(doc, key, false, &child)) break;
            for (const auto& kv : v.get_object()) AppendValue(&child, kv.key(), kv.value());
            bson_append_document_end(doc, &child);
            break;
        }
    }
}

// The way back is not exact: int32 widens to int64, and an object id becomes plain text, so
// writing the result with AppendValue stores other BSON types than were read.
Status ReadValue(const bson_iter_t* it, json::Value& out) {
    switch (bson_iter_type(it)) {
        case BSON_TYPE_NULL:
        case BSON_TYPE_UNDEFINED: out = nullptr; break;
        case BSON_TYPE_BOOL: out = bson_iter_bool(it); break;
        case BSON_TYPE_INT32: out = static_cast<std::int64_t>(bson_iter_int32(it)); break;
        case BSON_TYPE_INT64: out = bson_iter_int64(it); break;
        case BSON_TYPE_DOUBLE: out = bson_iter_double(it); break;
        case BSON_TYPE_UTF8: {
            uint32_t len = 0;
            const char* s = bson_iter_utf8(it, &len);
            out = boost::json::string(s, len);
            break;
        }
        case BSON_TYPE_OID: {
            char hex[25];
            bson_oid_to_string(bson_iter_oid(it), hex);
            out = boost::json::string(hex);
            break;
        }
        case BSON_TYPE_DATE_TIME:
            out = json::FormatUnixMillis(bson_iter_date_time(it));
            break;
        case BSON_TYPE_ARRAY:
        case BSON_TYPE_DOCUMENT: {
            const bool array = bson_iter_type(it) == BSON_TYPE_ARRAY;
            bson_iter_t child;
            bson_iter_recurse(it, &child);
            boost::json::array arr;
            boost::json::object obj;
            // One loop serves both shapes: an array keeps only the order and ignores the keys. For
            // an object, emplace keeps the first of two equal keys, so {a: 1, a: 2} reads as a =
            // 1.
            while (bson_iter_next(&child)) {
                json::Value item;
                if (auto st = ReadValue(&child, item); !st) return st;
                if (array) arr.push_back(std::move(item));
                else obj.emplace(bson_iter_key(&child), std::move(item));
            }
            if (array) out = std::move(arr);
            else out = std::move(obj);
            break;
        }
        // Types without a case, such as binary or regular expressions, fail the whole value, even
        // from deep inside a nested one.
        default:
            return std::unexpected(detail::decodeError(bson_iter_key(it), bson_iter_type(it), "value"));
    }
    return {};
}

namespace detail {

std::string bsonTypeName(bson_type_t t) {
    switch (t) {
        case BSON_TYPE_DOUBLE: return "double";
        case BSON_TYPE_UTF8: return "string";
        case BSON_TYPE_DOCUMENT: return "embedded document";
        case BSON_TYPE_ARRAY: return "array";
        case BSON_TYPE_BINARY: return "binary";
        case BSON_TYPE_OID: return "objectID";
        case BSON_TYPE_BOOL: return "boolean";
        case BSON_TYPE_DATE_TIME: return "UTC datetime";
        case BSON_TYPE_INT32: return "32-bit integer";
        case BSON_TYPE_INT64: return "64-bit integer";
        default: return "BSON value";
    }
}

// For a 32-bit integer under "name" read into text, this gives "error decoding key name: cannot
// decode 32-bit integer into a string type".
Error decodeError(std::string_view key, bson_type_t t, std::string_view want) {
    return Error("error decoding key " + std::string(key) + ": cannot decode " + bsonTypeName(t) + " into a " +
                 std::string(want) + " type");
}

}  // namespace detail
}  // namespace nv::common::db
