#pragma once
// The task service, bus service 4: the running tasks with their players and ports,
// the MQTT client towards the room devices and the receivers known from their
// reports, the group tree, and every operation that starts, controls, changes or
// lists a task.
#include "common/config.hpp"
#include "common/mqclient/mqclient.hpp"
#include "common/utils/timedmutex.hpp"
#include "nvserver/model/loginuser.hpp"
#include "srvmagn/srvmagn.hpp"
#include "task/group.hpp"
#include "task/log.hpp"
#include "task/mcast.hpp"
#include "task/model.hpp"
#include "task/player.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nv::task {

inline const std::string NV_TASKSRV_ID = std::string(common::NV_SERVER_ID) + "/task";

inline constexpr int kFirstBroadcastPort = 10500;
inline constexpr int kBroadcastPortCount = 32;
inline constexpr int kNoTopPriority = 255;

inline constexpr const char* kErrNoTask = "任务不存在";
inline constexpr const char* kErrPortsExhausted = "任务播放数量已达上限";
inline constexpr const char* kErrCtrlEmpty = "控制命令为空";
inline constexpr const char* kErrTaskNotRunning = "未找到任务信息";
inline constexpr const char* kErrArgs = "incorrect args";
inline constexpr const char* kErrAction = "service:task action not found";
inline constexpr const char* kErrDeleteRunning = "不能删除正在执行的任务";
inline constexpr const char* kErrNoPermission = "没有此操作权限";

inline constexpr const char* kTopicDeviceState = "norvale/device/state";
inline constexpr const char* kTopicDeviceOffline = "norvale/device/offline";
inline constexpr const char* kTopicDeviceControl = "norvale/device/control/";  // + device id
inline constexpr const char* kTopicServerOnline = "norvale/srv/online";

// A control request of /broadcast/ctrl.
struct apiDevTaskCtrl {
    std::string TaskId;
    std::string TaskName;
    std::string State;
    std::optional<int> Volume;
    std::optional<bool> Mute;
};
constexpr auto NvFields(std::type_identity<apiDevTaskCtrl>) {
    using common::json::Field;
    return std::tuple{Field("taskid", &apiDevTaskCtrl::TaskId), Field("taskname", &apiDevTaskCtrl::TaskName),
                      Field("state", &apiDevTaskCtrl::State), Field("volume", &apiDevTaskCtrl::Volume),
                      Field("mute", &apiDevTaskCtrl::Mute)};
}

// The command to a device, sent as {"broadcast": command}.
struct devTaskCtrl {
    std::string TaskId;
    std::string TaskName;
    std::string Addr;
    std::string State;
    int Volume = 0;
    bool Mute = false;
};
constexpr auto NvFields(std::type_identity<devTaskCtrl>) {
    using common::json::Field;
    return std::tuple{Field("taskid", &devTaskCtrl::TaskId), Field("taskname", &devTaskCtrl::TaskName),
                      Field("addr", &devTaskCtrl::Addr),     Field("state", &devTaskCtrl::State),
                      Field("volume", &devTaskCtrl::Volume), Field("mute", &devTaskCtrl::Mute)};
}

// The request of /caller/start and /caller/stop; the stop passes the offer on unused.
struct CallerReqArgs {
    std::string TaskID;
    std::string Offer;  // the browser's SDP offer, Base64
};
constexpr auto NvFields(std::type_identity<CallerReqArgs>) {
    using common::json::Field;
    return std::tuple{Field("task", &CallerReqArgs::TaskID), Field("offer", &CallerReqArgs::Offer)};
}

class taskSrv : public srvmagn::MicroSrv, public std::enable_shared_from_this<taskSrv> {
public:
    explicit taskSrv(std::shared_ptr<common::mqclient::MqClient> client);

    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override;

    // Runs the message routine, builds the group tree and mounts the routes.
    void Start(const std::function<void(const srvmagn::RouteHandler&)>& registerApi);

    // --- play control
    Status Play(const std::string& taskId);
    Status Stop(const std::string& taskId);
    Status Pause(const std::string& taskId);
    Status ctrlTask(const apiDevTaskCtrl* req);

    // --- task management
    Result<bool> checkTaskPri(const nvserver::model::LoginUser& user, const std::string& taskId);
    Status newTask(mTask task);
    Status updateTask(mTask task);
    Status deleteTask(const nvserver::model::LoginUser& user, const std::vector<std::string>& ids);
    Result<std::vector<mTask>> getTaskList(const std::string& name);
    Result<std::vector<std::map<std::string, std::string>>> getDeviceTaskList(const std::string& deviceId);
    Status updateTaskTime(const std::vector<playSetting>& settings, const std::string& taskId);

