// Package start-up: the administrator account, the user cache, the sync schedule, the
// bus receiver "users" and the sub-service "user".
#include "srvmagn/devsrv.hpp"
#include "system/system.hpp"
#include "system/user/internal.hpp"
#include "system/user/service.hpp"
#include "system/user/user.hpp"

#include <mutex>
#include <thread>

namespace nv::system::user {
namespace {

constexpr const char* kReceiver = "users";

void msgReceiveRoutine(std::shared_ptr<srvmagn::MsgQueue> queue) {
    while (auto msg = queue->Pop()) gUserSrv()->onServiceMessage(*msg);
}

// Registered and subscribed before Init returns, so no group change is missed.
void startMsgReceiver() {
    auto queue = std::make_shared<srvmagn::MsgQueue>(srvmagn::kReceiverCapacity);
    srvmagn::RegisterMsgReceiver(kReceiver, queue);
    srvmagn::SubscribeMessage(srvmagn::devsrv::kPublisher, kReceiver, srvmagn::devsrv::kTopicGroupChange);
    // It serves for the life of the process, which ends without an orderly stop.
    std::thread(msgReceiveRoutine, std::move(queue)).detach();
}

}  // namespace

common::utils::Logger& logger() {
    static common::utils::Logger log = common::utils::NewLogger("system/user");
    return log;
}

void Init() {
    static std::once_flag once;
    std::call_once(once, [] {
        logger();
        (void)dbInitUser();
        gUserSrv()->init();
        startSyncUserRoutine();
        startMsgReceiver();
        RegisterSubSrv("user", gUserSrv());
    });
}

}  // namespace nv::system::user
