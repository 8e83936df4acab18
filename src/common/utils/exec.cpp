#include "common/utils/exec.hpp"

#include "common/utils/posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

extern char** environ;

namespace nv::common::utils {
namespace {

bool isExecutable(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> lookPath(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        if (std::getenv("NV_CMD_DIR")) return std::nullopt;  // stubs only
        return isExecutable(program) ? std::optional(program) : std::nullopt;
    }
    const char* stubs = std::getenv("NV_CMD_DIR");
    const std::string dirs = stubs ? stubs : (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        if (isExecutable(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Polls until the child has exited (true) or the deadline has passed (false); the child is not reaped.
bool waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(5000);
    }
}

// Runs the program; collects standard output into `out` when given.
Status run(const std::string& program, const std::vector<std::string>& args, ExecTimeout timeout,
           std::string* out) {
    const auto path = lookPath(program);
    if (!path) return Fail("exec: \"" + program + "\": executable file not found in $PATH");

    int pipeFds[2] = {-1, -1};
    if (out && ::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (out)
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
    else
        posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (int rc = posix_spawn(&pid, path->c_str(), actions.get(), nullptr, argv.data(), environ); rc != 0)
        return Fail("fork/exec " + *path + ": " + std::strerror(rc));
    writeEnd.reset();

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    if (out) {
        char buf[4096];
        for (;;) {
            int waitMs = -1;
            if (timeout.count() > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) { timedOut = true; break; }
                waitMs = static_cast<int>(left.count());
            }
            pollfd p{readEnd.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, waitMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) { timedOut = true; break; }
            const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out->append(buf, static_cast<std::size_t>(n));
        }
    }
    if (!timedOut && timeout.count() > 0) timedOut = !waitUntil(pid, deadline);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return Fail(std::string("wait: ") + std::strerror(errno));
    if (timedOut) return Fail("exec: \"" + program + "\": time limit exceeded");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(ExitText(status));
    return {};
}

}  // namespace

std::string ExitText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
    return "unknown exit";
}

Status ExecCmd(const std::string& program, const std::vector<std::string>& args, ExecTimeout timeout) {
    return run(program, args, timeout, nullptr);
}

Result<std::string> ExecCmdWithResult(const std::string& program, const std::vector<std::string>& args,
                                      ExecTimeout timeout) {
    std::string out;
    if (auto st = run(program, args, timeout, &out); !st) return std::unexpected(st.error());
    return out;
}

}  // namespace nv::common::utils
