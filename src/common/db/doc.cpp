/*
 * Turns typed keys and values into BSON documents and arrays, and makes and checks the object ids
 * used in them. Each listed value arrives already encoded as the sole element of a small document
 * of its own, and the D and A constructors copy that element across under its final key.
 */
#include "common/db/doc.hpp"

#include <array>

namespace nv::common::db {
namespace {

// The element's own key is dropped and `key` takes its place. If `one` is empty, nothing is added.
void appendOnly(bson_t* doc, std::string_view key, const bson_t* one) {
    bson_iter_t it;
    if (bson_iter_init(&it, one) && bson_iter_next(&it))
        bson_append_iter(doc, key.data(), static_cast<int>(key.size()), &it);
}

}  // namespace

bool IsOidHex(std::string_view text) {
    if (text.size() != 24) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string NewOid() {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    char hex[25];
    bson_oid_to_string(&oid, hex);
    return hex;
}

std::vector<Oid> Oids(const std::vector<std::string>& hex) {
    std::vector<Oid> out;
    out.reserve(hex.size());
    for (const auto& h : hex) out.push_back(Oid{h});
    return out;
}

namespace detail {

void appendOidValue(bson_t* doc, std::string_view key, const Oid& id) {
    bson_oid_t oid;
    const auto hex = json::NormalizeOid(id.hex);
    if (hex && !hex->empty()) bson_oid_init_from_string(&oid, hex->c_str());
    else bson_oid_init_from_data(&oid, std::array<uint8_t, 12>{}.data());
    bson_append_oid(doc, key.data(), static_cast<int>(key.size()), &oid);
}

}  // namespace detail

D::D(std::initializer_list<E> elems) {
    for (const auto& e : elems) appendOnly(get(), e.key, e.value.get());
}

A::A(std::initializer_list<V> items) {
    // Array keys are the decimal positions "0", "1" and so on; size_ stays at the next free one,
    // where Add continues.
    for (const auto& v : items) appendOnly(get(), std::to_string(size_++), v.get());
}

D ContainsFold(std::string_view text) {
    std::string pattern;
    pattern.reserve(text.size() * 2);
    for (char c : text) {
        // "a.b" becomes "a\.b", so the dot matches only a dot.
        if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return D{{"$regex", pattern}, {"$options", "i"}};
}

}  // namespace nv::common::db
