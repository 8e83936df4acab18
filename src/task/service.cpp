// The task service's play control: the running table, the port pool, start, stop,
// pause and control of a task, and the players' reports.
#include "task/service.hpp"

#include "common/db/db.hpp"
#include "common/utils/text.hpp"
#include "common/websrv/wsocket/wsocket.hpp"
#include "task/store.hpp"

#include <algorithm>
#include <chrono>
#include <random>

namespace nv::task {
namespace {

// Forwards a player's reports with the identity of its running entry, so a late
// report of an ended player never touches the entry of a newer one.
class entryHost : public playerHost {
public:
    entryHost(std::weak_ptr<taskSrv> srv, std::uint64_t gen) : srv_(std::move(srv)), gen_(gen) {}
    void OnState(const std::string& taskId, const std::string& state) override {
        if (auto s = srv_.lock()) s->OnState(gen_, taskId, state);
    }
    void OnMedia(const std::string& taskId, const std::string& name) override {
        if (auto s = srv_.lock()) s->OnMedia(gen_, taskId, name);
    }
    // Passed on without gen, unlike state, media and end reports, so it reaches the service
    // whichever player of the task asks.
    void setRecevierStream(const std::string& taskId) override {
        if (auto s = srv_.lock()) s->setRecevierStream(taskId);
    }
    void setRecevierCtrl(const std::string& taskId) override {
        if (auto s = srv_.lock()) s->setRecevierCtrl(taskId);
    }
    void OnEnded(const std::string& taskId) override {
        if (auto s = srv_.lock()) s->OnEnded(gen_, taskId);
    }

private:
    // Weak, so a player's host never keeps the service alive; reports that come after its end are
    // dropped.
    std::weak_ptr<taskSrv> srv_;
    std::uint64_t gen_;
};

// Every negative volume becomes kVolumeNone, so -5 and -1 mean the same; 0 stays 0 and larger
// values stop at kVolumeMax.
int clampVolume(int v) { return v < 0 ? kVolumeNone : std::min(v, kVolumeMax); }

void shuffle(std::vector<taskItem>& items) {
    const auto seed = std::chrono::system_clock::now().time_since_epoch().count();
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    std::shuffle(items.begin(), items.end(), rng);
}

}  // namespace

// Ids are map keys here, so one id in two spellings would otherwise count as two tasks.
std::string canonicalId(std::string_view id) { return common::utils::ToLowerAscii(id); }

taskSrv::taskSrv(std::shared_ptr<common::mqclient::MqClient> client) : msgClient_(std::move(client)) {}

// The pointer is good only while Locker is held and the entry is not erased.
taskSrv::runningEntry* taskSrv::running(const std::string& taskId) {
    auto it = PlayTaskInfo.find(taskId);
    return it == PlayTaskInfo.end() ? nullptr : &it->second;
}
const taskSrv::runningEntry* taskSrv::running(const std::string& taskId) const {
    auto it = PlayTaskInfo.find(taskId);
    return it == PlayTaskInfo.end() ? nullptr : &it->second;
}

Result<std::any> taskSrv::MicroSrvApi(const std::string& action, const srvmagn::Args& args) {
    if (action != "start" && action != "stop") return Fail(kErrAction);
    const auto id = args.size() == 1 ? srvmagn::TextArg(args[0]) : std::nullopt;
    if (!id) return Fail(kErrArgs);
    auto st = action == "start" ? Play(*id) : Stop(*id);
    if (!st) return std::unexpected(st.error());
    return std::any{};
}

// The running entries are the only record of used ports, so erasing an entry frees its port. The
// lowest free one wins: with 10500 and 10502 in use the result is 10501.
Result<int> taskSrv::GetBroadcastPort() const {
    std::vector<bool> taken(kBroadcastPortCount, false);
    for (const auto& [id, e] : PlayTaskInfo) {
        const int i = e.Task->Port - kFirstBroadcastPort;
        // A port outside 10500 to 10531 is skipped, which keeps the index within the vector.
        if (i >= 0 && i < kBroadcastPortCount) taken[static_cast<std::size_t>(i)] = true;
    }
    for (int i = 0; i < kBroadcastPortCount; ++i)
        if (!taken[static_cast<std::size_t>(i)]) return kFirstBroadcastPort + i;
    logger()->error(std::string("get broadcast port error: ") + kErrPortsExhausted);
    return Fail(kErrPortsExhausted);
}

Status taskSrv::Play(const std::string& rawId) {
    auto lk = common::db::LockForStorage(Locker);
    if (!lk) return std::unexpected(lk.error());
    return playLocked(canonicalId(rawId), *lk);
}

// Expects a canonical id and Locker held. It looks for an ending player first, then a running one,
// and only then loads the task. It may release the lock on the way, so a caller must not touch
// guarded state afterwards.
Status taskSrv::playLocked(const std::string& taskId, common::db::StorageLock<common::utils::TimedMutex>& locked) {
    auto& lk = locked.Held();
    if (!common::db::IsOidHex(taskId)) return Fail(kErrNoTask);
    // A start after a stop was asked for is not lost: the task plays again once the old
    // loop has moved the devices away, so they are told to stop and then to start anew.
    if (auto it = ending_.find(taskId); it != ending_.end()) {
        it->second.restart = true;
        return {};
    }
    if (auto* e = running(taskId)) {
        if (e->stopping) {
            e->restart = true;
            return {};
        }
        const std::string state = e->Player->GetState().State;
        // The copied pointer keeps the player alive after the unlock, when its entry may be
        // erased.
        auto p = e->Player;
        lk.unlock();
        // Starting a task that already runs succeeds and only resumes it from a pause.
        if (state == "pause") (void)p->play();
        return {};
    }

    auto task = dbGetBroadcastById(taskId, locked.Deadline());
    if (!task) return std::unexpected(task.error());
    auto port = GetBroadcastPort();
    if (!port) return std::unexpected(port.error());
    // Set before the entry goes into the table, where GetBroadcastPort looks for used ports.
    task->Port = *port;

    auto record = std::make_shared<mTask>(std::move(*task));
    const bool shuffled = record->Type != kTypeCaller && record->Random &&
                          GetRandomTaskSetting(*record) == RandomListValidTag;
    // Reorders the running copy only; the new order is not written to storage here.
    if (shuffled) shuffle(record->Playlist);

    // Each start gets a new number, shared by the entry and its host. If player 1 is followed by
    // player 2, a late report with 1 no longer matches.
    const std::uint64_t gen = ++nextGen_;
    auto host = std::make_shared<entryHost>(weak_from_this(), gen);
    auto p = newPlayer(taskId, *port, record, host);
    // Entered before play(), so a report that waits for Locker finds its entry.
    PlayTaskInfo[taskId] = runningEntry{record, p, gen};
    if (record->Type != kTypeCaller) {
        if (auto st = p->setPlayList(record->Playlist); !st) logger()->error("set play list failed {}", st.error().msg);
    } else {
        p->setSourceChan(std::make_shared<sourceChan>(0));
    }
    // Starting the loop never waits, so it happens under the lock: a stop that
    // follows always finds the loop running.
    if (auto st = p->play(); !st) {
        // A loop that never ran never reports: its "stop" is reported here, so the entry
        // and its port go.
        PlayTaskInfo.erase(taskId);
        // record still holds the task here, though its entry is gone.
        postStatus(taskId, "state", player::kStop, record->Volume, record->Mute);
        return st;
    }
    return {};
}

// Also withdraws a waiting restart: stop, start, stop leaves the task stopped. Stopping a task
// that does not run succeeds.
Status taskSrv::Stop(const std::string& rawId) {
    const std::string taskId = canonicalId(rawId);
    std::shared_ptr<player> p;
    {
        std::scoped_lock lk(Locker);
        if (auto it = ending_.find(taskId); it != ending_.end()) it->second.restart = false;
        auto* e = running(taskId);
        if (!e) return {};
        e->stopping = true;
        e->restart = false;
        p = e->Player;
    }
    // Called without Locker, because the player's reports take it.
    p->stop();
    return {};
}

Status taskSrv::Pause(const std::string& rawId) {
    const std::string taskId = canonicalId(rawId);
    std::shared_ptr<player> p;
    {
        std::scoped_lock lk(Locker);
        auto* e = running(taskId);
        if (!e) return {};
        p = e->Player;
    }
    p->pause();
    return {};
}

// Fields missing from the request keep their running values, and an empty state means the player's
// current one. Devices and browsers are told under the lock, the player is driven after it.
Status taskSrv::ctrlTask(const apiDevTaskCtrl* req) {
    if (!req) return Fail(kErrCtrlEmpty);
    const std::string taskId = canonicalId(req->TaskId);
    auto locked = common::db::LockForStorage(Locker);
    if (!locked) return std::unexpected(locked.error());
    auto& lk = locked->Held();
    auto* e = running(taskId);
    if (!e) {
        if (req->State == "play") return playLocked(taskId, *locked);
        return Fail(kErrTaskNotRunning);
    }
    mTask& rec = *e->Task;
    const int volume = clampVolume(req->Volume.value_or(rec.Volume));
    if (req->Mute) rec.Mute = *req->Mute;
    const std::string state = req->State.empty() ? e->Player->GetState().State : req->State;

    const devTaskCtrl command{taskId, rec.Name, getTaskUrl(taskId), state, volume, rec.Mute};
    for (const auto& dev : rec.Receiver) publishControl(dev, command);
    // Kept in the running record, from which later state and media reports take the volume.
    rec.Volume = volume;
    postStatus(taskId, "state", state, volume, rec.Mute);
    auto p = e->Player;
    if (state == "stop") {
        // Marked before the unlock, so a start that slips in before p->stop() is remembered as a
        // restart.
        e->stopping = true;
        e->restart = false;
    }
    lk.unlock();

    // A state other than these three reaches devices and browsers but leaves the player alone.
    if (state == "play") (void)p->play();
    else if (state == "stop") p->stop();
    else if (state == "pause") p->pause();
    return {};
}

void taskSrv::OnState(std::uint64_t gen, const std::string& taskId, const std::string& state) {
    std::scoped_lock lk(Locker);
    auto* e = running(taskId);
    if (!e || e->gen != gen) return;
    // Copied because the erase below destroys the entry that e points to, while the status still
    // needs its volume and mute flag.
    const auto record = e->Task;
    if (state == "stop") {
        // A wish to restart moves along with the player. Until OnEnded removes this record,
        // playLocked starts no second player for the task.
        ending_[taskId] = endingPlayer{gen, e->restart};
        PlayTaskInfo.erase(taskId);
    }
    postStatus(taskId, "state", state, record->Volume, record->Mute);
}

// Acts only after OnState has filed the "stop" of the same gen; without that record the report is
// ignored.
void taskSrv::OnEnded(std::uint64_t gen, const std::string& taskId) {
    bool restart = false;
    {
        std::scoped_lock lk(Locker);
        auto it = ending_.find(taskId);
        if (it == ending_.end() || it->second.gen != gen) return;
        restart = it->second.restart;
        // Must go before Play, which would otherwise find the record, set restart again and start
        // nothing. The block also ends first, since Play takes Locker itself.
        ending_.erase(it);
    }
    logger()->debug("task {} ended{}", taskId, restart ? ", it plays again" : "");
    if (restart)
        if (auto st = Play(taskId); !st) logger()->error("restart task {} failed: {}", taskId, st.error().msg);
}

void taskSrv::OnMedia(std::uint64_t gen, const std::string& taskId, const std::string& name) {
    std::scoped_lock lk(Locker);
    auto* e = running(taskId);
    if (!e || e->gen != gen) return;
    postStatus(taskId, "name", name, e->Task->Volume, e->Task->Mute);
}

// Built as a map, so the keys go out in alphabetical order; a full queue drops it.
void taskSrv::postStatus(const std::string& taskId, const std::string& key, const std::string& text, int volume,
                         bool mute) {
    namespace ws = common::websrv::wsocket;
    const std::map<std::string, common::json::Value> fields{{"taskId", common::json::Value(taskId)},
                                                            {key, common::json::Value(text)},
                                                            {"volume", common::json::Value(volume)},
                                                            {"mute", common::json::Value(mute)}};
    ws::PostSocketMsg(ws::SocketMsgT{"broadcast/status", common::json::ToValue(fields)});
}

// Gives nullopt for a player in ending_ too, as it has left the running table.
std::optional<playStateT> taskSrv::stateOf(const std::string& taskId) const {
    const auto* e = running(taskId);
    if (!e) return std::nullopt;
    return e->Player->GetState();
}

// Returns a reference so that the service can be stored through it; the pointer is null until
// then.
std::shared_ptr<taskSrv>& gTaskSrv() {
    static std::shared_ptr<taskSrv> srv;
    return srv;
}

}  // namespace nv::task
