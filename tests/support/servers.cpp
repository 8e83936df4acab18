/*
 * Runs FerretDB and mosquitto as child processes, each with its files in its own temporary folder.
 * The port is picked once in the constructor and kept, so Stop followed by Start brings the server
 * back at the same address. Start returns only when the server can be used and throws otherwise.
 */
#include "servers.hpp"

#include "timescale.hpp"

#include <mongoc/mongoc.h>
#include <sys/wait.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#ifndef NV_FERRETDB_DEFAULT
#define NV_FERRETDB_DEFAULT "ferretdb"
#endif

namespace nv::testsupport {
namespace {

std::string ferretBinary() {
    const char* env = std::getenv("NV_FERRETDB");
    // A variable that is set but empty counts as unset.
    return env && *env ? env : NV_FERRETDB_DEFAULT;
}

bool pingMongo(const std::string& uri) {
    mongoc_init();
    bson_error_t err;
    // The one-second selection timeout keeps a ping to a silent server from using up the deadline
    // in Start.
    mongoc_client_t* client = mongoc_client_new((uri + "/?serverSelectionTimeoutMS=1000").c_str());
    if (!client) return false;
    bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
    const bool ok = mongoc_client_command_simple(client, "admin", cmd, nullptr, nullptr, &err);
    bson_destroy(cmd);
    mongoc_client_destroy(client);
    return ok;
}

}  // namespace

FerretDb::FerretDb() : port_(FreePort()) { Start(); }

FerretDb::~FerretDb() { Stop(); }

std::string FerretDb::Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }

void FerretDb::Start() {
    const std::string data = dir_.Path() + "/data";
    std::filesystem::create_directories(data);
    // The assignment stops a process still running from an earlier Start before taking over the
    // new one.
    proc_ = Process({ferretBinary(), "--handler=sqlite", "--sqlite-url=file:" + data + "/", "--telemetry=disable",
                     "--state-dir=" + dir_.Path(), "--listen-addr=127.0.0.1:" + std::to_string(port_),
                     "--debug-addr=-", "--log-level=ERROR"},
                    dir_.Path() + "/ferretdb.log");
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(30));
    while (std::chrono::steady_clock::now() < deadline) {
        // A server that has already exited ends the wait at once instead of after the full 30
        // seconds.
        if (!proc_.Running()) break;
        // An open port does not yet mean that commands are answered, so a ping must succeed as
        // well.
        if (WaitForPort(port_, 200) && pingMongo(Uri())) return;
    }
    throw std::runtime_error("FerretDB did not start; see " + dir_.Path() + "/ferretdb.log");
}

void FerretDb::Stop() { proc_.Stop(); }

void FerretDb::Freeze() {
    proc_.Kill(SIGSTOP);
    // The signal only marks the threads; one still running may answer a request before it
    // stops. The wait returns once every thread has stopped.
    int status = 0;
    // WUNTRACED makes waitpid report a stopped child as well as an ended one.
    while (::waitpid(proc_.Pid(), &status, WUNTRACED) < 0 && errno == EINTR) {
    }
}

void FerretDb::Thaw() { proc_.Kill(SIGCONT); }

Mosquitto::Mosquitto(const std::string& extraConf) : port_(FreePort()) {
    conf_ = dir_.Path() + "/mosquitto.conf";
    // The extra settings follow the fixed lines. The file is written once, so a restart uses the
    // same configuration.
    WriteFile(conf_, "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\npersistence false\n" +
                         extraConf);
    Start();
}

void Mosquitto::Start() {
    proc_ = Process({"mosquitto", "-c", conf_}, dir_.Path() + "/mosquitto.log");
    if (!WaitForPort(port_, 10000)) throw std::runtime_error("mosquitto did not start");
}

void Mosquitto::Stop() { proc_.Stop(); }

FerretDb& SharedFerretDb() {
    // The child is killed when the thread that started it ends, so the first call must come from a
    // thread that outlives its use.
    static FerretDb* db = new FerretDb();  // lives until exit; its destructor would race static teardown
    static struct Reaper {
        ~Reaper() { db->Stop(); }
    } reaper;
    return *db;
}

}  // namespace nv::testsupport
