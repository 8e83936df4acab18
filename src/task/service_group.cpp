// The group tree and the course swaps as the task service offers them: each
// operation under the service's lock.
#include "common/db/deadline.hpp"
#include "task/sentry.hpp"
#include "task/service.hpp"
#include "task/course.hpp"

namespace nv::task {
namespace {

// A failed reload is only logged. The course operations call this after their write has been
// stored, so they still answer success while the error goes to the log.
void reloadCourses() {
    if (auto st = SentryInstance().GetCourseMap(); !st) logger()->error("reload course swaps failed: {}", st.error().msg);
}

}  // namespace

std::string taskSrv::RootGroupId() {
    std::scoped_lock lk(Locker);
    // Without a tree the answer is an empty id, not an error.
    return TaskGroup ? TaskGroup->ID : "";
}

common::json::Value taskSrv::GroupTreeValue() {
    std::scoped_lock lk(Locker);
    // The answer is a list in either case: one element holding the root with its nested groups, or
    // an empty list when no tree exists.
    boost::json::array list;
    if (TaskGroup) list.push_back(common::json::ToValue(*TaskGroup));
    return list;
}

void taskSrv::NewTaskGroup(const std::string& pid, const std::string& name) {
    std::scoped_lock lk(Locker);
    // The qualified name picks the free function; unqualified, it would find this member instead.
    // Without a tree the call does nothing.
    if (TaskGroup) task::NewTaskGroup(*TaskGroup, pid, name);
}

void taskSrv::UpdateTaskGroup(const std::string& id, const std::string& name) {
    std::scoped_lock lk(Locker);
    if (TaskGroup) task::UpdateTaskGroup(*TaskGroup, id, name);
}

Status taskSrv::MoveGroup(const std::string& id, const std::string& pid) {
    // The wait for the lock counts against the storage deadline, and the same deadline goes on to
    // the write. A lock that comes too late ends the call with its error before the tree is
    // touched.
    auto lk = common::db::LockForStorage(Locker);
    if (!lk) return std::unexpected(lk.error());
    // No tree counts as success, with nothing moved or stored.
    if (!TaskGroup) return {};
    return task::MoveGroup(*TaskGroup, id, pid, lk->Deadline());
}

Status taskSrv::RemoveGroup(const std::string& id) {
    auto lk = common::db::LockForStorage(Locker);
    if (!lk) return std::unexpected(lk.error());
    if (!TaskGroup) return {};
    return task::RemoveGroup(*TaskGroup, id, lk->Deadline());
}

std::vector<mTask> taskSrv::GetTaskListFromCache(const std::string& groupId, const std::string& name, int executeType) {
    std::scoped_lock lk(Locker);
    if (!TaskGroup) return {};
    // The tree holds the tasks but not their state, so the lookup is passed in; it is handed over
    // while this call holds Locker.
    return task::GetTaskListFromCache(*TaskGroup, groupId, name, executeType,
                                      [this](const std::string& id) { return stateOf(id); });
}

Status taskSrv::newAdjustCouse(const mAdjCourse& course) {
    auto lk = common::db::LockForStorage(Locker);
    if (!lk) return std::unexpected(lk.error());
    // The store comes first: if it refuses the swap, the call returns here and the loaded course
    // map is not reloaded.
    if (auto st = dbNewCourse(course, lk->Deadline()); !st) return st;
    reloadCourses();
    return {};
}

Status taskSrv::modifyAdjustCourse(const mAdjCourse& course) {
    auto lk = common::db::LockForStorage(Locker);
    if (!lk) return std::unexpected(lk.error());
    if (auto st = dbModifyCourse(course, lk->Deadline()); !st) return st;
    reloadCourses();
    return {};
}

Status taskSrv::deleteAdjustCouse(const std::string& id) {
    auto lk = common::db::LockForStorage(Locker);
    if (!lk) return std::unexpected(lk.error());
    // As with adding and modifying, a failed delete skips the reload.
    if (auto st = dbDeleteCourse(id, lk->Deadline()); !st) return st;
    reloadCourses();
    return {};
}

Result<std::vector<mAdjCourse>> taskSrv::getAdjustCourseList() {
    auto lk = common::db::LockForStorage(Locker);
    if (!lk) return std::unexpected(lk.error());
    // The list is read from storage, not from the loaded course map, so it shows swaps even when a
    // reload has failed.
    return dbGetCourseList(lk->Deadline());
}

}  // namespace nv::task
