/*
 * Clones a repository in a separate helper process and turns what that process prints into a
 * status. The URL is checked first, then the helper is spawned with a pipe as its standard output,
 * and its lines are read until the pipe closes or a limit passes. After a normal close the helper
 * is reaped and its report is weighed together with its exit status. On an early return the owning
 * object kills and reaps it instead.
 */
#include "common/git/git.hpp"
#include "common/git/protocol.hpp"
#include "common/utils/exec.hpp"
#include "common/utils/posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

extern char** environ;

namespace nv::common::git {
namespace {

using Clock = std::chrono::steady_clock;
using utils::Fd;

// A line longer than this is no message of the helper's; it is dropped.
constexpr std::size_t kMaxLine = 64 * 1024;

// Reads errno, so it has to be called straight after the call that failed.
std::unexpected<Error> sysFail(const char* what) { return Fail(std::string(what) + ": " + std::strerror(errno)); }

// The running helper; killed and reaped if its owner goes first.
class Helper {
public:
    Helper(pid_t pid, Fd out) : pid_(pid), out_(std::move(out)) {}
    // The source is left with -1 so that its destructor does nothing; otherwise two owners would
    // kill and reap the same process.
    Helper(Helper&& o) noexcept : pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)) {}
    Helper& operator=(Helper&&) = delete;
    ~Helper() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGKILL);
        (void)Wait();
    }
    int Out() const { return out_.get(); }
    // The wait status.
    int Wait() {
        // Clearing the pid afterwards keeps the destructor from signalling a number the system may
        // have given to another process. Call it once only: waitpid with -1 would take any child.
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
    Fd out_;
};

// The helper installed beside the server, else the one where the build put it.
std::string helperPath() {
    const std::filesystem::path built = NV_GITCLONE_PATH;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = self.parent_path() / built.filename();
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    return built.string();
}

Result<Helper> startHelper(const std::string& url, const std::string& dir, std::uint64_t maxBytes) {
    int fds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
    // write end would hold back the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return sysFail("pipe");
    Fd readEnd(fds[0]), writeEnd(fds[1]);

    utils::SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    // Comes last, since the dup2 above still needs the pipe's original descriptor.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    const std::string program = helperPath();
    // The helper compares this with its own parent's pid and exits if they differ.
    const std::string parent = std::to_string(::getpid());
    const std::string limit = std::to_string(maxBytes);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(parent.c_str()),
                    const_cast<char*>(limit.c_str()),   const_cast<char*>(url.c_str()),
                    const_cast<char*>(dir.c_str()),     nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (int rc = posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv, environ); rc != 0)
        return Fail("fork/exec " + program + ": " + std::strerror(rc));
    // The parent's write end closes on return, so the helper's exit can show up as end of file.
    return Helper(pid, std::move(readEnd));
}

// 30000 ms reads "30 s", while 1500 ms stays "1500 ms".
std::string spanText(std::chrono::milliseconds span) {
    if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
}

// "12 40 9000" gives 12 of 40 objects and 9000 bytes; a missing or overflowing number voids the
// whole report.
std::optional<CloneProgress> parseProgress(std::string_view text) {
    CloneProgress p;
    std::uint64_t* fields[] = {&p.ReceivedObjects, &p.TotalObjects, &p.ReceivedBytes};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (auto* field : fields) {
        while (at < end && *at == ' ') ++at;
        auto [next, ec] = std::from_chars(at, end, *field);
        if (ec != std::errc()) return std::nullopt;
        at = next;
    }
    return p;
}

// What the helper said so far.
struct Report {
    bool done = false;
    std::string error;
};

// Reads the helper's lines until it closes its end, it stalls or the time is up.
Status follow(Helper& helper, const CloneOptions& opts, Report& report) {
    const auto start = Clock::now();
    auto lastProgress = start;
    std::string pending;
    char buf[4096];
    for (;;) {
        const auto now = Clock::now();
        if (now - start >= opts.TimeLimit) return Fail("git clone: not done within " + spanText(opts.TimeLimit));
        if (now - lastProgress >= opts.StallLimit) return Fail("git clone: no progress for " + spanText(opts.StallLimit));
        // With limits of 60 s in all and 10 s of stall, progress last seen at 55 s gives min(60,
        // 65), a wait until 60 s. Rounding up avoids waking just short of the limit and polling
        // again with no wait.
        const auto until = std::min(start + opts.TimeLimit, lastProgress + opts.StallLimit);
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd p{helper.Out(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(waitMs));
        if (ready < 0 && errno != EINTR) return sysFail("poll");
        // A timeout or a signal goes back to the top, where the limits are tested.
        if (ready <= 0) continue;
        const ssize_t n = ::read(helper.Out(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysFail("read");
        // End of file only means that the helper stopped writing; the caller decides whether the
        // clone succeeded.
        if (n == 0) return {};
        pending.append(buf, static_cast<std::size_t>(n));
        // One read may hold several lines or part of one; an unfinished tail stays in the buffer
        // for the next read.
        for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line.empty()) continue;
            const std::string_view rest = line.size() > 2 ? std::string_view(line).substr(2) : std::string_view();
            switch (line[0]) {
                case protocol::kProgress:
                    // The line's arrival alone restarts the stall clock, even when its numbers are
                    // unchanged or cannot be parsed.
                    lastProgress = Clock::now();
                    if (auto progress = parseProgress(rest); progress && opts.OnProgress) opts.OnProgress(*progress);
                    break;
                case protocol::kError: report.error = rest; break;
                case protocol::kDone: report.done = true; break;
                default: break;
            }
        }
        if (pending.size() > kMaxLine) pending.clear();
    }
}

}  // namespace

Status Clone(const std::string& url, const std::string& dir, const CloneOptions& opts) {
    if (auto st = CheckCloneUrl(url); !st) return st;
    auto helper = startHelper(url, dir, opts.MaxReceivedBytes);
    if (!helper) return std::unexpected(helper.error());
    Report report;
    if (auto st = follow(*helper, opts, report); !st) return st;  // the helper dies with its owner
    const int status = helper->Wait();
    // The helper's own message goes first because it names the cause, where the exit status would
    // show only that it failed.
    if (!report.error.empty()) return Fail(report.error);
    if (!report.done || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail("git clone: the helper ended with " + utils::ExitText(status));
    return {};
}

}  // namespace nv::common::git
