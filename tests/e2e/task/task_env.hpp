#pragma once
// Broadcast tasks through the built server: tasks made over HTTPS, room devices
// simulated over the broker, audio captured on the loopback interface.
#include "api_env.hpp"
#include "mqpeer.hpp"
#include "udpcapture.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nv::testsupport {

inline constexpr const char* kGroup = "231.10.5.84";

// The administrator's token and one uploaded one-second mp3 for the playlists.
struct TaskFixture {
    std::string admin;
    std::string mediaId;
};
TaskFixture& Fixture();
// Restarts the server, and returns once its task routes answer.
void RestartApi();

struct TaskSpec {
    std::string name;
    std::vector<std::string> receivers;
    int priority = 5;
    std::int64_t duration = 600;  // the one-second file repeats until then
    int volume = 30;
    boost::json::array playlist;     // empty: the tone once, from the start
    std::string token;               // empty: the administrator
    boost::json::object playsetting;  // empty: weekly, Mondays at 08:00:00
    std::string parent;               // empty: the root group
};

// A second of the server's local clock as the task records and course days write it.
struct LocalStamp {
    std::string date;       // YYYY-MM-DD
    std::string slashDate;  // YYYY/MM/DD
    std::string time;       // HH:MM:SS
    int weekday = 0;        // Monday 0
};
LocalStamp StampOf(std::chrono::system_clock::time_point at);
// The start of the whole second `seconds` from now; nothing when a day ends in between,
// since the keys of the schedule would then change their date.
std::optional<std::chrono::system_clock::time_point> SecondsAhead(int seconds);

// Uploads the mp3 into the administrator's own folder and returns its media id.
std::string UploadMedia(const std::string& admin, const std::string& filename, const std::string& mp3);

// A user with the "media" permission and the password "pw-" + alias, made anew.
void AddTeacher(const std::string& alias);

// The task as the browser sends it to /broadcast/new and /broadcast/update.
boost::json::object TaskBody(const TaskSpec& spec);
// Creates the task over HTTPS and returns its id.
std::string NewTask(const TaskSpec& spec);
// Stops every task that plays, and returns once the list shows each stopped.
void StopAllTasks();
boost::json::value Call(const std::string& path, const std::string& body, const std::string& token = "");
// POST /api/broadcast/<op> {"id": id}; the reply's body.
std::string TaskOp(const std::string& op, const std::string& id, const std::string& token = "");
// The task's "playstate" as the list shows it.
std::string PlayState(const std::string& id);
// Waits until the list shows the task stopped.
bool WaitStopped(const std::string& id, std::chrono::seconds timeout = std::chrono::seconds(10));

// The line the server logs as it reads Report(device, taskId) from 127.0.0.1 in area 0.
std::string ReportRead(const std::string& device, const std::string& taskId);

// A browser's WebSocket, once the server's hub has added it: only then do status
// reports reach it.
std::unique_ptr<WsClient> StatusSocket(const std::string& token);

// The server forgets the devices (each goes offline), as if it never heard of them; back
// once it has read that.
void ForgetDevices(const std::vector<std::string>& devices);

// A state report of a device: hearing `taskId` ("" for none) in `area`.
void Report(const std::string& device, const std::string& taskId, int area = 0, const std::string& ip = "127.0.0.1");

// The commands sent to one device, as {"taskid","taskname","addr","state","volume","mute"}.
class DeviceCommands {
public:
    explicit DeviceCommands(const std::string& device);
    std::optional<boost::json::object> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    Sub sub_;
};

// A device that obeys: a start makes it report hearing the task, a stop hearing
// nothing. It records every command it got.
class ObedientDevice {
public:
    explicit ObedientDevice(std::string device);
    ~ObedientDevice();
    // "start <taskid>" / "stop <taskid>" for each command so far.
    std::vector<std::string> Log();
    bool WaitLog(std::size_t count, std::chrono::seconds timeout);
    // The log without a command that repeats the one before it: a start sent again while
    // the device's report of the first is on its way changes nothing for the device.
    std::vector<std::string> Changes();
    bool WaitChanges(std::size_t count, std::chrono::seconds timeout);
    // Waits until the device has answered `count` commands with its report, and the
    // server's log shows it has read the last of them.
    bool WaitAnswered(std::size_t count, std::chrono::seconds timeout);

private:
    std::string id_;
    DeviceCommands commands_;
    std::mutex mu_;
    std::vector<std::string> log_;
    std::atomic<std::size_t> answered_{0};
    std::string lastAnswer_;      // what the server logs as it reads the last report, under mu_
    std::size_t lastAnswerAt_ = 0;  // the log's length before it was sent, under mu_
    std::atomic<bool> done_{false};
    std::thread thread_;
};

int PortOf(const boost::json::object& command);

}  // namespace nv::testsupport