    // --- paging consoles
    // The user's console task, made on first use.
    Result<mTask> getCallerTask(const std::string& alias);
    // Whether the task is a console task that the user created; a read failure is an error.
    Result<bool> isOwnCallerTask(const std::string& alias, const std::string& taskId);
    // The Base64 SDP answer; the task starts when the browser's audio arrives.
    Result<std::string> callerStart(const std::string& taskId, const std::string& offer);
    Result<std::string> callerStop(const std::string& taskId, const std::string& offer);
    Status newPlayList(const mPlayList& list);
    Status updatePlayList(const mPlayList& list);
    Result<std::vector<srvmagn::Media>> getPlayListMedias(const std::string& alias, const std::string& id);
    Result<std::vector<mPlayList>> getPlayLists(const std::string& alias);
    // Deletes those of the playlists that the user owns.
    Status deletePlaylist(const std::string& alias, const std::vector<std::string>& ids);

    // --- group tree
    std::string RootGroupId();
    common::json::Value GroupTreeValue();
    void NewTaskGroup(const std::string& pid, const std::string& name);
    void UpdateTaskGroup(const std::string& id, const std::string& name);
    Status MoveGroup(const std::string& id, const std::string& pid);
    Status RemoveGroup(const std::string& id);
    std::vector<mTask> GetTaskListFromCache(const std::string& groupId, const std::string& name, int executeType);

    // --- course swaps
    Status newAdjustCouse(const mAdjCourse& course);
    Status modifyAdjustCourse(const mAdjCourse& course);
    Status deleteAdjustCouse(const std::string& id);
    Result<std::vector<mAdjCourse>> getAdjustCourseList();

    // --- what the players ask (through their hosts)
    void OnState(std::uint64_t gen, const std::string& taskId, const std::string& state);
    void OnMedia(std::uint64_t gen, const std::string& taskId, const std::string& name);
    // The loop has re-evaluated the devices for the last time: a start that waited for
    // that plays the task now.
    void OnEnded(std::uint64_t gen, const std::string& taskId);
    void setRecevierStream(const std::string& taskId);
    void setRecevierCtrl(const std::string& taskId);

    // --- the device side, on the message routine
    void onMqConnect(const std::string& event);
    void onMqMessage(const common::mqclient::Message& msg);
    void onStreamPkt(const std::string& taskId, const std::string& packet);

    common::mqclient::MqClient& msgClient() { return *msgClient_; }

private:
    struct runningEntry {
        std::shared_ptr<mTask> Task;
        std::shared_ptr<player> Player;
        std::uint64_t gen = 0;       // tells this entry's player from a later one of the same task
        bool stopping = false;       // a stop was asked; a start now waits for the end
        bool restart = false;        // play again once this player has gone
    };
    // A player that has reported "stop" but still moves the devices away from its task.
    struct endingPlayer {
        std::uint64_t gen = 0;
        bool restart = false;
    };

    // Everything below is called with Locker held.
    Result<int> GetBroadcastPort() const;
    // "broadcast/status" to every browser: the task id, `key` ("state" or "name") with
    // its text, the running volume and mute flag.
    void postStatus(const std::string& taskId, const std::string& key, const std::string& text, int volume, bool mute);
    std::string getTaskUrl(const std::string& taskId) const;
    std::string getTopTask(const std::string& deviceId, bool skipSleeping) const;
    bool isTaskSleep(const std::string& taskId) const;
    std::string getTaskName(const std::string& taskId) const;
    void updateRecevierStream(const std::string& deviceId);
    void publishControl(const std::string& deviceId, const devTaskCtrl& command);
    void onReceiverState(const std::string& payload);
    void onDeviceOffline(const std::string& payload);
    runningEntry* running(const std::string& taskId);
    const runningEntry* running(const std::string& taskId) const;
    std::optional<playStateT> stateOf(const std::string& taskId) const;
    Status playLocked(const std::string& taskId, common::db::StorageLock<common::utils::TimedMutex>& locked);
    void rebuildSchedule();

    void msgReceiveRoutine();

    // Timed: a call that goes to storage waits for it no longer than its storage deadline.
    common::utils::TimedMutex Locker;
    std::mutex callerTaskMu_;  // one console task per user
    std::mutex callerLinkMu_;  // a console's link check with its request or close
    std::map<std::string, runningEntry> PlayTaskInfo;
    std::map<std::string, endingPlayer> ending_;  // by task id
    std::shared_ptr<taskGroup> TaskGroup;
    std::shared_ptr<common::mqclient::MqClient> msgClient_;
    std::map<std::string, taskReceiver> mReceiver;
    std::uint64_t nextGen_ = 0;
};

std::shared_ptr<taskSrv>& gTaskSrv();

// A task id in its one form: lower-case hex digits.
std::string canonicalId(std::string_view id);

}  // namespace nv::task
