#pragma once
// Shared by the task package's tests: GStreamer started once, mp3 files, a stand-in for
// the media library on the bus, a recording player host, UDP captures on loopback, and
// readers of the frames, RTP packets and mp3 frames they carry.
#include "task/player.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace nv::task::testing {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

// A port no earlier test of the binary has used, so late datagrams of one test never
// reach the next.
int NextPort();

// ---- files ----

// An mp3 (stereo, 128 kb/s) of `seconds`: a tone, then silence; made once per length.
const std::string& Mp3(double seconds);
// A file that is no mp3 at all.
const std::string& NotMp3();
std::string ReadAll(const std::string& path);
// The MPEG audio frames of an mp3 file, in order, without its tags.
std::vector<std::string> Mp3Frames(const std::string& fileBytes);

// ---- the bus ----

// Answers "media/get" and "scenario/get" for the ids it was given; registered as the
// system service.
std::string AddMedia(const std::string& path, const std::string& name, double seconds);
std::string AddScenario(const std::string& name);

taskItem MediaItem(const std::string& id, int start = 0, int duration = 0);
taskItem ControlItem(const std::string& id);
// A task record with its playlist scheduled, as the service loads it.
std::shared_ptr<mTask> MakeTask(const std::vector<taskItem>& items, std::int64_t duration = 0, bool random = false);

// ---- the host ----

struct HostCall {
    std::string kind;  // "state", "media", "stream", "ctrl", "ended"
    std::string text;
    steadyClock::time_point at;
};

class Host : public playerHost {
public:
    void OnState(const std::string& taskId, const std::string& state) override;
    void OnMedia(const std::string& taskId, const std::string& name) override;
    void setRecevierStream(const std::string& taskId) override;
    void setRecevierCtrl(const std::string& taskId) override;
    void OnEnded(const std::string& taskId) override;

    // Runs inside setRecevierCtrl; set before play.
    std::function<void()> onCtrl;

    std::vector<HostCall> Calls() const;
    std::vector<std::string> Texts(const std::string& kind) const;
    // Waits until a call of the kind with the text has come.
    bool WaitFor(const std::string& kind, const std::string& text, std::chrono::milliseconds timeout = 20s) const;
    // Waits for the loop's last call, which follows its last re-evaluation of the devices.
    bool WaitEnd(std::chrono::milliseconds timeout = 30s) const;
    std::optional<steadyClock::time_point> FirstAt(const std::string& kind, const std::string& text) const;

private:
    void add(std::string kind, std::string text);
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<HostCall> calls_;
};

// ---- the network ----

struct Datagram {
    std::string bytes;
    std::string fromAddr;
    int fromPort = 0;
    steadyClock::time_point at;
};

// Receives at addr:port on a thread of its own; "231.10.5.84" joins the group.
class Capture {
public:
    Capture(const std::string& addr, int port);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Datagram> Taken() const;
    std::size_t Count() const;
    bool WaitCount(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until `n` control packets with the state "stop" have come.
    bool WaitStops(std::size_t n, std::chrono::milliseconds timeout) const;
    // Sends a mark to the capture's address from a socket of its own, waits for it, and
    // returns what came before it: all that was sent here before the call.
    std::optional<std::vector<Datagram>> UpToMark(std::chrono::milliseconds timeout = 10s) const;

private:
    sockaddr_in addr_{};
    int fd_ = -1;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Datagram> taken_;
    std::jthread reader_;
};

struct Frame {
    std::uint8_t flag = 0;
    std::uint16_t length = 0;
    std::uint8_t type = 0;
    std::string payload;
};
// Nothing when the length field does not match the datagram.
std::optional<Frame> ParseFrame(const std::string& datagram);

struct Rtp {
    int version = 0;
    int payloadType = 0;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::string payload;  // behind the RTP header
};
std::optional<Rtp> ParseRtp(const std::string& packet);

// The kind-0 payloads (control JSON) and the kind-1 RTP packets among the datagrams.
std::vector<std::string> Controls(const std::vector<Datagram>& ds);
std::vector<Rtp> Samples(const std::vector<Datagram>& ds);
// The MPEG frames carried by RTP packets of MPEG audio (RFC 2250), concatenated.
std::string Depayload(const std::vector<Rtp>& packets);
std::string ControlJson(const std::string& state, const std::string& name, const std::string& type);

// ---- a running task ----

inline constexpr const char* kTaskId = "65a0c0ffee0000000000beef";

taskReceiver Device(const std::string& id, const std::string& addr, std::uint32_t area);

struct Play {
    std::shared_ptr<Host> host = std::make_shared<Host>();
    std::shared_ptr<mTask> task;
    std::shared_ptr<player> p;
    int port = NextPort();
    std::unique_ptr<Capture> group;

    // A player for the task with one device in area 0, captured at the group; started.
    explicit Play(std::shared_ptr<mTask> t, bool start = true);
    // Waits for the loop's end and for the control packets of its "stop" states.
    bool WaitStop(std::chrono::milliseconds timeout = 30s) const;
};

// Threads and open file descriptors of this process.
std::size_t ThreadCount();
std::size_t FdCount();
// Waits until the count is at most `n`; the last count seen.
std::size_t WaitThreadsAtMost(std::size_t n, std::chrono::milliseconds timeout);

}  // namespace nv::task::testing
