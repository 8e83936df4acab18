#pragma once
// A child process for tests: started from an argument vector, ended when the owner goes,
// and killed when the thread that started it ends (so start it on the owner's thread).
// Every time bound here is stretched by NV_TIME_SCALE (timescale.hpp).
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nv::testsupport {

class Process {
public:
    Process() = default;
    // Output goes to `logFile` (appended) when given, else is discarded.
    Process(const std::vector<std::string>& argv, const std::string& logFile = "",
            const std::vector<std::string>& extraEnv = {});
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    ~Process();

    pid_t Pid() const { return pid_; }
    bool Running();
    // SIGTERM, then SIGKILL after `graceMs`; waits for the exit.
    void Stop(int graceMs = 3000);
    void Kill(int signal);
    // Waits for the exit and returns the wait status.
    int Wait();
    // As Wait, for at most `timeout`; nullopt while it still runs (or when there is none).
    std::optional<int> WaitFor(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// A TCP socket listening on 127.0.0.1 at a free port, which `port` is set to; throws
// when there is none.
int ListenOnLoopback(int& port);
// Polls `done` until it holds, for at most `timeout`; false when it never did.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeoutMs);
// A fresh folder under the system's temporary directory, removed by the owner unless
// NV_KEEP_TEMP is set (to read a server's log after a failure).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
// A one-second 440 Hz tone written by ffmpeg to `path` with the output options given
// (e.g. {"-ac", "2", "-b:a", "128k"} or {"-f", "wav"}); returns the file's bytes.
std::string MakeTone(const std::string& path, const std::vector<std::string>& outputOptions);
void WriteFile(const std::string& path, const std::string& content);
// The process's resident memory (VmRSS) in bytes; 0 when it cannot be read.
std::size_t ResidentBytes(pid_t pid);

// The calling thread's id.
pid_t ThreadId();
// A system call a thread sleeps in: its number (<sys/syscall.h>) and its arguments.
struct SleepingCall {
    long nr = -1;
    std::array<unsigned long, 6> args{};
};
// What thread `tid` of this process sleeps in, as /proc shows it; nothing while it runs
// or waits outside a system call. A test that must act while another thread waits (a
// blocked read, a wait on a queue) waits for this first.
std::optional<SleepingCall> SleepingIn(pid_t tid);

}  // namespace nv::testsupport
