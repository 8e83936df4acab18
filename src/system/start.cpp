/*
 * Checks the clock daemon, passes the routes to the caller's registrar, then starts a detached
 * thread that drains a bus queue. Failed commands are logged and do not stop the sequence.
 */
#include "common/utils/exec.hpp"
#include "system/system.hpp"
#include "system/system_internal.hpp"

#include <thread>

namespace nv::system {
namespace {

// Logs what reaches the receiver; nothing subscribes it, so it stays quiet.
void msgReceiveRoutine(std::shared_ptr<srvmagn::MsgQueue> queue) {
    while (auto msg = queue->Pop()) logger()->debug("msgReceiveRoutine {{{}}}", msg->Topic);
}

}  // namespace

void ntpServerCheck() {
    using common::utils::ExecCmd;
    using common::utils::ExecCmdWithResult;
    if (auto st = ExecCmd("systemctl", {"disable", "systemd-timesyncd"}); !st)
        logger()->error("disable systemd-timesyncd failed {}", st.error().msg);

    // "grep -v grep" drops the pipeline's own processes, whose command lines also contain "ntpd";
    // any output left means a daemon is running.
    auto pid = ExecCmdWithResult("bash", {"-c", "ps -ef | grep ntpd | grep -v grep | awk '{print $2}'"});
    if (!pid) logger()->error("get ntp server pid failed {}", pid.error().msg);
    // A failed listing does not return here; it goes on to enable and start the service.
    if (pid && !pid->empty()) return;

    if (auto st = ExecCmd("systemctl", {"enable", "ntp"}); !st)
        logger()->error("enable ntp server failed {}", st.error().msg);
    if (auto st = ExecCmd("service", {"ntp", "start"}); !st)
        logger()->error("start ntp server failed {}", st.error().msg);
}

void Start(const RegisterApiFunc& registerApi) {
    ntpServerCheck();
    for (const auto& route : Routes()) registerApi(route);

    auto queue = std::make_shared<srvmagn::MsgQueue>(srvmagn::kReceiverCapacity);
    // Registered before the move below, which empties this pointer; the thread's own reference
    // keeps the queue alive.
    srvmagn::RegisterMsgReceiver("sytem", queue);
    std::thread(msgReceiveRoutine, std::move(queue)).detach();
}

}  // namespace nv::system
