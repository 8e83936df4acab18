/*
 * Answers the server information queries from two sources: the settings for the cloud identity,
 * and a single database document for the school name.
 */
#include "common/config.hpp"
#include "common/db/db.hpp"
#include "common/model/app.hpp"
#include "nvserver/api/api.hpp"

namespace nv::nvserver::api {
namespace {

namespace db = common::db;
using common::model::AppInfo;

const db::Collection& apps() {
    static const db::Collection coll(common::model::kAppCollection);
    return coll;
}

db::D appFilter() { return db::D{{"_id", common::model::kAppInfoId}}; }

}  // namespace

Result<std::map<std::string, std::string>> GetSystemInfo() {
    std::map<std::string, std::string> info;
    for (const char* key : {common::kSettingUuid, common::kSettingCloudServer, common::kSettingFullname})
        info[key] = common::GetSetting(key);
    return info;
}

Status SetSchoolName(const std::string& name) {
    // $set leaves the document's other fields as they are, where a plain replacement would drop
    // them.
    auto done = apps().UpdateOne(appFilter(), db::D{{"$set", db::D{{"school", name}}}}, {.upsert = true});
    if (!done) return std::unexpected(done.error());
    return {};
}

Result<std::map<std::string, std::string>> GetServerInfo() {
    auto app = apps().FindOne<AppInfo>(appFilter());
    // Only a missing document passes as an empty name; any other storage error goes back to the
    // caller.
    if (!app && !db::IsNoDocuments(app.error())) return std::unexpected(app.error());
    return std::map<std::string, std::string>{{"school", app ? app->School : ""}};
}

}  // namespace nv::nvserver::api
