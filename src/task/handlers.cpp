// The task routes under /api: each reads the caller and the body, checks, and calls
// the task service. Plain replies carry {"status","msg","data"}; coded ones go
// through the reply code table.
#include "common/db/db.hpp"
#include "common/httputils/httputils.hpp"
#include "common/websrv/context.hpp"
#include "nvserver/model/reply.hpp"
#include "task/service.hpp"
#include "task/task.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>

namespace nv::task {
namespace {

using common::json::Field;
using common::websrv::Context;
using nvserver::model::LoginUser;
using nvserver::model::Reply;
namespace codes = common::httputils;

constexpr const char* kErrNoPermissionAlias = "无此操作权权限";
constexpr const char* kErrEmptyTaskId = "任务ID不能为空";

struct idList {
    std::vector<std::string> Id;
};
constexpr auto NvFields(std::type_identity<idList>) { return std::tuple{Field("id", &idList::Id).Oid()}; }

struct oneId {
    std::string Id;
};
constexpr auto NvFields(std::type_identity<oneId>) { return std::tuple{Field("id", &oneId::Id).Oid()}; }

struct deviceId {
    std::string Id;
};
constexpr auto NvFields(std::type_identity<deviceId>) { return std::tuple{Field("id", &deviceId::Id)}; }

// ExecuteType starts at 0, and the tree's list function takes 0 as a schedule kind to match; a
// negative value lists tasks of any kind.
struct listQuery {
    std::string Parent;
    std::string Name;
    int ExecuteType = 0;
};
constexpr auto NvFields(std::type_identity<listQuery>) {
    return std::tuple{Field("parent", &listQuery::Parent), Field("name", &listQuery::Name),
                      Field("execute_type", &listQuery::ExecuteType)};
}

struct playSettingUpdate {
    std::string Id;
    std::vector<playSetting> PlaySetting;
};
constexpr auto NvFields(std::type_identity<playSettingUpdate>) {
    return std::tuple{Field("id", &playSettingUpdate::Id).Oid(), Field("playsetting", &playSettingUpdate::PlaySetting)};
}

// One body serves four routes: new reads Pid and Name, update Id and Name, move Id and Pid, delete
// Id alone. The handlers judge which empty fields they accept.
struct groupBody {
    std::string Id;
    std::string Pid;
    std::string Name;
};
constexpr auto NvFields(std::type_identity<groupBody>) {
    return std::tuple{Field("id", &groupBody::Id), Field("pid", &groupBody::Pid), Field("name", &groupBody::Name)};
}

// The pointer is set by Init(), which therefore has to run before the first request is served.
taskSrv& srv() { return *gTaskSrv(); }

std::string aliasOf(const Context& c) { return c.GetString("alias"); }

// Gives a default LoginUser when the context holds no user or a null one. That object is static,
// so the returned reference outlives the call.
const LoginUser& userOf(const Context& c) {
    static const LoginUser nobody;
    const auto* user = c.GetAs<std::shared_ptr<LoginUser>>("user");
    return user && *user ? **user : nobody;
}

void coded(Context& c, codes::ApiCode code) { codes::Response(c, code); }
// The text travels as the reply's value beside the general failure code.
void codedText(Context& c, const std::string& text) { codes::Response(c, codes::StatusFailedCode, common::json::Value(text)); }

// Reads the body; an unreadable one is answered and gives false.
template <class T>
bool bind(Context& c, T& body) {
    // On false the reply is already written, so handlers return at once rather than answer twice.
    if (auto st = c.BindJSON(body); !st) {
        Reply(c, st);
        return false;
    }
    return true;
}

// The task permission rule; a refusal or a read failure is answered here.
bool permitted(Context& c, const std::string& taskId, codes::ApiCode refusal = codes::StatusNoPermissionCode) {
    // There are three outcomes: a failed read gives the error text and false, a refusal gives the
    // chosen code and false, and a grant writes nothing, leaving the reply to the handler.
    auto ok = srv().checkTaskPri(userOf(c), taskId);
    if (!ok) {
        codedText(c, ok.error().msg);
        return false;
    }
    if (!*ok) coded(c, refusal);
    return *ok;
}

// The checks of a submitted task in their order; the failing code is answered.
bool validTask(Context& c, const mTask& task) {
    // The comma operator sends the code and then yields false. The duration rule holds for caller
    // tasks too; the checks after the next line do not.
    if (!task.ValidTaskDuration()) return coded(c, codes::StatusTaskDurationInvalidCode), false;
    if (task.Type == kTypeCaller) return true;
    if (task.EmptyExecDate()) return coded(c, codes::StatusTaskLoopDateEmptyCode), false;
    // An empty play list is refused whatever Random says, while the next two tags count against a
    // task only with Random set. A list tagged as containing a control item therefore passes when
    // Random is false.
    switch (GetRandomTaskSetting(task)) {
        case RandomListEmptyTag: return coded(c, codes::StatusTaskPlayItemEmptyCode), false;
        case RandomListContainCtrlTag:
            if (task.Random) return coded(c, codes::StatusTaskRandomContainCtrlCode), false;
            break;
        case RandomListTimeInvalidTag:
            if (task.Random) return coded(c, codes::StatusTaskRandomTimeSettingCode), false;
            break;
        case RandomListValidTag: break;
    }
    return true;
}

void getTaskList(Context& c) { Reply(c, srv().getTaskList(c.Query("name"))); }

void getTaskListByParam(Context& c) {
    listQuery q;
    if (!bind(c, q)) return;
    Reply(c, {}, common::json::ToValue(srv().GetTaskListFromCache(q.Parent, q.Name, q.ExecuteType)));
}

void updateTask(Context& c) {
    mTask task;
    // The left side runs first: bind fills task.Id before permitted looks it up.
    if (!bind(c, task) || !permitted(c, task.Id)) return;
    // The caller's alias is a fallback: taskSrv::updateTask puts the stored creator back when
    // there is one, so a manager's edit does not take the task over.
    task.Creator = aliasOf(c);
    if (!validTask(c, task)) return;
    Reply(c, srv().updateTask(std::move(task)));
}

void newTask(Context& c) {
    mTask task;
    if (!bind(c, task)) return;
    if (aliasOf(c).empty()) return Reply(c, Fail(kErrNoPermission));
    if (!validTask(c, task)) return;
    // Creator and CreateTime are set after binding, so values sent in the body do not count.
    task.Creator = aliasOf(c);
    task.CreateTime = std::time(nullptr);
    // The tree files no task under an empty Parent, so the root's id is written before the task is
    // stored.
    if (task.Parent.empty()) task.Parent = srv().RootGroupId();
    Reply(c, srv().newTask(std::move(task)));
}

void DeleteBroadcast(Context& c) {
    idList body;
    if (!bind(c, body)) return;
    if (aliasOf(c).empty()) return Reply(c, Fail(kErrNoPermissionAlias));
    if (body.Id.empty()) return coded(c, codes::StatusContainNoPermissionTaskCode);
    // The ids are tested before anything is deleted: with three ids and the second refused, the
    // reply is written, the third is not looked at and nothing goes.
    for (const auto& id : body.Id)
        if (!permitted(c, id, codes::StatusContainNoPermissionTaskCode)) return;
    Reply(c, srv().deleteTask(userOf(c), body.Id));
}

// The service method is a template argument, so playControl<&taskSrv::Play> and its siblings are
// separate plain functions that fit the route table.
template <Status (taskSrv::*Op)(const std::string&)>
void playControl(Context& c) {
    oneId body;
    if (!bind(c, body)) return;
    if (Op == &taskSrv::Play) std::cout << "开始定时广播任务" << std::endl;
    // An empty id is the zero id, which no stored task has.
    const std::string id = HexId(body.Id);
    if (!permitted(c, id)) return;
    Reply(c, (srv().*Op)(id));
}

void ctrlTask(Context& c) {
    apiDevTaskCtrl req;
    if (!bind(c, req)) return;
    if (req.TaskId.empty()) return codedText(c, kErrEmptyTaskId);
    // A text that is no object id names no stored task.
    const std::string id = common::db::IsOidHex(req.TaskId) ? req.TaskId : HexId("");
    if (!permitted(c, id)) return;
    if (auto st = srv().ctrlTask(&req); !st) return codedText(c, st.error().msg);
    coded(c, codes::StatusSuccessCode);
}

void getGroupList(Context& c) { codes::Response(c, codes::StatusSuccessCode, srv().GroupTreeValue()); }

void newGroup(Context& c) {
    groupBody b;
    if (!bind(c, b)) return;
    if (b.Name.empty()) return coded(c, codes::StatusGroupNameRequiredCode);
    // A Pid that names no group is no error: the tree puts the new group under the root.
    srv().NewTaskGroup(b.Pid, b.Name);
    coded(c, codes::StatusSuccessCode);
}

void updateGroup(Context& c) {
    groupBody b;
    if (!bind(c, b)) return;
    if (b.Name.empty()) return coded(c, codes::StatusGroupNameRequiredCode);
    srv().UpdateTaskGroup(b.Id, b.Name);
    coded(c, codes::StatusSuccessCode);
}

void moveGroup(Context& c) {
    groupBody b;
    if (!bind(c, b)) return;
    // Id is required but Pid is not, because an empty Pid means the root.
    if (b.Id.empty()) return coded(c, codes::StatusMoveGroupIDRequiredCode);
    if (auto st = srv().MoveGroup(b.Id, b.Pid); !st) return codedText(c, st.error().msg);
    coded(c, codes::StatusSuccessCode);
}

void deleteGroup(Context& c) {
    groupBody b;
    if (!bind(c, b)) return;
    if (b.Id.empty()) return coded(c, codes::StatusDeleteGroupIDRequiredCode);
    // RemoveGroup would refuse the root too, but as an unknown group; testing here gives the
    // caller the specific code.
    if (b.Id == srv().RootGroupId()) return coded(c, codes::StatusDeleteRootGroupForbidCode);
    if (auto st = srv().RemoveGroup(b.Id); !st) return codedText(c, st.error().msg);
    coded(c, codes::StatusSuccessCode);
}

void updateTaskTime(Context& c) {
    playSettingUpdate body;
    if (!bind(c, body) || !permitted(c, body.Id)) return;
    Reply(c, srv().updateTaskTime(body.PlaySetting, body.Id));
}

void getDeviceTaskList(Context& c) {
    logger()->debug("getDeviceTaskList");
    deviceId body;
    if (!bind(c, body)) return;
    auto list = srv().getDeviceTaskList(body.Id);
    // Times are compared as text, so "9:00" would come after "10:00", and a row without
    // execute_time sorts first with the empty string. Equal times keep the order the service gave.
    // A failed read skips the sort and goes to Reply as it is.
    if (list) std::ranges::stable_sort(*list, {}, [](const auto& m) { return m.contains("execute_time") ? m.at("execute_time") : ""; });
    Reply(c, list);
}

// Serves /course/new and /course/update, which differ in the service method alone.
template <Status (taskSrv::*Op)(const mAdjCourse&)>
void courseChange(Context& c) {
    mAdjCourse day;
    if (!bind(c, day)) return;
    Reply(c, (srv().*Op)(day));
}

void deleteCourse(Context& c) {
    // Takes the same body type as the other course changes, though Id is all it uses.
    mAdjCourse day;
    if (!bind(c, day)) return;
    Reply(c, srv().deleteAdjustCouse(day.Id));
}

void getCourseList(Context& c) { Reply(c, srv().getAdjustCourseList()); }

// The console routes answer a caller without an alias before anything else.
bool hasAlias(Context& c, const char* refusal = kErrNoPermission) {
    if (!aliasOf(c).empty()) return true;
    Reply(c, Fail(refusal));
    return false;
}

void getCallerTask(Context& c) {
    if (hasAlias(c)) Reply(c, srv().getCallerTask(aliasOf(c)));
}

template <Status (taskSrv::*Op)(const mPlayList&)>
void playListChange(Context& c) {
    mPlayList list;
    if (!bind(c, list) || !hasAlias(c)) return;
    // Overwrites any user named in the body, so the list goes to the service under the caller's
    // own alias.
    list.User = aliasOf(c);
    Reply(c, (srv().*Op)(list));
}

void getPlayList(Context& c) {
    if (hasAlias(c)) Reply(c, srv().getPlayLists(aliasOf(c)));
}

void deletePlaylist(Context& c) {
    idList body;
    if (!bind(c, body) || !hasAlias(c, kErrNoPermissionAlias)) return;
    Reply(c, srv().deletePlaylist(aliasOf(c), body.Id));
}

void getPlayListMedias(Context& c) {
    const std::string id = c.Query("id");
    if (!hasAlias(c)) return;
    // A missing id gets the same text as a missing alias.
    if (id.empty()) return Reply(c, Fail(kErrNoPermission));
    Reply(c, srv().getPlayListMedias(aliasOf(c), id));
}

// A console is opened and closed only by its own user, managers too.
template <Result<std::string> (taskSrv::*Op)(const std::string&, const std::string&)>
void callerLink(Context& c) {
    CallerReqArgs req;
    if (!bind(c, req) || !hasAlias(c)) return;
    // The managers' shortcut of checkTaskPri is not used here. A failed lookup gives its error
    // text and a foreign task the no-permission code; otherwise Op runs, with the offer passed for
    // start and stop alike.
    auto own = srv().isOwnCallerTask(aliasOf(c), req.TaskID);
    if (!own) return codedText(c, own.error().msg);
    if (!*own) return coded(c, codes::StatusNoPermissionCode);
    Reply(c, (srv().*Op)(req.TaskID, req.Offer));
}

}  // namespace

// Ties a method and path to a handler; "/broadcast/list" appears twice, with get for the search by
// name and post for the filter by group. The ctrl route alone names a route class; the others
// leave that field to its default.
std::vector<srvmagn::RouteHandler> Routes() {
    return {
        {"get", "/broadcast/list", "media", getTaskList},
        {"post", "/broadcast/list", "media", getTaskListByParam},
        {"post", "/broadcast/update", "media", updateTask},
        {"post", "/broadcast/new", "media", newTask},
        {"post", "/broadcast/delete", "media", DeleteBroadcast},
        {"post", "/broadcast/start", "media", playControl<&taskSrv::Play>},
        {"post", "/broadcast/pause", "media", playControl<&taskSrv::Pause>},
        {"post", "/broadcast/stop", "media", playControl<&taskSrv::Stop>},
        {"post", "/broadcast/ctrl", "media", ctrlTask, common::websrv::RouteClass::Bus},
        {"post", "/broadcast/group/list", "media", getGroupList},
        {"post", "/broadcast/group/new", "media", newGroup},
        {"post", "/broadcast/group/update", "media", updateGroup},
        {"post", "/broadcast/group/move", "media", moveGroup},
        {"post", "/broadcast/group/delete", "media", deleteGroup},
        {"get", "/caller/task", "media", getCallerTask},
        {"post", "/caller/playlist/new", "media", playListChange<&taskSrv::newPlayList>},
        {"get", "/caller/playlist/list", "media", getPlayList},
        {"post", "/caller/playlist/update", "media", playListChange<&taskSrv::updatePlayList>},
        {"post", "/caller/playlist/delete", "media", deletePlaylist},
        {"get", "/caller/playlist/detail", "media", getPlayListMedias},
        {"post", "/caller/start", "media", callerLink<&taskSrv::callerStart>},
        {"post", "/caller/stop", "media", callerLink<&taskSrv::callerStop>},
        {"post", "/broadcast/playsetting/update", "media", updateTaskTime},
        {"post", "/device/task/list", "media", getDeviceTaskList},
        {"post", "/course/new", "media", courseChange<&taskSrv::newAdjustCouse>},
        {"post", "/course/list", "media", getCourseList},
        {"post", "/course/update", "media", courseChange<&taskSrv::modifyAdjustCourse>},
        {"post", "/course/delete", "media", deleteCourse},
    };
}

}  // namespace nv::task
