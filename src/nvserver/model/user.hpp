#pragma once
#include "common/json/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace nv::nvserver::model {

using IdList = std::optional<std::vector<std::string>>;  // null (never set) differs from []

inline constexpr int kManagerTid = 1;
inline constexpr const char* kAdminAlias = "admin";
inline constexpr const char* kDebuggerAlias = "debugger";

// A user of the collection "user". The lists AllGroup, Device and Asset come from
// the device and group service and are never stored.
struct User {
    std::string Uid;    // object id, 24 hex digits; "" is the zero id
    std::string Uname;
    std::string Pwd;    // password hash; cleared before any reply
    int Tid = 0;        // 1 is a manager
    std::string Alias;  // login alias
    std::string Phone;
    std::string Num;
    std::string IC;
    std::string Dep;
    bool Sync = false;
    IdList Permission;
    IdList Group;
    IdList AllGroup;
    IdList Device;
    IdList Asset;
};
constexpr auto NvFields(std::type_identity<User>) {
    using common::json::Field;
    return std::tuple{Field("uid", &User::Uid).Bson("_id").Oid(),
                      Field("uname", &User::Uname).BsonOmitEmpty(),
                      Field("pwd", &User::Pwd).OmitEmpty().BsonOmitEmpty(),
                      Field("tid", &User::Tid),
                      Field("alias", &User::Alias).BsonOmitEmpty(),
                      Field("phone", &User::Phone),
                      Field("num", &User::Num).BsonOmitEmpty(),
                      Field("ic", &User::IC),
                      Field("dep", &User::Dep),
                      Field("sync", &User::Sync),
                      Field("permission", &User::Permission),
                      Field("group", &User::Group),
                      Field("all_group", &User::AllGroup).NoBson(),
                      Field("device", &User::Device).NoBson(),
                      Field("asset", &User::Asset).NoBson()};
}

// A summary of a user.
struct HandleUser {
    std::string Uid;
    std::string Uname;
    std::string Alias;
    int Tid = 0;
    std::string Phone;
    std::string Dep;
    bool Sync = false;
    IdList Permission;
    IdList Group;
    IdList AllGroup;
};
constexpr auto NvFields(std::type_identity<HandleUser>) {
    using common::json::Field;
    return std::tuple{Field("uid", &HandleUser::Uid).Bson("_id").OmitEmpty(),
                      Field("uname", &HandleUser::Uname),
                      Field("alias", &HandleUser::Alias),
                      Field("tid", &HandleUser::Tid),
                      Field("phone", &HandleUser::Phone),
                      Field("dep", &HandleUser::Dep),
                      Field("sync", &HandleUser::Sync),
                      Field("permission", &HandleUser::Permission),
                      Field("group", &HandleUser::Group),
                      Field("all_group", &HandleUser::AllGroup)};
}

}  // namespace nv::nvserver::model
