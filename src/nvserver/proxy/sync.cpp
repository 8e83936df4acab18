// The user list for the cloud and the browsers' messages forwarded to it.
#include "common/queues.hpp"
#include "common/utils/select.hpp"
#include "nvserver/api/cloud.hpp"
#include "nvserver/proxy/proxy.hpp"
#include "nvserver/proxy/records.hpp"

namespace nv::nvserver::proxy {

namespace json = common::json;

// Syncs on each request from the channel, and also when kUserSyncInterval passes without one.
// Errors are ignored, so a failed sync waits for the next request or interval.
void Agent::SyncUserInfoRoutine() {
    bool stopped = false;
    common::utils::Select sel;
    sel.On(common::CloudSyncUserChan(), [this](int) { (void)SyncUserInfo(); })
        .On(stopSync_, [&](int) { stopped = true; });
    while (!stopped)
        if (!sel.WaitFor(kUserSyncInterval)) (void)SyncUserInfo();
}

Status Agent::SyncUserInfo() {
    auto users = api::GetCloudUsers();
    // Without a list nothing is published, so a failed read never reaches the cloud as an empty
    // list.
    if (!users) return std::unexpected(users.error());
    return Publish(kTopicSyncUser, json::Marshal(CloudUserSync{ServerId_, std::move(*users)}));
}

bool Agent::PostWebsocketMsg(const json::Value& msg) { return wsChan.Post(msg); }

void Agent::postWebsocketMsg() {
    // A message whose publish fails is not tried again; the loop goes on with the next.
    const std::string topic = kTopicState + ServerId_;
    while (auto msg = wsChan.Pop()) (void)Publish(topic, json::Write(*msg));
}

}  // namespace nv::nvserver::proxy
