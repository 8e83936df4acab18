#pragma once
// Parts of the system service that tests reach directly.
#include "common/utils/logger.hpp"

namespace nv::system {

common::utils::Logger& logger();

// Disables systemd-timesyncd and, unless an ntpd process runs, enables and starts ntp.
// Every failure is logged and the check goes on.
void ntpServerCheck();

}  // namespace nv::system
