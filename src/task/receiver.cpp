// The room devices as receivers: their state and offline reports, which running task
// each should hear, the start and stop commands, and the scenario switches.
#include "common/db/db.hpp"
#include "common/json/json.hpp"
#include "srvmagn/devsrv.hpp"
#include "task/service.hpp"
#include "task/store.hpp"

#include <algorithm>

namespace nv::task {
namespace {

// Turns the devices' reports into the service's picture of who hears what, and steers each device
// towards the running task that should reach it. A state report runs from onMqMessage to
// onReceiverState, which updates the device's record and the players' area lists and then has
// updateRecevierStream compare the task heard with the choice of getTopTask. setRecevierStream
// makes the same comparison for the receivers of one task. The message handlers and the two
// setRecevier methods take Locker; getTopTask, updateRecevierStream and the getTask helpers take
// no lock and read shared maps, so their caller must hold it.
struct baseState {
    std::optional<std::string> IPaddr;
};
constexpr auto NvFields(std::type_identity<baseState>) {
    return std::tuple{common::json::Field("ipaddr", &baseState::IPaddr)};
}

struct taskState {
    std::string TaskId;
    std::uint32_t McastArea = 0;
    std::optional<std::string> IPaddr;
    double Volume = 0;
    bool Mute = false;
};
constexpr auto NvFields(std::type_identity<taskState>) {
    using common::json::Field;
    return std::tuple{Field("taskid", &taskState::TaskId), Field("mcastarea", &taskState::McastArea),
                      Field("ipaddr", &taskState::IPaddr), Field("volume", &taskState::Volume),
                      Field("mute", &taskState::Mute)};
}

// Both parts are optional, and a report may carry either alone. The heard task travels under the
// key "broadcast", although the member is called Task.
struct receiverState {
    std::string DeviceID;
    std::optional<baseState> Base;
    std::optional<taskState> Task;
    std::optional<bool> Trdpart;
    std::optional<std::string> Name;
};
constexpr auto NvFields(std::type_identity<receiverState>) {
    using common::json::Field;
    return std::tuple{Field("DeviceID", &receiverState::DeviceID), Field("base", &receiverState::Base).OmitEmpty(),
                      Field("broadcast", &receiverState::Task).OmitEmpty(),
                      Field("trdpart", &receiverState::Trdpart).OmitEmpty(),
                      Field("name", &receiverState::Name).OmitEmpty()};
}

struct offlineReport {
    std::string DeviceID;
};
constexpr auto NvFields(std::type_identity<offlineReport>) {
    return std::tuple{common::json::Field("DeviceID", &offlineReport::DeviceID)};
}

// Wraps a command under the same "broadcast" key that the devices use for the heard task in their
// reports.
struct controlMessage {
    devTaskCtrl Broadcast;
};
constexpr auto NvFields(std::type_identity<controlMessage>) {
    return std::tuple{common::json::Field("broadcast", &controlMessage::Broadcast)};
}

// An address that is not the text of an IP address makes the whole report unreadable;
// an empty one is no address.
Status checkAddress(const std::optional<std::string>& addr) {
    if (addr && !addr->empty() && !IpAddr::Parse(*addr)) return Fail("invalid IP address: " + *addr);
    return {};
}

// Absent, empty and unparsable text all give no address here. decodeReport has already refused the
// unparsable kind, so for a decoded report no result means that none was given.
std::optional<IpAddr> addressOf(const std::optional<std::string>& text) {
    return text && !text->empty() ? IpAddr::Parse(*text) : std::nullopt;
}

// Checks both addresses straight after decoding, so a bad one refuses the report before any record
// is touched. Without this, addressOf would quietly take it for a missing address.
Result<receiverState> decodeReport(const std::string& payload) {
    auto report = common::json::Unmarshal<receiverState>(payload);
    if (!report) return report;
    if (report->Base)
        if (auto st = checkAddress(report->Base->IPaddr); !st) return std::unexpected(st.error());
    if (report->Task)
        if (auto st = checkAddress(report->Task->IPaddr); !st) return std::unexpected(st.error());
    return report;
}

}  // namespace

void taskSrv::onMqConnect(const std::string& event) {
    if (event != common::mqclient::kEventConnect) return;
    // Runs on each connect event, so a reconnect subscribes anew. The subscriptions come before
    // the announcement, so that a report sent in answer to it finds them already requested.
    for (const char* topic : {kTopicDeviceOffline, kTopicDeviceState}) msgClient_->Subscribe(topic);
    msgClient_->Publish(kTopicServerOnline, common::mqclient::ServerIdText(common::NV_SERVER_ID));
}

void taskSrv::onMqMessage(const common::mqclient::Message& msg) {
    if (msg.Topic == kTopicDeviceState) onReceiverState(msg.Payload);
    else if (msg.Topic == kTopicDeviceOffline) onDeviceOffline(msg.Payload);
}

void taskSrv::onReceiverState(const std::string& payload) {
    std::scoped_lock lk(Locker);
    auto report = decodeReport(payload);
    if (!report) {
        logger()->error("Parser device failed task on receiver state {}", report.error().msg);
        return;
    }
    logger()->debug("onReceiverState {}", common::json::Marshal(*report));
    if (report->DeviceID.empty()) return;
    // The first report with an id creates the record, even if it says nothing about a task. In
    // that case the handler returns below with the address and the heard task as they were.
    auto [it, made] = mReceiver.try_emplace(report->DeviceID);
    taskReceiver& rec = it->second;
    if (made) rec.deviceID = report->DeviceID;
    if (!report->Task) return;
    const taskState& heard = *report->Task;

    // The address in the task part wins. Failing that, a base part decides, and one without an
    // address clears the stored one; with neither, the old address stays.
    if (auto addr = addressOf(heard.IPaddr)) rec.addr = addr;
    else if (report->Base) rec.addr = addressOf(report->Base->IPaddr);

    // The same form is stored in revTask below, so that successive reports compare like with like.
    const std::string heardId = canonicalId(heard.TaskId);
    if (heardId == rec.revTask) {
        rec.mcastID = heard.McastArea;
        // Also when nothing changed: a task that was started again has an empty area list.
        if (auto* e = running(heardId)) e->Player->AddDevice(rec);
    } else {
        // revTask still names the old task here. It is overwritten only at the end of this branch,
        // because the old player has to be found through it to drop the device.
        if (!rec.revTask.empty())
            if (auto* e = running(rec.revTask)) e->Player->RemoveDevice(rec.deviceID);
        // A device that hears nothing joins no player, and its mcastID keeps the last area.
        if (!heardId.empty()) {
            rec.mcastID = heard.McastArea;
            if (auto* e = running(heardId)) e->Player->AddDevice(rec);
        }
        rec.revTask = heardId;
    }
    // Comes last because the comparison reads the revTask and addr just stored. This is also what
    // sends the start command once a device reports that it has stopped its former task.
    updateRecevierStream(rec.deviceID);
}

void taskSrv::onDeviceOffline(const std::string& payload) {
    std::scoped_lock lk(Locker);
    auto report = common::json::Unmarshal<offlineReport>(payload);
    if (!report) {
        logger()->error("Parser device failed task on dev offline {}", report.error().msg);
        return;
    }
    auto it = mReceiver.find(report->DeviceID);
    if (it == mReceiver.end()) return;
    // Must come before the erase, since both ids are read from the record that the erase destroys.
    if (auto* e = running(it->second.revTask)) e->Player->RemoveDevice(it->second.deviceID);
    mReceiver.erase(it);
}

// The URL is the common multicast group with the task's own port, so the port is what tells
// running tasks apart. A task that is not running gives an empty string.
std::string taskSrv::getTaskUrl(const std::string& taskId) const {
    const auto* e = running(taskId);
    return e ? std::string(kMcastGroup) + ":" + std::to_string(e->Task->Port) : "";
}

std::string taskSrv::getTaskName(const std::string& taskId) const {
    const auto* e = running(taskId);
    return e ? e->Task->Name : "";
}

bool taskSrv::isTaskSleep(const std::string& taskId) const {
    const auto* e = running(taskId);
    return e && e->Player->GetState().State == "sleep";
}

// The lowest priority below 255 wins. Among equals the device keeps the task it
// hears, then the task started first wins, so a device never flaps between equals.
std::string taskSrv::getTopTask(const std::string& deviceId, bool skipSleeping) const {
    const auto rec = mReceiver.find(deviceId);
    const std::string heard = rec == mReceiver.end() ? "" : rec->second.revTask;
    const std::pair<std::string, const runningEntry*> none{"", nullptr};
    auto best = none;
    std::uint64_t bestPriority = kNoTopPriority;
    for (const auto& [id, e] : PlayTaskInfo) {
        const auto& receivers = e.Task->Receiver;
        if (std::find(receivers.begin(), receivers.end(), deviceId) == receivers.end()) continue;
        // A sleeping task steps aside here, which lets a task of weaker priority have the device
        // until the sleeper wakes.
        if (skipSleeping && e.Player->GetState().State == "sleep") continue;
        const std::uint64_t prio = e.Task->Priority;
        // The comparison is strict and starts at kNoTopPriority, so a task with that priority or a
        // higher number is never chosen, even when it is the only one.
        bool better = prio < bestPriority;
        // Say A and B both have priority 5 and the device hears B. If A is met first, B replaces
        // it because id == heard; if B is met first, A is not even considered because best.first
        // is already the heard task. The result therefore does not depend on the map's order.
        if (!better && best.second && prio == bestPriority && best.first != heard)
            better = id == heard || e.gen < best.second->gen;
        if (better) {
            best = {id, &e};
            bestPriority = prio;
        }
    }
    return best.first;
}

void taskSrv::publishControl(const std::string& deviceId, const devTaskCtrl& command) {
    msgClient_->Publish(kTopicDeviceControl + deviceId, common::json::Marshal(controlMessage{command}));
}

void taskSrv::updateRecevierStream(const std::string& deviceId) {
    logger()->debug("updateRecevierStream: {}", deviceId);
    auto it = mReceiver.find(deviceId);
    if (it == mReceiver.end()) return;
    const taskReceiver& rec = it->second;
    const std::string top = getTopTask(deviceId, true);
    // The device already hears the right task, so a repeated report sends no command.
    if (!top.empty() && top == rec.revTask) return;
    // Without a known address the device gets no command at all, neither stop nor start.
    if (!rec.addr) return;
    // A switch takes two rounds. For a device that hears A and should hear B, only the stop for A
    // goes out now; its next report, with no task, empties revTask and brings it back here to get
    // the start for B.
    if (!rec.revTask.empty()) {
        publishControl(deviceId, devTaskCtrl{rec.revTask, "", "", "stop", 0, false});
        return;
    }
    if (top.empty()) return;
    // top was just taken from PlayTaskInfo under the caller's lock. Releasing the lock between the
    // two steps could make running(top) null, and it is dereferenced unchecked.
    publishControl(deviceId, devTaskCtrl{top, getTaskName(top), getTaskUrl(top), "start", running(top)->Task->Volume, false});
    logger()->debug("向设备发送开启广播指令: {}", deviceId);
}

// A running task's record keeps the stored receivers (a task update changes both),
// so the player's item starts never wait on storage; an ended task is read back.
void taskSrv::setRecevierStream(const std::string& rawId) {
    const std::string taskId = canonicalId(rawId);
    // Players call their host without holding their own lock, while this service calls into
    // players with Locker held. The order is thus Locker first, then the player's lock; reversing
    // it could deadlock.
    std::scoped_lock lk(Locker);
    std::vector<std::string> receivers;
    if (const auto* e = running(taskId)) {
        receivers = e->Task->Receiver;
    } else {
        // If the ended task cannot be read back, its devices are not re-evaluated here, and each
        // waits for its own next report.
        auto task = dbGetBroadcastById(taskId);
        if (!task) return;
        receivers = std::move(task->Receiver);
    }
    logger()->debug("目前广播接收者信息: [{}]", fmt::join(receivers, " "));
    for (const auto& dev : receivers) updateRecevierStream(dev);
}

void taskSrv::setRecevierCtrl(const std::string& rawId) {
    const std::string taskId = canonicalId(rawId);
    srvmagn::DevScenaCtrl ctrl;
    {
        std::scoped_lock lk(Locker);
        const auto* e = running(taskId);
        if (!e) return;
        // Sleeping tasks count here, unlike in updateRecevierStream: a device whose top task is
        // asleep is left out of a weaker task's scenario switch.
        for (const auto& dev : e->Task->Receiver)
            if (getTopTask(dev, false) == taskId) ctrl.Devs.push_back(dev);
        if (ctrl.Devs.empty()) return;
        const auto item = e->Player->currentItem();
        ctrl.Screnario = item ? HexId(item->Id) : HexId("");
        ctrl.Force = item && item->Force;
    }
    // The bus may wait for room in the receiver's queue: not under the lock.
    srvmagn::PublishMessage("task", srvmagn::devsrv::kTopicScenarioSet, std::move(ctrl));
}

}  // namespace nv::task
