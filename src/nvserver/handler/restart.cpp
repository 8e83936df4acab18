// Restart of the service and reboot of the machine. The answer may never arrive:
// the command ends this process or the machine.
#include "common/utils/exec.hpp"
#include "nvserver/handler/handler.hpp"
#include "nvserver/handler/internal.hpp"

namespace nv::nvserver::handler {
namespace {

// The command's result is not told: success usually ends this process first.
void runAndAnswer(common::websrv::Context& c, const std::vector<std::string>& args) {
    (void)common::utils::ExecCmd("systemctl", args, kCommandTimeout);
    c.Status(200);
}

}  // namespace

void Restart(common::websrv::Context& c) { runAndAnswer(c, {"restart", "nvserver"}); }

void Reboot(common::websrv::Context& c) { runAndAnswer(c, {"reboot"}); }

}  // namespace nv::nvserver::handler
