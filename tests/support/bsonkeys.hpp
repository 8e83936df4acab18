#pragma once
// The keys of a stored document with their BSON types, in stored order: what a test
// checks to see that a record is stored with exactly its keys.
#include "common/db/codec.hpp"

#include <string>
#include <utility>
#include <vector>

namespace nv::testsupport {

using BsonKeys = std::vector<std::pair<std::string, bson_type_t>>;

inline BsonKeys KeysOf(const common::db::BsonDoc& doc) {
    BsonKeys keys;
    bson_iter_t it;
    if (!bson_iter_init(&it, doc.get())) return keys;
    while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it), bson_iter_type(&it));
    return keys;
}

}  // namespace nv::testsupport
