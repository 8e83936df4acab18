// Paging-console tasks: each user's console task, its live link through the WebRTC
// service, and the console playlists.
#include "common/db/db.hpp"
#include "system/webrtc/webrtc.hpp"
#include "task/service.hpp"
#include "task/store.hpp"

#include <ctime>
#include <iostream>

namespace nv::task {
namespace {

constexpr const char* kCallerTaskName = "呼叫台";
constexpr int kCallerTaskVolume = 45;
constexpr const char* kErrCallerLinked = "已存在呼叫台任务，请停止之前的呼叫台任务";
constexpr const char* kErrFormat = "format error";

srvmagn::RTCStream callerStream(const std::string& taskId) { return {"", "", "", "caller://" + taskId}; }

}  // namespace

// Returns the user's console task and makes it on first use. Only "no such document" leads to a
// new one; any other database error goes back to the caller, so an outage does not create
// duplicates.
Result<mTask> taskSrv::getCallerTask(const std::string& alias) {
    // Two first requests together must not make two tasks.
    std::scoped_lock lk(callerTaskMu_);
    auto task = dbGetCallerTask(alias);
    if (task || !common::db::IsNoDocuments(task.error())) return task;
    mTask made;
    made.Name = kCallerTaskName;
    made.Type = kTypeCaller;
    made.Volume = kCallerTaskVolume;
    made.Creator = alias;
    made.CreateTime = std::time(nullptr);
    // A failed insert is only logged, because the read below then reports the outcome. After a
    // successful one that read returns the record as stored.
    if (auto st = dbNewTask(made); !st) logger()->error("new caller task of {} failed: {}", alias, st.error().msg);
    return dbGetCallerTask(alias);
}

// A task of another type or another creator gives false; an error means that the task could not be
// read.
Result<bool> taskSrv::isOwnCallerTask(const std::string& alias, const std::string& taskId) {
    auto task = dbGetBroadcastById(canonicalId(taskId));
    if (!task) return std::unexpected(task.error());
    return task->Type == kTypeCaller && task->Creator == alias;
}

Result<std::string> taskSrv::callerStart(const std::string& rawId, const std::string& offer) {
    const std::string taskId = canonicalId(rawId);
    // Not Locker: the sink that this request opens takes it to start the task.
    std::scoped_lock link(callerLinkMu_);
    // The check and the request run under one lock, so two starts for the same task cannot both
    // find it free.
    if (system::webrtc::GetClient(taskId)) return Fail(kErrCallerLinked);
    auto answer = srvmagn::CallServiceApi(srvmagn::SystemSrv, "webrtc/request", callerStream(taskId), offer);
    if (!answer) return std::unexpected(answer.error());
    if (const auto* text = std::any_cast<std::string>(&*answer)) return *text;
    // An answer that holds no string becomes an empty one, not an error.
    return std::string();
}

// Stops the player first and closes the link second. A task that is not running skips the first
// part but still has its link closed.
Result<std::string> taskSrv::callerStop(const std::string& rawId, const std::string& offer) {
    const std::string taskId = canonicalId(rawId);
    std::shared_ptr<player> p;
    {
        std::scoped_lock lk(Locker);
        if (auto* e = running(taskId)) {
            // The shared pointer keeps the player alive once its entry is erased, so it can be
            // stopped after Locker is released.
            p = e->Player;
            // Frees the port at once; the player's own "stop" report then finds nothing.
            PlayTaskInfo.erase(taskId);
        }
    }
    if (p) p->stop();
    std::cout << "停止webrtc请求:" << taskId << std::endl;
    // Closed also before the audio came: otherwise the audio would start the task after
    // the stop, and the link would refuse every later start.
    std::scoped_lock link(callerLinkMu_);
    auto closed = srvmagn::CallServiceApi(srvmagn::SystemSrv, "webrtc/close", callerStream(taskId), offer);
    if (!closed) {
        logger()->warn("close caller link {} failed: {}", taskId, closed.error().msg);
        // A failed close is logged and still answered with an empty string, so the caller sees no
        // error.
        return std::string();
    }
    if (const auto* text = std::any_cast<std::string>(&*closed)) return *text;
    return std::string();
}

Status taskSrv::newPlayList(const mPlayList& list) { return dbNewPlayList(list); }

Status taskSrv::updatePlayList(const mPlayList& list) {
    auto stored = dbGetPlayListById(list.Id);
    if (!stored) return std::unexpected(stored.error());
    // The owner is compared with the stored list, since the id alone does not show whose list it
    // is.
    if (stored->User != list.User) return Fail(kErrNoPermission);
    return dbUpdatePlayList(list);
}

Result<std::vector<srvmagn::Media>> taskSrv::getPlayListMedias(const std::string& alias, const std::string& id) {
    auto list = dbGetPlayListById(id);
    if (!list) return std::unexpected(list.error());
    if (list->User != alias) return Fail(kErrNoPermission);
    std::vector<std::string> ids;
    ids.reserve(list->Medias.size());
    for (const auto& m : list->Medias) ids.push_back(HexId(m));
    auto answer = srvmagn::CallServiceApi(srvmagn::SystemSrv, "media/get", std::move(ids));
    if (!answer) return std::unexpected(answer.error());
    // The cast yields a pointer into answer, so the list can be moved out instead of copied.
    if (auto* media = std::any_cast<std::vector<srvmagn::Media>>(&*answer)) return std::move(*media);
    return Fail(kErrFormat);
}

Result<std::vector<mPlayList>> taskSrv::getPlayLists(const std::string& alias) { return dbGetPlayLists(alias); }

// Deletes only what the lookup returns for this user. If it finds two of three ids, those two go
// and the call succeeds; if it finds none, nothing is deleted and it succeeds too.
Status taskSrv::deletePlaylist(const std::string& alias, const std::vector<std::string>& ids) {
    auto own = dbGetUserPlayListByIds(alias, ids);
    if (!own) return std::unexpected(own.error());
    if (own->empty()) return {};
    std::vector<std::string> ownIds;
    ownIds.reserve(own->size());
    for (const auto& list : *own) ownIds.push_back(list.Id);
    return dbDeletePlayList(ownIds);
}

}  // namespace nv::task
