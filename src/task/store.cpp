// Storage operations on "broadcast", "playlist" and "broadcastGroup".
#include "task/store.hpp"

#include "common/db/db.hpp"

#include <algorithm>

namespace nv::task {
namespace {

using common::db::A;
using common::db::Collection;
using common::db::D;
using common::db::Oid;
using common::db::Oids;

// The default argument is evaluated anew at each call, so a caller that names no deadline gets one
// counted from that moment. A caller holding a service lock passes the lock's deadline instead.
Collection broadcasts(common::db::Deadline deadline = common::db::CallDeadline()) {
    return Collection(kBroadcastCollection, deadline);
}

// One Collection is built at first use and shared by the playlist operations; none of them takes a
// deadline from its caller.
const Collection& playLists() {
    static const Collection c(kPlayListCollection);
    return c;
}

Collection groups(common::db::Deadline deadline = common::db::CallDeadline()) {
    return Collection(kGroupCollection, deadline);
}

// Drops the value of a successful result, such as an inserted id or an update's outcome, and keeps
// just the error.
Status asStatus(const auto& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

// Ids are stored as ObjectIds, so the hex text must be wrapped; a plain string would match no
// document.
D byId(const std::string& id) { return D{{"_id", Oid{id}}}; }
// An empty id list matches nothing, so a delete or a find with no ids touches no document.
D inIds(const std::vector<std::string>& ids) { return D{{"_id", D{{"$in", Oids(ids)}}}}; }
// In MongoDB, $ne also matches documents that have no such key, so tasks stored without a "type"
// count as ordinary here.
D notCaller() { return D{{"$ne", kTypeCaller}}; }

// Changes the copy just read; nothing is written back to the store.
void resolve(mTask& task) { task.Playlist = GetScheduledTaskList(task.Playlist); }

// Stored times always read HH:MM:SS, so the scheduler's two-digit keys find them and
// text order is time order.
void normalizeTime(playSetting& setting) { setting.ExecuteTime = NormalizeTimeOfDay(setting.ExecuteTime); }

}  // namespace

Result<mTask> dbGetBroadcastById(const std::string& id, common::db::Deadline deadline) {
    auto task = broadcasts(deadline).FindOne<mTask>(byId(id));
    if (task) resolve(*task);
    return task;
}

Result<std::vector<mTask>> dbGetBroadcastList(const std::string& name, common::db::Deadline deadline) {
    // Matches just these two kinds, so paging-console tasks stay out of the list.
    D filter{{"type", D{{"$in", A{"", kTypeTimely}}}}};
    if (!name.empty()) filter.Add("name", common::db::ContainsFold(name));
    auto tasks = broadcasts(deadline).Find<mTask>(filter);
    if (tasks)
        for (auto& task : *tasks) resolve(task);
    return tasks;
}

Status dbModifyBroadcast(mTask& task) {
    // Must come before the update, since the whole task is written from this same object.
    normalizeTime(task.PlaySetting);
    // The $unset takes away the list an earlier dbUpdateTaskTime stored, which would otherwise
    // contradict the single setting written here. MongoDB ignores the value given to $unset.
    return asStatus(
        broadcasts().UpdateOne(byId(task.Id), D{{"$set", task}, {"$unset", D{{kPlaySettingsKey, ""}}}}));
}

Status dbNewTask(mTask& task, common::db::Deadline deadline) {
    normalizeTime(task.PlaySetting);
    auto id = broadcasts(deadline).InsertOne(task);
    if (!id) return std::unexpected(id.error());
    // Set after the insert succeeded: on an error the caller's Id is unchanged, though its time of
    // day is already normalized.
    task.Id = *id;
    return {};
}

Result<mTask> dbGetCallerTask(const std::string& alias) {
    return broadcasts().FindOne<mTask>(D{{"creator", alias}, {"type", kTypeCaller}});
}

Result<std::vector<mTask>> dbGetUserTaskByIds(const std::string& alias, const std::vector<std::string>& ids,
                                              common::db::Deadline deadline) {
    D filter = inIds(ids);
    // Ids of tasks created by others drop out without an error, so the result can be shorter than
    // `ids`.
    filter.Add("creator", alias);
    return broadcasts(deadline).Find<mTask>(filter);
}

Status dbDeleteTask(const std::vector<std::string>& ids, common::db::Deadline deadline) {
    return asStatus(broadcasts(deadline).DeleteMany(inIds(ids)));
}

Status dbUpdateTaskTime(const std::vector<playSetting>& settings, const std::string& id,
                        common::db::Deadline deadline) {
    std::vector<playSetting> kept;
    // Each setting is copied, so the caller's list keeps its own time texts.
    for (playSetting setting : settings) {
        normalizeTime(setting);
        // Compared after normalizing, so two spellings of one time count as a repeat. The time
        // alone decides: for settings at 08:00:00, 09:00:00 and 08:00:00 again, the first two are
        // kept and the third is dropped, whatever its other fields hold.
        const auto same = [&](const playSetting& k) { return k.ExecuteTime == setting.ExecuteTime; };
        if (std::ranges::none_of(kept, same)) kept.push_back(std::move(setting));
    }
    // The first setting is always kept, so this is reached only when `settings` itself is empty;
    // nothing has been written then.
    if (kept.empty()) return Fail(kErrPlaySettingsEmpty);
    // Both keys go into one update of one document, so a reader cannot see a first setting that
    // differs from the list.
    return asStatus(
        broadcasts(deadline).UpdateOne(byId(id),
                                       D{{"$set", D{{"playsetting", kept.front()}, {kPlaySettingsKey, kept}}}}));
}

Result<std::vector<std::map<std::string, std::string>>> dbGetDeviceTaskList(const std::string& deviceId,
                                                                            common::db::Deadline deadline) {
    auto tasks = broadcasts(deadline).Find<mTask>(D{{"receiver", deviceId}, {"type", notCaller()}});
    if (!tasks) return std::unexpected(tasks.error());
    std::vector<std::map<std::string, std::string>> out;
    out.reserve(tasks->size());
    for (const auto& task : *tasks) out.push_back({{"name", task.Name}, {"execute_time", task.PlaySetting.ExecuteTime}});
    return out;
}

Status dbUpdateTaskParent(const std::string& oldParent, const std::string& newParent) {
    // This write must come first: a filter on an empty parent doesn't match a document without the
    // key. With `oldParent` empty, the tasks given a parent here are then moved by the second
    // write too.
    auto unset = broadcasts().UpdateMany(D{{"parent", D{{"$exists", false}}}, {"type", notCaller()}},
                                         D{{"$set", D{{"parent", ""}}}});
    auto moved = broadcasts().UpdateMany(D{{"parent", oldParent}, {"type", notCaller()}},
                                         D{{"$set", D{{"parent", newParent}}}});
    // Both writes have already been tried, so an error from the first doesn't mean that the second
    // changed nothing.
    if (!unset) return std::unexpected(unset.error());
    return asStatus(moved);
}

Status dbNewPlayList(const mPlayList& list) { return asStatus(playLists().InsertOne(list)); }

Result<mPlayList> dbGetPlayListById(const std::string& id) { return playLists().FindOne<mPlayList>(byId(id)); }

// Touches the name and the medias alone; other stored keys, such as "user", keep their values.
Status dbUpdatePlayList(const mPlayList& list) {
    // An empty list is stored as no "medias" key, as an insert stores it.
    D update = list.Medias.empty()
                   ? D{{"$set", D{{"name", list.Name}}}, {"$unset", D{{"medias", ""}}}}
                   : D{{"$set", D{{"name", list.Name}, {"medias", Oids(list.Medias)}}}};
    return asStatus(playLists().UpdateOne(byId(list.Id), update));
}

Result<std::vector<mPlayList>> dbGetPlayLists(const std::string& alias) {
    return playLists().Find<mPlayList>(D{{"user", alias}});
}

Result<std::vector<mPlayList>> dbGetUserPlayListByIds(const std::string& alias, const std::vector<std::string>& ids) {
    D filter = inIds(ids);
    // Limits the ids to the user's own playlists; others are left out silently.
    filter.Add("user", alias);
    return playLists().Find<mPlayList>(filter);
}

Status dbDeletePlayList(const std::vector<std::string>& ids) { return asStatus(playLists().DeleteMany(inIds(ids))); }

Result<std::optional<taskGroup>> dbGetGroupTree() {
    auto tree = groups().FindOne<taskGroup>(D{});
    if (tree) return std::optional<taskGroup>(std::move(*tree));
    // Tells an empty collection from a failed read, so a caller doesn't take a storage error for a
    // missing tree.
    if (common::db::IsNoDocuments(tree.error())) return std::optional<taskGroup>();
    return std::unexpected(tree.error());
}

Status dbSetGroupTree(const taskGroup& root, common::db::Deadline deadline) {
    // The root's id goes into the filter as it is, without the Oid wrapping byId uses. Groups nest
    // inside the root, so one update covers the whole tree.
    return asStatus(groups(deadline).UpdateOne(D{{"_id", root.ID}}, D{{"$set", root}}, {.upsert = true}));
}

}  // namespace nv::task
