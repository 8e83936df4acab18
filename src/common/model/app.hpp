#pragma once
// The server's own settings document: "_id" 0 of the collection "app".
#include "common/json/fields.hpp"

#include <string>
#include <tuple>
#include <type_traits>

namespace nv::common::model {

inline constexpr const char* kAppCollection = "app";
inline constexpr int kAppInfoId = 0;

struct AppInfo {
    int Id = kAppInfoId;
    std::string School;  // the school's name
};

constexpr auto NvFields(std::type_identity<AppInfo>) {
    using json::Field;
    return std::tuple{Field("id", &AppInfo::Id).Bson("_id"), Field("school", &AppInfo::School)};
}

}  // namespace nv::common::model
