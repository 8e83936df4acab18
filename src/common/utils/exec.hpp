#pragma once
// Runs external programs from an argument vector, never through a shell.
// Programs are looked up on PATH; when NV_CMD_DIR is set they are looked up only
// there, so tests run stubs and never the machine's own systemctl or reboot.
#include "common/utils/error.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace nv::common::utils {

// No limit when zero.
using ExecTimeout = std::chrono::milliseconds;

// Waits for the program; an error when it cannot start or exits with a status other than 0.
Status ExecCmd(const std::string& program, const std::vector<std::string>& args,
               ExecTimeout timeout = ExecTimeout::zero());

// As ExecCmd, and returns what the program wrote to standard output (standard error is discarded).
Result<std::string> ExecCmdWithResult(const std::string& program, const std::vector<std::string>& args,
                                      ExecTimeout timeout = ExecTimeout::zero());

// How a child ended, as its wait status reads: "exit status 3", "signal: Killed".
std::string ExitText(int waitStatus);

}  // namespace nv::common::utils
