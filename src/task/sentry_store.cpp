/*
 * Reads and writes the play settings through a projection, so a record carries the task's id and
 * settings but nothing else of it. A write names its fields in a $set, which leaves the other
 * fields of the document untouched.
 */
#include "task/sentry_store.hpp"

#include "common/db/db.hpp"

namespace nv::task {
namespace {

namespace db = common::db;

const db::Collection& broadcasts() {
    static const db::Collection coll("broadcast");
    return coll;
}

db::FindOpts settingsOnly() { return {.projection = db::D{{"playsetting", 1}, {"playsettings", 1}}}; }

}  // namespace

Result<std::vector<taskPlaySettings>> dbGetTaskPlaySettings() {
    return broadcasts().Find<taskPlaySettings>(db::D{}, settingsOnly());
}

Result<taskPlaySettings> dbGetTaskPlaySetting(const std::string& id) {
    return broadcasts().FindOne<taskPlaySettings>(db::D{{"_id", db::Oid{id}}}, settingsOnly());
}

Status dbSetTaskPlaySetting(const taskPlaySettings& task) {
    db::D set{{"playsetting", task.PlaySetting}};
    // An absent list stays out of the $set, so this write never clears a stored one.
    if (task.PlaySettings) set.Add("playsettings", *task.PlaySettings);
    auto done = broadcasts().UpdateOne(db::D{{"_id", db::Oid{task.Id}}}, db::D{{"$set", set}});
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace nv::task
