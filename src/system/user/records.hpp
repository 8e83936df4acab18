#pragma once
// The stored forms of the collections "user" and "sync".
#include "common/json/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::system::user {

using IdList = std::optional<std::vector<std::string>>;  // null (never set) differs from []

inline constexpr const char* kUserCollection = "user";
inline constexpr const char* kSyncCollection = "sync";

// One user of the collection "user". AllGroup and Device come from the device and
// group service for list replies and are never stored.
struct mUser {
    std::string Uid;    // object id, 24 lower-case hex digits; "" is the zero id
    std::string Uname;
    std::string Pwd;    // the stored password hash; the clear password only on the way in
    int Tid = 0;
    std::string Alias;  // login name, unique among stored users
    std::string Phone;
    std::string Num;
    std::string IC;
    std::string Dep;
    bool Sync = false;
    IdList Permission;
    IdList Group;
    IdList AllGroup;
    IdList Device;

    bool IsManager() const;
};
constexpr auto NvFields(std::type_identity<mUser>) {
    using common::json::Field;
    return std::tuple{Field("uid", &mUser::Uid).Bson("_id").Oid(),
                      Field("uname", &mUser::Uname).BsonOmitEmpty(),
                      Field("pwd", &mUser::Pwd).OmitEmpty().BsonOmitEmpty(),
                      Field("tid", &mUser::Tid),
                      Field("alias", &mUser::Alias).BsonOmitEmpty(),
                      Field("phone", &mUser::Phone),
                      Field("num", &mUser::Num).BsonOmitEmpty(),
                      Field("ic", &mUser::IC),
                      Field("dep", &mUser::Dep),
                      Field("sync", &mUser::Sync),
                      Field("permission", &mUser::Permission),
                      Field("group", &mUser::Group),
                      Field("all_group", &mUser::AllGroup).NoBson(),
                      Field("device", &mUser::Device).NoBson()};
}

// User types by Tid; 1 is a manager.
struct userType {
    int Tid;
    std::string_view Name;
};
inline constexpr std::array<userType, 4> mUserTVals{{{1, "管理员"}, {2, "教师"}, {3, "学生"}, {4, "访客"}}};
inline constexpr int kManagerTid = 1;
inline constexpr int kCardUserTid = 2;  // users imported from CSV or written by the sync

// The only permission names a create or modify stores, in this order.
inline constexpr std::array<std::string_view, 10> mPermissions{
    "devices", "user", "section", "operation", "firmware", "scenario", "media", "log", "course", "system"};

// The administrator account made at first start.
inline constexpr const char* kAdminUid = "626a06ddb7ba45336327e37e";
inline constexpr const char* kAdminAlias = "admin";
inline constexpr const char* kAdminUname = "管理员";
inline constexpr const char* kDebuggerAlias = "debugger";

// The external database of the user sync.
struct mSyncDatabaseInfo {
    std::string Type;  // "mssql", "mysql" or "oracle"
    std::string Host;
    std::uint32_t Port = 0;
    std::string User;
    std::string Password;  // stored as given, because the sync must present it; never sent to a client
    std::string Instance;
    std::string Sql;
};
constexpr auto NvFields(std::type_identity<mSyncDatabaseInfo>) {
    using common::json::Field;
    return std::tuple{Field("type", &mSyncDatabaseInfo::Type),         Field("host", &mSyncDatabaseInfo::Host),
                      Field("port", &mSyncDatabaseInfo::Port),         Field("user", &mSyncDatabaseInfo::User),
                      Field("password", &mSyncDatabaseInfo::Password), Field("instance", &mSyncDatabaseInfo::Instance),
                      Field("sql", &mSyncDatabaseInfo::Sql)};
}

// The single document of the collection "sync", "_id" 0.
struct mSyncInfo {
    int Id = 0;
    mSyncDatabaseInfo DatabaseInfo;
    bool Filter = false;
    std::optional<std::vector<std::string>> Numbers;  // job numbers of the filter
    bool Encrypt = false;                              // handed to the devices with every card list
    std::optional<std::vector<std::string>> Time;     // daily sync times, HH:MM:SS
};
constexpr auto NvFields(std::type_identity<mSyncInfo>) {
    using common::json::Field;
    return std::tuple{Field("id", &mSyncInfo::Id).Bson("_id").OmitEmpty(),
                      Field("database", &mSyncInfo::DatabaseInfo),
                      Field("filter", &mSyncInfo::Filter),
                      Field("numbers", &mSyncInfo::Numbers).OmitEmpty(),
                      Field("encrypt", &mSyncInfo::Encrypt),
                      Field("time", &mSyncInfo::Time)};
}

// The settings as a client may see them: no password, no job numbers.
mSyncInfo ClientSyncInfo(mSyncInfo info);

}  // namespace nv::system::user
