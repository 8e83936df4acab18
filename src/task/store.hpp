#pragma once
// Storage of the tasks ("broadcast"), the paging-console playlists ("playlist") and the
// task group tree ("broadcastGroup", one document). Each operation runs under the
// storage deadline and passes the store's error on; a find-one that finds nothing
// answers "mongo: no documents in result". Ids are 24 hex digits.
#include "common/db/deadline.hpp"
#include "common/utils/error.hpp"
#include "task/group.hpp"
#include "task/model.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nv::task {

inline constexpr const char* kBroadcastCollection = "broadcast";
inline constexpr const char* kPlayListCollection = "playlist";
inline constexpr const char* kGroupCollection = "broadcastGroup";
// Every play setting the play-setting route stored for a task; "playsetting" then holds
// the first of them, so readers of one setting still find the task.
inline constexpr const char* kPlaySettingsKey = "playsettings";
inline constexpr const char* kErrPlaySettingsEmpty = "任务执行时间配置不能为空";

// The task with its playlist resolved and scheduled.
Result<mTask> dbGetBroadcastById(const std::string& id, common::db::Deadline deadline = common::db::CallDeadline());
// The ordinary tasks (kinds "" and "timely") in the store's order, resolved; a non-empty
// `name` keeps those whose name contains it, taken literally, letter case ignored.
Result<std::vector<mTask>> dbGetBroadcastList(const std::string& name,
                                              common::db::Deadline deadline = common::db::CallDeadline());
// Replaces every stored key of the task (an empty playlist leaves the stored one) and
// drops its list of play settings. The time of day is written as HH:MM:SS, in `task` too.
Status dbModifyBroadcast(mTask& task);
// Inserts the task; its Id becomes the stored id, its time of day HH:MM:SS.
Status dbNewTask(mTask& task, common::db::Deadline deadline = common::db::CallDeadline());
// The user's paging-console task, not resolved.
Result<mTask> dbGetCallerTask(const std::string& alias);
// Those of the tasks that the user created, not resolved.
Result<std::vector<mTask>> dbGetUserTaskByIds(const std::string& alias, const std::vector<std::string>& ids,
                                              common::db::Deadline deadline = common::db::CallDeadline());
Status dbDeleteTask(const std::vector<std::string>& ids, common::db::Deadline deadline = common::db::CallDeadline());
// Stores the play settings of a task: times as HH:MM:SS, a repeated time kept once,
// "playsetting" the first and kPlaySettingsKey all of them; an empty list is refused.
Status dbUpdateTaskTime(const std::vector<playSetting>& settings, const std::string& id,
                        common::db::Deadline deadline = common::db::CallDeadline());
// Per task that reaches the device (not "caller"): {"name", "execute_time"}.
Result<std::vector<std::map<std::string, std::string>>> dbGetDeviceTaskList(const std::string& deviceId,
    common::db::Deadline deadline = common::db::CallDeadline());
// Gives parentless ordinary tasks an empty parent, then moves the ordinary tasks of
// group `oldParent` to `newParent`; the first error of the two writes.
Status dbUpdateTaskParent(const std::string& oldParent, const std::string& newParent);

Status dbNewPlayList(const mPlayList& list);
Result<mPlayList> dbGetPlayListById(const std::string& id);
// Sets the stored playlist's name and medias.
Status dbUpdatePlayList(const mPlayList& list);
Result<std::vector<mPlayList>> dbGetPlayLists(const std::string& alias);
Result<std::vector<mPlayList>> dbGetUserPlayListByIds(const std::string& alias, const std::vector<std::string>& ids);
Status dbDeletePlayList(const std::vector<std::string>& ids);

// The stored tree; none when the collection is empty, an error when it cannot be read.
Result<std::optional<taskGroup>> dbGetGroupTree();
// Writes the whole tree as one document keyed by the root's id, inserting it when missing.
Status dbSetGroupTree(const taskGroup& root, common::db::Deadline deadline = common::db::CallDeadline());

}  // namespace nv::task
