#include "common/mqclient/mqclient.hpp"

#include "common/utils/utils.hpp"

#include <chrono>

namespace nv::common::mqclient {
namespace {

constexpr auto kRpcTimeout = std::chrono::seconds(5);

// A device id becomes one topic level: wildcards, separators and NUL would
// address other devices or none.
bool validTopicLevel(std::string_view id) { return id.find_first_of(std::string_view("+#/\0", 4)) == id.npos; }

}  // namespace

Result<std::string> MqClient::RpcRequest(const std::string& devId, struct RpcRequest* req) {
    if (!req) return Fail(kErrRpcEmpty);
    if (!validTopicLevel(devId)) return Fail(kErrBadDeviceId);
    if (!IsConnected()) return Fail(kErrDisconnected);

    const std::string id = utils::NewConfigTag();
    req->Uuid = id;
    // Capacity 1: a reply that comes before the wait below begins is kept for it.
    auto waiter = std::make_shared<utils::Chan<std::string>>(1);
    {
        std::scoped_lock lk(lock_);
        callbackMap_[id] = waiter;
    }
    Publish(kTopicRpcRequest + devId, json::Marshal(*req));
    auto reply = waiter->PopFor(kRpcTimeout);
    {
        std::scoped_lock lk(lock_);
        callbackMap_.erase(id);
    }
    if (!reply) return Fail(kErrRpcTimeout);
    return *reply;
}

}  // namespace nv::common::mqclient
