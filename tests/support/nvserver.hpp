#pragma once
// The built nvserver for black-box tests: its own runtime folder (NV_ROOT) with a
// configuration of free ports, a self-signed certificate and the data folders.
#include "process.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace nv::testsupport {

struct NvServerPorts {
    int listen = 0, http = 0, firmware = 0, mq = 0, db = 0;
};

class NvServer {
public:
    // Picks free ports for the listeners; `db` and `mq` are the servers to use.
    NvServer(int dbPort, int mqPort);
    ~NvServer();

    const std::string& Root() const { return root_.Path(); }
    const NvServerPorts& Ports() const { return ports_; }
    std::string LogFile() const { return root_.Path() + "/nvserver.log"; }
    // What the stubbed service commands (systemctl, service, bash) were asked to do.
    std::string CommandLog() const { return root_.Path() + "/commands.log"; }
    // Rewrites etc/nvserver.conf; `extra` is added inside the object (e.g. R"("token-key":"k")").
    void WriteConfig(const std::string& extra = "");

    void Start(const std::vector<std::string>& extraEnv = {});
    void Stop() { proc_.Stop(); }
    Process& Proc() { return proc_; }
    // The log's length now: a mark, so a wait sees only what was written after it.
    std::size_t LogSize() const;
    // Waits until the log holds `text` past `from`, for at most `timeout` times NV_TIME_SCALE.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0);

private:
    void makeCommandStubs();
    TempDir root_;
    NvServerPorts ports_;
    std::string extraConfig_;
    Process proc_;
};

// Path of a built binary below the build folder (NV_BUILD_DIR).
std::string BuildPath(const std::string& relative);

}  // namespace nv::testsupport
