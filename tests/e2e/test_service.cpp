// The built server stopped as its service manager stops it: SIGTERM, which ends it at
// once. The broker then sends the devices its will, and nothing it started lives on.
#include "api_env.hpp"
#include "mqpeer.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;

// One process as read at one moment. A pid alone does not identify a process for long, so gone()
// compares the start time too.
struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
    unsigned long long started = 0;  // clock ticks after boot: tells a reused pid apart
};

// Gives nullopt when the process has ended: the file then cannot be read, the text is empty and no
// parenthesis is found.
std::optional<ProcEntry> readProc(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the name may hold blanks and parentheses
    if (close == std::string::npos) return std::nullopt;
    // Skips the parenthesis and the blank after it, so the first value read is field 3, the state,
    // followed by field 4, the parent. The loop passes over fields 5 to 21, and field 22 is the
    // start time.
    std::istringstream rest(text.substr(close + 2));
    ProcEntry e;
    e.pid = pid;
    rest >> e.state >> e.ppid;
    std::string skip;
    for (int field = 5; field < 22; ++field) rest >> skip;
    rest >> e.started;
    // Text that ends too early fails the stream and counts as no process.
    return rest ? std::optional(e) : std::nullopt;
}

// Every live process below `root`.
std::vector<ProcEntry> descendants(pid_t root) {
    std::vector<ProcEntry> all;
    for (const auto& d : std::filesystem::directory_iterator("/proc")) {
        const std::string name = d.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read. It is then left out.
        if (auto e = readProc(std::stoi(name))) all.push_back(*e);
    }
    std::vector<ProcEntry> found;
    // Walks down from the root through the snapshot with a stack of parents still to visit. The
    // root itself is not in the result, and zombies are neither reported nor followed.
    std::vector<pid_t> parents{root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const auto& e : all)
            if (e.ppid == parent && e.state != 'Z') {
                found.push_back(e);
                parents.push_back(e.pid);
            }
    }
    return found;
}

// True when the pid is no longer there, when it belongs to a process with another start time, or
// when the process is a zombie that has ended but not been waited for.
bool gone(const ProcEntry& e) {
    const auto now = readProc(e.pid);
    return !now || now->started != e.started || now->state == 'Z';
}

std::string login(int port) {
    const auto reply = Fetch(port, {"POST", "/login", {{"Content-Type", "application/json"}},
                                    std::string(R"({"username":"admin","password":")") + kAdminPassword + "\"}"});
    return std::string(ParseJson(reply.body).at("data").at("token").as_string());
}

TEST(Service, SigtermEndsTheServerAtOnceWithItsWillAndItsChildren) {
    Mosquitto mq;
    // Both subscriptions are made before the server starts, so no message it causes can come too
    // early to be seen.
    Sub online(mq.Port(), "norvale/srv/online");
    Sub offline(mq.Port(), "norvale/srv/offline");
    NvServer server(SharedFerretDb().Port(), mq.Port());
    server.WriteConfig(std::string(R"("admin-password":")") + kAdminPassword + R"(","token-key":")" + kTokenKey + "\"");
    // A restart that hangs, as `systemctl restart nvserver` waits for its own stop.
    const std::string systemctl = server.Root() + "/cmd/systemctl";
    // The stub logs its arguments first, which is the sign the test waits for. With `exec` the
    // sleep takes the place of the shell, so the hanging command is a single process.
    WriteFile(systemctl, "#!/bin/sh\necho \"systemctl $*\" >> \"" + server.CommandLog() +
                             "\"\n[ \"$1\" = restart ] && exec sleep 60\nexit 0\n");
    server.Start();
    // Announced: the task service is connected and has left its will with the broker.
    ASSERT_TRUE(online.Next(40s)) << ReadFile(server.LogFile());

    // The login in the capture runs on this thread, before the new one starts. The thread is
    // declared after the server and joins when it goes out of scope, so it ends before the server
    // object does.
    std::jthread restart([&, token = login(server.Ports().listen)] {
        try {
            // Blocks for as long as the restart hangs. An exception that left the thread function
            // would end the whole test program, so it is caught here.
            Fetch(server.Ports().listen, {"POST", "/api/server/restart", {{"token", token}}}, true, 30s);
        } catch (const std::exception&) {  // the server went before it answered
        }
    });
    // Both waiting loops share this deadline, so together they take 10 seconds at most.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ReadFile(server.CommandLog()).find("systemctl restart nvserver") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::vector<ProcEntry> children;
    // The children must be collected before the signal: once the server is dead they get another
    // parent and can no longer be found below its pid.
    while ((children = descendants(server.Proc().Pid())).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(children.empty()) << "the restart command is not running";

    const auto sent = std::chrono::steady_clock::now();
    server.Proc().Kill(SIGTERM);
    const auto status = server.Proc().WaitFor(5s);
    ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    // The process must have died of the signal itself. A handler that cleaned up and called exit
    // would give a normal exit status and fail here.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;

    // A broker publishes the will when a connection ends without a proper disconnect, as happens
    // when the process is killed.
    const auto will = offline.Next(15s);
    ASSERT_TRUE(will) << "no will from the broker";
    EXPECT_EQ(will->Payload, "{\u201cserverID\u201d:norvale-nvserver/task}");

    const auto childDeadline = std::chrono::steady_clock::now() + 5s;
    for (const auto& child : children) {
        while (!gone(child) && std::chrono::steady_clock::now() < childDeadline) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(gone(child)) << "pid " << child.pid << " outlived the server";
    }
}

}  // namespace
}  // namespace nv::testsupport
