#pragma once
// The task group tree: named groups of ordinary tasks, built at start from the store,
// kept in memory with the task records of each group, and saved whole after every
// change of its shape. Nothing here locks: every caller holds the task service's lock.
#include "common/db/deadline.hpp"
#include "common/json/fields.hpp"
#include "common/utils/error.hpp"
#include "task/model.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace nv::task {

inline constexpr const char* kGroupTypeSection = "section";
inline constexpr const char* kErrGroupLoop = "can not remove";
inline constexpr const char* kErrNoGroup = "no valid group found";

struct taskGroup {
    std::string ID;  // 24 hex digits of an object id, stored as text
    std::string Name;
    std::vector<std::shared_ptr<taskGroup>> Children;
    std::string Type = kGroupTypeSection;
    bool Root = false;
    // The tasks whose Parent is this group (not those of its sub-groups), by task id.
    std::map<std::string, std::shared_ptr<mTask>> Tasks;

    // This node or the first match in its subtree, children in order; the root also
    // answers the empty id.
    taskGroup* FindGroup(const std::string& id);
    const taskGroup* FindGroup(const std::string& id) const;
    // The group of this subtree that lists `id` among its children, with the child's
    // position; direct children are looked at before deeper levels.
    std::optional<std::pair<taskGroup*, std::size_t>> FindGroupParent(const std::string& id);
    // Into the Tasks of the group that the task's Parent names; false when there is none.
    bool AddTask(const std::shared_ptr<mTask>& task);
    bool RemoveTask(const mTask& task);
    bool RemoveTaskByID(const std::string& taskId);
    // Own tasks first, then (recursive) those of each child's subtree in child order.
    std::vector<std::shared_ptr<mTask>> GetTasks(bool recursive) const;
};
constexpr auto NvFields(std::type_identity<taskGroup>) {
    using common::json::Field;
    return std::tuple{Field("id", &taskGroup::ID).Bson("_id"),
                      Field("name", &taskGroup::Name),
                      Field("children", &taskGroup::Children).OmitEmpty(),
                      Field("type", &taskGroup::Type),
                      Field("root", &taskGroup::Root),
                      Field("tasks", &taskGroup::Tasks).NoJson().NoBson()};
}

// Whether `id` is the group's own or one of its descendants'.
bool checkDevGroupLoop(const taskGroup& group, const std::string& id);

// Loads the stored tree (or makes and stores a root when the collection is empty), then
// files every ordinary task; a task whose group is unknown is moved to the root. A tree
// that cannot be read, or a new root that cannot be stored, is an error and nothing is
// made, so a stored tree is never left behind for a second root: the caller tries again.
// Tasks that cannot be loaded are logged and leave the tree without tasks.
Result<std::shared_ptr<taskGroup>> initTaskGroup();

// Files the task in its group, or, when that group is unknown, in the root (its Parent
// becomes the root's id here and in the store). "caller" tasks never enter the tree:
// false for them.
bool addTaskToTree(taskGroup& root, const std::shared_ptr<mTask>& task);

// A new group at the end of the children of `pid` (the root when it names no group).
void NewTaskGroup(taskGroup& root, const std::string& pid, const std::string& name);
// Renames a group (the root for an empty id); an unknown id changes nothing.
void UpdateTaskGroup(taskGroup& root, const std::string& id, const std::string& name);
// Moves a group with its subtree to the end of the children of `pid` (the root when it
// names no group); kErrGroupLoop into its own subtree, kErrNoGroup for an unknown group
// or the root.
Status MoveGroup(taskGroup& root, const std::string& id, const std::string& pid,
                 common::db::Deadline deadline = common::db::CallDeadline());
// Removes a group with its subtree; their tasks go to the root. kErrNoGroup for an
// unknown group or the root.
Status RemoveGroup(taskGroup& root, const std::string& id, common::db::Deadline deadline = common::db::CallDeadline());

// The live state of a running task; none when it does not run.
using StateLookup = std::function<std::optional<playStateT>(const std::string& taskId)>;
// Copies of the tasks of a group's subtree (the root's for an unknown id) whose name
// contains `name` (letter case kept) and whose schedule kind is `executeType` (any when
// negative), each with its play state.
std::vector<mTask> GetTaskListFromCache(const taskGroup& root, const std::string& groupId, const std::string& name,
                                        int executeType, const StateLookup& running);

}  // namespace nv::task
