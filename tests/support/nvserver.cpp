/*
 * Prepares a private root folder for the nvserver binary and runs it as a child process. The
 * constructor creates the folders, certificate, command stubs and a default configuration but
 * starts nothing, so WriteConfig can still change the settings before Start. Start points the
 * process at the root through its environment and names the log file that LogSize and WaitForLog
 * read.
 */
#include "nvserver.hpp"

#include "timescale.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace nv::testsupport {

std::string BuildPath(const std::string& relative) {
    const char* dir = std::getenv("NV_BUILD_DIR");
    if (!dir) throw std::runtime_error("NV_BUILD_DIR is not set");
    return std::string(dir) + "/" + relative;
}

NvServer::NvServer(int dbPort, int mqPort) {
    // The values follow the field order listen, http, firmware, mq, db, so the last two are
    // swapped against the constructor's parameters.
    ports_ = {FreePort(), FreePort(), FreePort(), mqPort, dbPort};
    // The names begin with a slash and are appended as strings, so "/etc" lands below Root().
    // Joining them as filesystem paths would yield the machine's own folders.
    for (const char* dir : {"/home/nvserver/media", "/home/nvserver/bootlogo", "/home/nvserver/firmware",
                            "/usr/local/norvale/ssl", "/usr/local/norvale/web/static", "/etc"})
        std::filesystem::create_directories(Root() + dir);
    const std::string ssl = Root() + "/usr/local/norvale/ssl";
    Process gen({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=localhost",
                 "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", ssl + "/server.key", "-out",
                 ssl + "/server.crt"});
    if (gen.Wait() != 0) throw std::runtime_error("openssl could not make a certificate");
    WriteFile(Root() + "/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    makeCommandStubs();
    WriteConfig();
}

// The server runs programs only from this folder: the service commands are stubs that
// log their arguments, so a test never touches the machine's services.
void NvServer::makeCommandStubs() {
    const std::string dir = Root() + "/cmd";
    std::filesystem::create_directories(dir);
    for (const char* name : {"systemctl", "service", "bash"}) {
        const std::string path = dir + "/" + name;
        // Each call appends one line: systemctl restart x is logged as "systemctl restart x". $*
        // joins the arguments with spaces, so the log does not show where one argument ended.
        WriteFile(path, std::string("#!/bin/sh\necho \"") + name + " $*\" >> \"" + CommandLog() + "\"\n");
        // Includes the execute permission, without which the stub could not be run by name.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // These two names lead to the real programs. Making a link does not check its target, so a
    // missing program shows up when it is run.
    for (const char* real : {"/usr/bin/ffprobe", "/usr/bin/cat"})
        std::filesystem::create_symlink(real, dir + "/" + std::filesystem::path(real).filename().string());
}

// A destructor's body runs before its members are destroyed, so the process is stopped while its
// root folder still exists.
NvServer::~NvServer() { proc_.Stop(); }

// Each call writes the whole file, so `extra` replaces that of an earlier call. It takes JSON
// members without a leading comma or braces.
void NvServer::WriteConfig(const std::string& extra) {
    extraConfig_ = extra;
    std::string conf = "{\"listen-port\":" + std::to_string(ports_.listen) +
                       ",\"http-port\":" + std::to_string(ports_.http) +
                       ",\"firmware-port\":" + std::to_string(ports_.firmware) +
                       ",\"mq-server\":\"127.0.0.1\",\"mq-port\":" + std::to_string(ports_.mq) +
                       ",\"db\":\"127.0.0.1\",\"db-port\":" + std::to_string(ports_.db);
    if (!extra.empty()) conf += "," + extra;
    WriteFile(Root() + "/etc/nvserver.conf", conf + "}");
}

void NvServer::Start(const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env = {"NV_ROOT=" + Root(), "NV_CMD_DIR=" + Root() + "/cmd"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    proc_ = Process({BuildPath("src/release/thrdpart/nvserver")}, LogFile(), env);
}

std::size_t NvServer::LogSize() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(LogFile(), ec);
    // A log that does not exist yet counts as length 0, so a mark can be taken before the first
    // Start.
    return ec ? 0 : static_cast<std::size_t>(size);
}

bool NvServer::WaitForLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        // Rereads the log each round, so text that arrives in two writes is still found. The
        // search starts at `from`, which hides matches from before the mark.
        const std::string log = ReadFile(LogFile());
        if (log.size() > from && log.find(text, from) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace nv::testsupport
