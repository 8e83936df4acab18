// The task group tree: node operations, the build at start and the changes of its shape.
#include "task/group.hpp"

#include "common/db/doc.hpp"
#include "task/log.hpp"
#include "task/store.hpp"

#include <utility>

namespace nv::task {
namespace {

constexpr const char* kStateStop = "stop";

std::shared_ptr<taskGroup> newGroup(const std::string& name, bool root) {
    auto group = std::make_shared<taskGroup>();
    group->ID = common::db::NewOid();
    group->Name = name;
    group->Root = root;
    return group;
}

taskGroup& groupOrRoot(taskGroup& root, const std::string& id) {
    taskGroup* group = root.FindGroup(id);
    return group ? *group : root;
}

// The stored document may hold null children; the node operations never expect one.
void dropNullChildren(taskGroup& group) {
    // Nulls go before the loop, which dereferences what is left.
    std::erase(group.Children, nullptr);
    for (auto& child : group.Children) dropNullChildren(*child);
}

void collectGroupIds(const taskGroup& group, std::vector<std::string>& out) {
    out.push_back(group.ID);
    for (const auto& child : group.Children) collectGroupIds(*child, out);
}

// The in-memory tree stays as changed when a save fails: the change is lost only at the
// next start.
void saveTree(const taskGroup& root, const char* operation,
              common::db::Deadline deadline = common::db::CallDeadline()) {
    if (auto st = dbSetGroupTree(root, deadline); !st)
        logger()->error("{}: save the group tree: {}", operation, st.error().msg);
}

void moveTasksInStore(const std::string& from, const std::string& to) {
    if (auto st = dbUpdateTaskParent(from, to); !st)
        logger()->error("move the tasks of group \"{}\" to \"{}\": {}", from, to, st.error().msg);
}

}  // namespace

// Shares the search of the const overload: std::as_const selects it and keeps this call from
// recursing into itself. The cast back is sound because the search began on a non-const node.
taskGroup* taskGroup::FindGroup(const std::string& id) {
    return const_cast<taskGroup*>(std::as_const(*this).FindGroup(id));
}

const taskGroup* taskGroup::FindGroup(const std::string& id) const {
    if (id.empty()) return Root ? this : nullptr;
    if (ID == id) return this;
    for (const auto& child : Children)
        if (const taskGroup* found = child->FindGroup(id)) return found;
    return nullptr;
}

std::optional<std::pair<taskGroup*, std::size_t>> taskGroup::FindGroupParent(const std::string& id) {
    // The whole child list is compared before any child is entered, so a match here yields this
    // node and the index. The node the search starts from is not compared, which is why looking
    // for the root's id gives nullopt.
    for (std::size_t i = 0; i < Children.size(); ++i)
        if (Children[i]->ID == id) return std::pair{this, i};
    for (auto& child : Children)
        if (auto found = child->FindGroupParent(id)) return found;
    return std::nullopt;
}

bool taskGroup::AddTask(const std::shared_ptr<mTask>& task) {
    // Without this test FindGroup would answer the empty id with the root, and the task would be
    // filed with an empty Parent.
    if (task->Parent.empty()) return false;
    taskGroup* group = FindGroup(task->Parent);
    if (!group) return false;
    // A record already filed here under the same id is replaced; one in another group stays and
    // has to be removed by the caller, as taskSrv::updateTask does.
    group->Tasks[task->Id] = task;
    return true;
}

bool taskGroup::RemoveTask(const mTask& task) { return RemoveTaskByID(task.Id); }

bool taskGroup::RemoveTaskByID(const std::string& taskId) {
    // Own tasks come before the children and the search ends at the first hit. taskSrv::updateTask
    // relies on this when a task moves into a sub-group: the old entry goes, the new one below
    // stays.
    if (Tasks.erase(taskId) > 0) return true;
    for (auto& child : Children)
        if (child->RemoveTaskByID(taskId)) return true;
    return false;
}

std::vector<std::shared_ptr<mTask>> taskGroup::GetTasks(bool recursive) const {
    std::vector<std::shared_ptr<mTask>> out;
    for (const auto& [id, task] : Tasks) out.push_back(task);
    if (recursive)
        for (const auto& child : Children) {
            auto below = child->GetTasks(true);
            out.insert(out.end(), below.begin(), below.end());
        }
    return out;
}

bool checkDevGroupLoop(const taskGroup& group, const std::string& id) {
    if (group.ID == id) return true;
    for (const auto& child : group.Children)
        if (checkDevGroupLoop(*child, id)) return true;
    return false;
}

Result<std::shared_ptr<taskGroup>> initTaskGroup() {
    auto stored = dbGetGroupTree();
    if (!stored) return std::unexpected(stored.error());
    std::shared_ptr<taskGroup> root;
    if (*stored) {
        root = std::make_shared<taskGroup>(std::move(**stored));
        dropNullChildren(*root);
    } else {
        root = newGroup("", true);
        if (auto st = dbSetGroupTree(*root); !st) return std::unexpected(st.error());
    }

    auto tasks = dbGetBroadcastList("");
    if (!tasks) {
        logger()->error("initTaskGroup: load the tasks: {}", tasks.error().msg);
        return root;
    }
    for (auto& task : *tasks) addTaskToTree(*root, std::make_shared<mTask>(std::move(task)));
    return root;
}

bool addTaskToTree(taskGroup& root, const std::shared_ptr<mTask>& task) {
    if (task->Type == kTypeCaller) return false;
    if (root.AddTask(task)) return true;
    // The store call needs the old Parent, so it precedes the assignment below; the second AddTask
    // then finds the root by its own id.
    moveTasksInStore(task->Parent, root.ID);
    task->Parent = root.ID;
    return root.AddTask(task);
}

void NewTaskGroup(taskGroup& root, const std::string& pid, const std::string& name) {
    groupOrRoot(root, pid).Children.push_back(newGroup(name, false));
    saveTree(root, "NewTaskGroup");
}

void UpdateTaskGroup(taskGroup& root, const std::string& id, const std::string& name) {
    taskGroup* group = root.FindGroup(id);
    if (!group) return;
    group->Name = name;
    saveTree(root, "UpdateTaskGroup");
}

Status MoveGroup(taskGroup& root, const std::string& id, const std::string& pid, common::db::Deadline deadline) {
    taskGroup& target = groupOrRoot(root, pid);
    auto place = root.FindGroupParent(id);
    if (!place) return Fail(kErrNoGroup);
    auto [parent, pos] = *place;
    // Already a child of the target: there is nothing to save and the group keeps its position.
    // Past this line parent and target differ, so appending to one list cannot shift pos in the
    // other.
    if (parent->ID == target.ID) return {};
    std::shared_ptr<taskGroup> group = parent->Children[pos];
    // With A above B, moving A under B is refused because B's id lies in A's subtree; moving A
    // under A is caught too, as the group's own id counts.
    if (checkDevGroupLoop(*group, target.ID)) return Fail(kErrGroupLoop);
    target.Children.push_back(group);
    parent->Children.erase(parent->Children.begin() + static_cast<std::ptrdiff_t>(pos));
    // Unlike with saveTree, a failed save reaches the caller here, with the tree in memory already
    // changed.
    return dbSetGroupTree(root, deadline);
}

Status RemoveGroup(taskGroup& root, const std::string& id, common::db::Deadline deadline) {
    auto place = root.FindGroupParent(id);
    if (!place) return Fail(kErrNoGroup);
    auto [parent, pos] = *place;
    // This owning pointer keeps the detached subtree alive after the erase; its tasks and ids are
    // still read below.
    std::shared_ptr<taskGroup> group = parent->Children[pos];
    parent->Children.erase(parent->Children.begin() + static_cast<std::ptrdiff_t>(pos));
    for (const auto& task : group->GetTasks(true)) {
        task->Parent = root.ID;
        root.Tasks[task->Id] = task;
    }
    // The tree is saved first: if the task moves below fail, the next start finds those tasks
    // naming an unknown group and addTaskToTree files them in the root.
    saveTree(root, "RemoveGroup", deadline);
    std::vector<std::string> removed;
    collectGroupIds(*group, removed);
    // Sub-groups need a call of their own: removing A with its child B moves the tasks of A, then
    // those of B.
    for (const auto& groupId : removed) moveTasksInStore(groupId, root.ID);
    return {};
}

std::vector<mTask> GetTaskListFromCache(const taskGroup& root, const std::string& groupId, const std::string& name,
                                        int executeType, const StateLookup& running) {
    const taskGroup* group = root.FindGroup(groupId);
    if (!group) group = &root;
    const playStateT stopped{kStateStop, "", 0, false};
    std::vector<mTask> out;
    for (const auto& task : group->GetTasks(true)) {
        if (!name.empty() && task->Name.find(name) == std::string::npos) continue;
        if (executeType >= 0 && task->PlaySetting.ExecuteType != executeType) continue;
        // The play state goes on a copy, so the record shared with the tree keeps its own.
        mTask copy = *task;
        copy.PlayState = (running ? running(copy.Id) : std::nullopt).value_or(stopped);
        out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace nv::task
