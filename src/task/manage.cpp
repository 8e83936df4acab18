// Task management: who may act on a task; create, change, delete and list tasks,
// keeping the group tree, the schedule table and the receivers of running tasks in step.
#include "common/db/deadline.hpp"
#include "common/utils/text.hpp"
#include "task/sentry.hpp"
#include "task/service.hpp"
#include "task/store.hpp"

#include <algorithm>
#include <ctime>
#include <set>

namespace nv::task {
namespace {

// Any negative volume becomes kVolumeNone, and anything above kVolumeMax is cut to it.
int clampVolume(int v) { return v < 0 ? kVolumeNone : std::min(v, kVolumeMax); }

void sortByExecuteTime(std::vector<mTask>& tasks) {
    std::ranges::stable_sort(tasks, {}, [](const mTask& t) { return t.PlaySetting.ExecuteTime; });
}

}  // namespace

// A failed rebuild is logged, not returned, so a task change that reached the store still counts
// as done.
void taskSrv::rebuildSchedule() {
    if (auto st = SentryInstance().GetTaskTimeScheduleT(); !st)
        logger()->error("rebuild the schedule table failed: {}", st.error().msg);
}

// A manager passes without a store read. For others a failed read is an error, not a refusal; a
// task without a creator is open to them, and a login without a user record has an empty alias,
// which matches such tasks alone.
Result<bool> taskSrv::checkTaskPri(const nvserver::model::LoginUser& user, const std::string& taskId) {
    if (user.IsManager()) return true;
    auto task = dbGetBroadcastById(canonicalId(taskId));
    if (!task) return std::unexpected(task.error());
    const std::string alias = user.HasUser() ? user.UserRecord().Alias : "";
    return task->Creator.empty() || task->Creator == alias;
}

Status taskSrv::newTask(mTask task) {
    task.Volume = clampVolume(task.Volume);
    auto lk = common::db::LockForStorage(Locker);
    if (!lk) return std::unexpected(lk.error());
    // The store comes first: when it refuses the task, the tree and the schedule stay as they
    // were.
    if (auto st = dbNewTask(task, lk->Deadline()); !st) return st;
    if (TaskGroup) addTaskToTree(*TaskGroup, std::make_shared<mTask>(task));
    rebuildSchedule();
    return {};
}

Status taskSrv::updateTask(mTask task) {
    task.Id = canonicalId(task.Id);
    task.Volume = clampVolume(task.Volume);
    {
        auto lk = common::db::LockForStorage(Locker);
        if (!lk) return std::unexpected(lk.error());
        auto stored = dbGetBroadcastById(task.Id, lk->Deadline());
        Status st = stored ? Status{} : std::unexpected(stored.error());
        if (st) {
            // The stored creator wins over the alias the handler filled in; a task without one
            // takes that alias.
            if (!stored->Creator.empty()) task.Creator = stored->Creator;
            task.CreateTime = std::time(nullptr);
            st = dbModifyBroadcast(task);
        }
        if (!st) {
            logger()->error("更新广播任务数据库信息失败:{}", st.error().msg);
            return st;
        }
        if (TaskGroup) {
            // The new record is filed before the old one is looked for. With an unchanged Parent
            // this replaces the map entry, and the tree needs nothing more.
            addTaskToTree(*TaskGroup, std::make_shared<mTask>(task));
            if (stored->Parent != task.Parent) {
                taskGroup* to = TaskGroup->FindGroup(task.Parent);
                taskGroup* from = TaskGroup->FindGroup(stored->Parent);
                // Unknown groups resolve to the root, where addTaskToTree files such tasks. If the
                // old and the new parent both do, to equals from and the removal is skipped, as it
                // would drop the record just filed.
                if (!to) to = TaskGroup.get();
                if (!from) from = TaskGroup.get();
                if (to != from) {
                    from->RemoveTask(*stored);
                    if (auto saved = dbSetGroupTree(*TaskGroup); !saved)
                        logger()->error("save task group tree failed: {}", saved.error().msg);
                }
            }
        }
    }

    std::vector<std::string> removed;
    {
        std::scoped_lock lk(Locker);
        if (auto* e = running(task.Id)) {
            // Compared before the running record takes the new list: with receivers a, b, c and a
            // new list b, d, removed becomes a, c.
            const std::set<std::string> now(task.Receiver.begin(), task.Receiver.end());
            for (const auto& dev : e->Task->Receiver)
                if (!now.contains(dev)) removed.push_back(dev);
            e->Task->Receiver = task.Receiver;
        }
    }
    // Runs between two locked blocks, once the running record has its new receivers and before the
    // dropped devices are updated.
    setRecevierStream(task.Id);
    {
        std::scoped_lock lk(Locker);
        for (const auto& dev : removed) updateRecevierStream(dev);
        rebuildSchedule();
    }
    return {};
}

Status taskSrv::deleteTask(const nvserver::model::LoginUser& user, const std::vector<std::string>& rawIds) {
    std::vector<std::string> ids;
    for (const auto& id : rawIds) ids.push_back(canonicalId(id));
    auto lk = common::db::LockForStorage(Locker);
    if (!lk) return std::unexpected(lk.error());
    if (!user.IsManager()) {
        const std::string alias = user.HasUser() ? user.UserRecord().Alias : "";
        // A user deletes his own tasks and those that have no creator.
        std::vector<std::string> targets;
        // An empty alias already stands for tasks without a creator, so the empty entry is not
        // added a second time and those tasks are not fetched twice.
        std::vector<std::string> creators{alias};
        if (!alias.empty()) creators.emplace_back();
        for (const auto& creator : creators) {
            auto found = dbGetUserTaskByIds(creator, ids, lk->Deadline());
            if (!found) return std::unexpected(found.error());
            for (const auto& t : *found) targets.push_back(t.Id);
        }
        // Ids of other users' tasks drop out here without an error; if none is left, the call ends
        // below with success.
        ids = std::move(targets);
    }
    // One running task refuses the whole batch before the tree or the store is touched.
    for (const auto& id : ids)
        if (running(id)) return Fail(kErrDeleteRunning);
    if (TaskGroup)
        for (const auto& id : ids) TaskGroup->RemoveTaskByID(id);
    if (ids.empty()) return {};
    if (auto st = dbDeleteTask(ids, lk->Deadline()); !st) return st;
    rebuildSchedule();
    return {};
}

Result<std::vector<mTask>> taskSrv::getTaskList(const std::string& name) {
    auto lk = common::db::LockForStorage(Locker);
    if (!lk) return std::unexpected(lk.error());
    auto tasks = dbGetBroadcastList(name, lk->Deadline());
    if (!tasks) return tasks;
    // A task without a live state is shown as stopped.
    for (auto& t : *tasks) t.PlayState = stateOf(t.Id).value_or(playStateT{"stop", "", 0, false});
    sortByExecuteTime(*tasks);
    return tasks;
}

Result<std::vector<std::map<std::string, std::string>>> taskSrv::getDeviceTaskList(const std::string& deviceId) {
    auto lk = common::db::LockForStorage(Locker);
    if (!lk) return std::unexpected(lk.error());
    return dbGetDeviceTaskList(deviceId, lk->Deadline());
}

Status taskSrv::updateTaskTime(const std::vector<playSetting>& settings, const std::string& taskId) {
    auto lk = common::db::LockForStorage(Locker);
    if (!lk) return std::unexpected(lk.error());
    // A failed write returns here and leaves the schedule table alone.
    if (auto st = dbUpdateTaskTime(settings, canonicalId(taskId), lk->Deadline()); !st) return st;
    // The new times take effect at once.
    rebuildSchedule();
    return {};
}

}  // namespace nv::task
