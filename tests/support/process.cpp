/*
 * Starts child processes with posix_spawnp, reaps them, and gives tests the sockets, waits,
 * temporary folders and /proc readings they need around them. A Process holds one piece of state,
 * pid_, which is positive while a child is still to be reaped and -1 otherwise. Whichever method
 * reaps the child resets pid_, because the kernel may give the number to another process
 * afterwards. The waits poll against a steady-clock deadline instead of blocking, so a child or
 * server that hangs costs a test a bounded time; Wait alone blocks without limit.
 */
#include "process.hpp"

#include "timescale.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nv::testsupport {

Process::Process(const std::vector<std::string>& argv, const std::string& logFile,
                 const std::vector<std::string>& extraEnv) {
    if (argv.empty()) throw std::invalid_argument("spawn: no program");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = logFile.empty() ? "/dev/null" : logFile;
    // The child performs these actions in order: descriptor 1 must be open on the log before 2
    // becomes a copy of it. O_APPEND keeps what an earlier run wrote to the same file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Descriptors from 3 up are closed in the child, so it cannot hold a test's listening socket
    // or pipe end open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child gets SIGKILL when the thread that started it ends, so a test that crashes
    // or is killed at its timeout leaves no camera, peer or server running beside the rest.
    std::vector<std::string> withDeathSignal{"setpriv", "--pdeathsig", "KILL", "--"};
    withDeathSignal.insert(withDeathSignal.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    // The pointers lead into the strings of withDeathSignal, which must stay unchanged until the
    // spawn call has returned.
    for (const auto& a : withDeathSignal) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    for (const auto& e : extraEnv) {
        // The key includes its "=": "PATH=/x" gives "PATH=", which removes an inherited "PATH=..."
        // but leaves "PATHS=..." in place. A later entry for the same key replaces an earlier one.
        const auto key = e.substr(0, e.find('=') + 1);
        std::erase_if(envStore, [&](const std::string& s) { return s.starts_with(key); });
        envStore.push_back(e);
    }
    std::vector<char*> env;
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);
    // The program spawned is setpriv, found through PATH, and it executes argv in turn. A missing
    // argv[0] therefore shows as a failing exit status, not as an exception here. The call returns
    // its error number instead of setting errno.
    const int rc = posix_spawnp(&pid_, args.front(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    }
}

// The source is left with -1, so its destructor has nothing to stop.
Process::Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        // The child owned so far is ended before its pid is overwritten; otherwise nothing could
        // stop or reap it any more.
        Stop();
        pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
}

Process::~Process() { Stop(); }

bool Process::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // WNOHANG gives 0 while the child runs. When it has exited, this call reaps it and the status
    // is dropped, so a later Wait returns 0.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void Process::Kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

// The result is the raw status, to be read with WIFEXITED and WEXITSTATUS; it is 0 when there is
// no child. A signal that interrupts the wait only restarts it.
int Process::Wait() {
    int status = 0;
    if (pid_ > 0) {
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    return status;
}

std::optional<int> Process::WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    while (pid_ > 0) {
        int status = 0;
        // The child is looked at before the deadline, so a zero timeout still notices one that has
        // already exited. After a timeout pid_ is kept, and the caller can wait again or call
        // Stop.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            pid_ = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

void Process::Stop(int graceMs) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::milliseconds(graceMs));
    // Running reaps the child and sets pid_ to -1 once it exits, so pid_ is still positive below
    // only when the grace period ran out.
    while (Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this wait needs no time bound.
        Wait();
    }
}

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port 0, which lets the kernel choose a free port; getsockname then reads the
    // choice back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The caller owns the returned socket and must close it. `port` is set only on success. Clients
// can connect as soon as this returns, even before the first accept, because the kernel queues
// them.
int ListenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    // The condition is tested before the deadline, so one that holds already gives true even with
    // a zero timeout, and it is tested once more after the last sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool WaitForPort(int port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::milliseconds(timeoutMs));
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try takes a new socket, since one whose connect failed cannot be reused portably.
        // The server sees a connection that closes without sending anything.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nvtest-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer itself, so tmpl holds the real folder name
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    if (std::getenv("NV_KEEP_TEMP")) return;
    // With an error code remove_all reports failure without throwing, as a destructor must.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, not an error; SleepingIn relies on this for
// a thread that has gone.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string MakeTone(const std::string& path, const std::vector<std::string>& outputOptions) {
    std::vector<std::string> argv{"ffmpeg", "-v", "quiet", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
    // ffmpeg applies options to the next file named, so the output options must stand between the
    // input and the path.
    argv.insert(argv.end(), outputOptions.begin(), outputOptions.end());
    argv.push_back(path);
    Process ffmpeg(argv);
    const int status = ffmpeg.Wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ffmpeg could not make " + path);
    return ReadFile(path);
}

void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::size_t ResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The line reads like "VmRSS:   1234 kB": the parse starts after the six characters of the
    // label and stops at the unit, and 1234 * 1024 gives 1263616 bytes.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::optional<SleepingCall> SleepingIn(pid_t tid) {
    // "running", "-1 sp pc" outside a call, else the number, six arguments, sp and pc.
    std::istringstream in(ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall"));
    SleepingCall call;
    // "running" fails to parse as a number and "-1" is negative; both mean no system call. The
    // number is decimal but the arguments are hexadecimal, so std::hex is set only after it.
    if (!(in >> call.nr) || call.nr < 0) return std::nullopt;
    for (auto& arg : call.args)
        if (!(in >> std::hex >> arg)) return std::nullopt;
    return call;
}

}  // namespace nv::testsupport
