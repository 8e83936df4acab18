/*
 * Starts a program by fork and exec, optionally collects its standard output, and turns its end
 * into success or an error text. The program is first resolved to a path, then started with a
 * close-on-exec pipe that carries back the reason if the start fails. The parent next reads output
 * until it ends, waits for the exit and reaps the child. One deadline covers both reading and
 * waiting, and a child that passes it is killed before it is reaped.
 */
#include "common/utils/exec.hpp"

#include "common/utils/posix.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
    // The regular-file test is needed because a directory can pass the X_OK check as well.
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
    // The bound includes the size so that an empty last entry counts: for "/bin:" the second round
    // starts at 5, finds an empty name and searches the current folder.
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
        // WNOWAIT leaves the exited child unreaped, so its pid cannot be reused before run has
        // finished with it. With WNOHANG the call also returns 0 when nothing has exited, hence
        // the check of si_pid.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(5000);
    }
}

// Tells the parent why the child could not start, through the close-on-exec pipe.
[[noreturn]] void childFail(int errFd) {
    // Saved first, because write may change errno.
    const int err = errno;
    (void)!::write(errFd, &err, sizeof err);
    ::_exit(127);
}

// The child's side of spawn: only async-signal-safe calls between fork and exec.
[[noreturn]] void execChild(const char* path, char* const argv[], int outFd, int errFd, pid_t parent) {
    // A child must not outlive a server that is killed: the kernel ends it when the
    // thread that started it goes, and that thread waits for the child.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(errFd);
    // If the parent died between fork and prctl, the death signal would never come; a changed
    // parent pid shows this.
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    // Copies made by dup2 do not inherit close-on-exec, so these three stay open in the new
    // program.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(outFd >= 0 ? outFd : null, 1) < 0 || ::dup2(null, 2) < 0)
        childFail(errFd);
    // Marks the descriptors instead of closing them now, because errFd must still work if execve
    // fails.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) childFail(errFd);
    ::execve(path, argv, environ);
    childFail(errFd);
}

// Starts `path` with standard input and error on /dev/null and standard output on
// `outFd` (/dev/null when negative); every other descriptor is closed in the child.
Result<pid_t> spawn(const std::string& path, char* const argv[], int outFd) {
    int errFds[2] = {-1, -1};
    if (::pipe2(errFds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
    Fd errRead(errFds[0]), errWrite(errFds[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return Fail("fork/exec " + path + ": " + std::strerror(errno));
    if (pid == 0) execChild(path.c_str(), argv, outFd, errWrite.get(), parent);
    // The parent must drop its own write end, or the read below would never see end of file.
    errWrite.reset();
    int err = 0;
    ssize_t n = 0;
    while ((n = ::read(errRead.get(), &err, sizeof err)) < 0 && errno == EINTR) {}
    // A successful execve closes the child's write end without writing, so the read returns 0. If
    // an errno arrives instead, the child is reaped here, since the caller gets no pid.
    if (n <= 0) return pid;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return Fail("fork/exec " + path + ": " + std::strerror(err));
}

// Runs the program; collects standard output into `out` when given.
Status run(const std::string& program, const std::vector<std::string>& args, ExecTimeout timeout,
           std::string* out) {
    const auto path = lookPath(program);
    if (!path) return Fail("exec: \"" + program + "\": executable file not found in $PATH");

    int pipeFds[2] = {-1, -1};
    if (out && ::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    std::vector<char*> argv;
    // The program sees the name the caller gave, not the path it was resolved to.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const auto pid = spawn(*path, argv.data(), out ? writeEnd.get() : -1);
    if (!pid) return std::unexpected(pid.error());
    // While this copy is open, the read end cannot reach end of file.
    writeEnd.reset();

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    if (out) {
        char buf[4096];
        for (;;) {
            // A negative wait makes poll block without limit, which is what a zero timeout asks
            // for.
            int waitMs = -1;
            if (timeout.count() > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                // The rest is cut to whole milliseconds, so less than 1 ms left counts as expired.
                // With a 250 ms limit and 100 ms used, poll waits 150.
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
    // The end of output is not the end of the program, which may close standard output and run on,
    // so the exit is awaited up to the same deadline.
    if (!timedOut && timeout.count() > 0) timedOut = !waitUntil(*pid, deadline);
    // The child has not been reaped yet, so the pid still belongs to it.
    if (timedOut) ::kill(*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0)
        if (errno != EINTR) return Fail(std::string("wait: ") + std::strerror(errno));
    // Tested before the status, which would otherwise report the kill above as "signal: Killed".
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
    // On an error, output collected so far is dropped.
    if (auto st = run(program, args, timeout, &out); !st) return std::unexpected(st.error());
    return out;
}

}  // namespace nv::common::utils
