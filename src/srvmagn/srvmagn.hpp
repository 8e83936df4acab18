#pragma once
// The in-process service bus: services answer calls by id and action; named
// receivers take one-way messages published under a topic.
#include "common/utils/chan.hpp"
#include "common/utils/error.hpp"
#include "srvmagn/records.hpp"

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nv::srvmagn {

enum ServiceID : int {
    DeviceSrv = 1,  // the device and group service, outside this system
    SystemSrv = 2,
    LogSrv = 3,
    TaskSrv = 4,
    AssetSrv = 5,
};

using Args = std::vector<std::any>;

// A text argument of a bus call, however the caller spelled it: std::string, a string
// literal (which std::any holds as const char*) or std::string_view; nothing otherwise.
std::optional<std::string> TextArg(const std::any& arg);

// A bus service: one operation. MicroSrvApi may be called from any thread at once.
class MicroSrv {
public:
    virtual ~MicroSrv() = default;
    virtual Result<std::any> MicroSrvApi(const std::string& action, const Args& args) = 0;
};

inline constexpr const char* kErrNoService = "micro services not found";
inline constexpr std::size_t kReceiverCapacity = 32;

struct Message {
    std::string Topic;  // publisher, ':', topic
    std::any Payload;
};
using MsgQueue = common::utils::Chan<Message>;

void Init();

void RegisterMicroService(ServiceID id, std::shared_ptr<MicroSrv> service);

// Calls the service on the caller's thread; no bus lock is held during the call.
Result<std::any> CallServiceApiArgs(ServiceID id, const std::string& action, const Args& args);

template <class... A>
Result<std::any> CallServiceApi(ServiceID id, const std::string& action, A&&... args) {
    return CallServiceApiArgs(id, action, Args{std::any(std::forward<A>(args))...});
}

void RegisterMsgReceiver(const std::string& name, std::shared_ptr<MsgQueue> queue);

// Only registered receivers can subscribe; publisher "*" means any publisher.
void SubscribeMessage(const std::string& publisher, const std::string& receiver, const std::string& topic);

// Delivers to the publisher's subscribers, then to those of "*"; waits on a full
// queue, never while holding the registry lock.
void PublishMessage(const std::string& publisher, const std::string& topic, std::any payload);

}  // namespace nv::srvmagn
