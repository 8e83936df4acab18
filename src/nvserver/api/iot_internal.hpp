#pragma once
// What the catalogue's own files share.
#include "common/db/db.hpp"

#include <string>

namespace nv::nvserver::api {

inline constexpr const char* kModelCollection = "model";

const common::db::Collection& models();

// Gives every model that lacks a grouping key that key with the empty text; a key
// present as null stays.
Status modelUpdateCol();

// {"name": contains `name`, literally, letter case ignored}.
common::db::D nameContains(const std::string& name);

}  // namespace nv::nvserver::api
