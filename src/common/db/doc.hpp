#pragma once
// Filters, updates, sorts, projections and pipeline stages built from typed values,
// so a text from a client always stays a text and never becomes an operator:
//
//   D filter{{"type", D{{"$in", A{"", "timely"}}}}, {"creator", alias}};
//   filter.Add("name", ContainsFold(search));
//   D update{{"$set", task}};  // a record: every key its field table stores
//
// A json::Value becomes a document or array as it stands, so client JSON belongs in
// stored data, never in a filter.
#include "common/db/codec.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nv::common::db {

// An object id as a value: 24 hex digits; any other text is the zero id, which no
// stored document has (so a filter on it matches nothing rather than everything).
struct Oid {
    std::string hex;
};
std::vector<Oid> Oids(const std::vector<std::string>& hex);
// True for exactly 24 hexadecimal digits of either case.
bool IsOidHex(std::string_view text);
// A fresh object id as 24 lower-case hex digits, for records that must know their id
// before they are stored.
std::string NewOid();

class D;
class A;

namespace detail {

void appendOidValue(bson_t* doc, std::string_view key, const Oid& id);

template <class T>
void appendValue(bson_t* doc, std::string_view key, const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, json::Value>) {
        const std::string_view s = v;
        bson_append_utf8(doc, key.data(), static_cast<int>(key.size()), s.data(), static_cast<int>(s.size()));
    } else if constexpr (std::is_same_v<T, Oid>) {
        appendOidValue(doc, key, v);
    } else if constexpr (std::is_same_v<T, A>) {
        bson_append_array(doc, key.data(), static_cast<int>(key.size()), v.get());
    } else if constexpr (std::is_base_of_v<BsonDoc, T>) {
        bson_append_document(doc, key.data(), static_cast<int>(key.size()), v.get());
    } else if constexpr (json::detail::IsVector<T>::value) {
        bson_t child;
        if (!BeginChild(doc, key, true, &child)) return;
        for (std::size_t i = 0; i < v.size(); ++i) appendValue(&child, std::to_string(i), v[i]);
        bson_append_array_end(doc, &child);
    } else {
        AppendBson(doc, key, v);
    }
}

}  // namespace detail

// One value, kept as a one-element document until a D or an A takes it.
class V {
public:
    template <class T>
    V(const T& value) {  // NOLINT: implicit, so braced lists read like documents
        detail::appendValue(one_.get(), "", value);
    }
    const bson_t* get() const { return one_.get(); }

private:
    BsonDoc one_;
};

// One key and its value.
struct E {
    std::string_view key;
    V value;
};

// A document.
class D : public BsonDoc {
public:
    D() = default;
    D(std::initializer_list<E> elems);
    template <class T>
    D& Add(std::string_view key, const T& value) {
        detail::appendValue(get(), key, value);
        return *this;
    }
};

// An array.
class A : public BsonDoc {
public:
    A() = default;
    A(std::initializer_list<V> items);
    template <class T>
    A& Add(const T& value) {
        detail::appendValue(get(), std::to_string(size_), value);
        ++size_;
        return *this;
    }

private:
    std::size_t size_ = 0;
};

// {"$regex": the text with every pattern character escaped, "$options": "i"}: the
// stored text contains `text`, letter case ignored.
D ContainsFold(std::string_view text);

}  // namespace nv::common::db
