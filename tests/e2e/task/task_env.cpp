/*
 * Drives a running server from outside for the task tests, through its HTTP routes, its message
 * broker and its log. Fixture() underlies the rest: it logs in and uploads one media file, and
 * requests without a token or tasks without a playlist fall back on what it holds. Task state is
 * polled from the task list. Device reports are published to the broker, and a log position taken
 * beforehand tells whether the server has read them since. ObedientDevice joins both directions,
 * answering commands with reports from a thread of its own.
 */
#include "task_env.hpp"

#include "common/db/db.hpp"
#include "nvserver/model/model.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;

// The boundary here has to match the one in UploadMedia's content type, and the line breaks must
// be CRLF, with an empty line between headers and data. The data goes in unchanged, so it must not
// contain the boundary.
std::string multipart(const std::string& filename, const std::string& data) {
    return "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: audio/mpeg\r\n\r\n" + data + "\r\n--b0undary--\r\n";
}

// The task routes come a second after the system service's.
void waitTaskRoutes(const std::string& admin) {
    // Any status but 200 counts as not ready yet, so a rejected token also ends in this timeout.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (Api().Get("/api/broadcast/list", admin).status != 200) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the task routes never came up");
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace

// The admin token from before the restart is used again, so this relies on the server still
// accepting it afterwards.
void RestartApi() {
    Api().Restart();
    waitTaskRoutes(Fixture().admin);
}

// Takes the token as a parameter because Fixture() calls this while it is being built; asking
// Fixture() for it here would re-enter its own initialization. waitTaskRoutes does the same. The
// upload's answer has no id, so the file is looked up by name in the folder it went to.
std::string UploadMedia(const std::string& admin, const std::string& filename, const std::string& mp3) {
    auto dirs = ParseJson(Api().Get("/api/media/dir/list", admin).body);
    std::string root;
    for (const auto& d : dirs.at("data").as_array())
        if (d.at("name") == "admin" && d.at("pid") == "") root = std::string(d.at("id").as_string());
    if (root.empty()) throw std::runtime_error("no media folder of admin: " + boost::json::serialize(dirs));
    auto up = Api().Post("/api/media/file/upload?id=" + root, multipart(filename, mp3), admin,
                         "multipart/form-data; boundary=b0undary");
    if (up.body != R"({"status":0,"msg":"","data":null})") throw std::runtime_error("upload: " + up.body);
    auto list = ParseJson(Api().Get("/api/media/list?id=" + root, admin).body);
    for (const auto& m : list.at("data").as_array())
        if (m.at("name") == filename.c_str()) return std::string(m.at("id").as_string());
    throw std::runtime_error("uploaded " + filename + " not listed");
}

TaskFixture& Fixture() {
    // Built once, on first use. If a step throws, the static stays uninitialized and the next call
    // tries again from the start. The temporary folder lives until the lambda returns, so the tone
    // file is still there during the upload.
    static TaskFixture f = [] {
        ConnectSharedDb();
        TaskFixture made;
        made.admin = Api().Login("admin", kAdminPassword);
        waitTaskRoutes(made.admin);
        TempDir tmp;
        made.mediaId =
            UploadMedia(made.admin, "tone.mp3", MakeTone(tmp.Path() + "/tone.mp3", {"-ac", "2", "-b:a", "128k"}));
        return made;
    }();
    return f;
}

boost::json::value Call(const std::string& path, const std::string& body, const std::string& token) {
    return ParseJson(Api().Post("/api" + path, body, token.empty() ? Fixture().admin : token).body);
}

void AddTeacher(const std::string& alias) {
    // Written straight to the database, so the password has to be hashed here: alias "t1" logs in
    // with "pw-t1". Deleting the alias first keeps repeated runs from piling up users.
    common::db::Collection users("user");
    users.DeleteMany(common::db::D{{"alias", alias}});
    auto st = users.InsertOne(common::db::D{{"uname", alias}, {"alias", alias}, {"tid", 2},
                                            {"pwd", *nvserver::model::HashPassword("pw-" + alias)},
                                            {"permission", common::db::A{"media"}}, {"group", common::db::A{}}});
    if (!st) throw std::runtime_error("add teacher " + alias + ": " + st.error().msg);
}

boost::json::object TaskBody(const TaskSpec& spec) {
    // Empty fields of the spec mean "use the default": the fixture's media file, and 08:00 weekly
    // on Monday. An empty playlist or playsetting can therefore not be sent through a spec; change
    // the returned object for that. The parent key is left out altogether when not set.
    boost::json::array playlist = spec.playlist;
    if (playlist.empty()) playlist.push_back({{"type", "media"}, {"id", Fixture().mediaId}, {"start", 0}});
    boost::json::array receivers;
    for (const auto& r : spec.receivers) receivers.push_back(boost::json::string(r));
    boost::json::object playsetting = spec.playsetting;
    if (playsetting.empty())
        playsetting = {{"execute_type", 0}, {"execute_time", "08:00:00"},
                       {"execute_date", {"loop", "", "", "", "", "", ""}}};
    boost::json::object task{{"name", spec.name},
                             {"receiver", receivers},
                             {"playlist", playlist},
                             {"playsetting", playsetting},
                             {"priority", spec.priority},
                             {"volume", spec.volume},
                             {"duration", spec.duration}};
    if (!spec.parent.empty()) task["parent"] = spec.parent;
    return task;
}

namespace {

std::vector<std::string> idsNamed(const std::string& name) {
    std::vector<std::string> ids;
    auto list = ParseJson(Api().Get("/api/broadcast/list?name=" + name, Fixture().admin).body);
    if (list.at("data").is_array())
        for (const auto& t : list.at("data").as_array())
            if (t.at("name").as_string() == name) ids.emplace_back(t.at("id").as_string());
    return ids;
}

}  // namespace

// The task of that name that was not there before: an earlier run of the test may have
// left one of the same name.
std::string NewTask(const TaskSpec& spec) {
    // The answer to a new task has no id, so the new one is found by difference: ids {A} before
    // and {A, B} after give B. The task is created with the spec's token but listed as admin, so
    // admin must be able to see it.
    const auto before = idsNamed(spec.name);
    auto reply = Call("/broadcast/new", boost::json::serialize(TaskBody(spec)), spec.token);
    if (reply.at("status") != 0) throw std::runtime_error("new task: " + boost::json::serialize(reply));
    for (const auto& id : idsNamed(spec.name))
        if (std::find(before.begin(), before.end(), id) == before.end()) return id;
    throw std::runtime_error("new task not listed: " + spec.name);
}

void StopAllTasks() {
    auto list = ParseJson(Api().Get("/api/broadcast/list", Fixture().admin).body);
    std::vector<std::string> playing;
    for (const auto& t : list.at("data").as_array())
        if (t.at("playstate").at("state") != "stop") playing.emplace_back(t.at("id").as_string());
    // All stops are sent before the first wait, so the tasks wind down side by side and not one
    // after another.
    for (const auto& id : playing) TaskOp("stop", id);
    for (const auto& id : playing)
        if (!WaitStopped(id)) throw std::runtime_error("task " + id + " does not stop");
}

std::string TaskOp(const std::string& op, const std::string& id, const std::string& token) {
    // The id is pasted into the JSON without escaping, so it must not contain quotes or
    // backslashes.
    return Api().Post("/api/broadcast/" + op, R"({"id":")" + id + "\"}", token.empty() ? Fixture().admin : token).body;
}

// An empty string means that the task is not in the list, which is distinct from "stop" for a task
// at rest.
std::string PlayState(const std::string& id) {
    auto list = ParseJson(Api().Get("/api/broadcast/list", Fixture().admin).body);
    for (const auto& t : list.at("data").as_array())
        if (t.at("id").as_string() == id) return std::string(t.at("playstate").at("state").as_string());
    return "";
}

bool WaitStopped(const std::string& id, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A task that was deleted reads as an empty state, not "stop", so waiting for it runs into
        // the timeout and gives false.
        if (PlayState(id) == "stop") return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string ReportRead(const std::string& device, const std::string& taskId) {
    // The beginning of the log line for a report, cut off after the area. Its keys stand in the
    // order in which Report() writes them, and it fits only reports with area 0 and the loopback
    // address; change the two together.
    return R"(onReceiverState {"DeviceID":")" + device + R"(","base":{"ipaddr":"127.0.0.1"},"broadcast":{"taskid":")" +
           taskId + R"(","mcastarea":0)";
}

std::unique_ptr<WsClient> StatusSocket(const std::string& token) {
    // Taken before connecting, so the expiry line of an earlier socket cannot be mistaken for this
    // one's.
    const std::size_t mark = Api().Server().LogSize();
    auto ws = std::make_unique<WsClient>(Api().Https(), "/socket?token=" + token);
    // The hub logs the socket's expiry just after it took the socket in.
    if (!Api().Server().WaitForLog("expire at ", 10s, mark)) throw std::runtime_error("the hub never took the socket");
    return ws;
}

void ForgetDevices(const std::vector<std::string>& devices) {
    for (const auto& d : devices)
        Pub(Api().Broker().Port(), "norvale/device/offline", boost::json::serialize(boost::json::object{{"DeviceID", d}}));
    // The server takes the broker's messages in order: a report read after them proves them read.
    const std::size_t mark = Api().Server().LogSize();
    Report("forget-mark", "");
    if (!Api().Server().WaitForLog(ReportRead("forget-mark", ""), 10s, mark))
        throw std::runtime_error("the server never read the devices' offline reports");
}

// Publishes and returns without waiting for the server. To know that it was read, take the log
// size first and then wait for ReportRead's text.
void Report(const std::string& device, const std::string& taskId, int area, const std::string& ip) {
    boost::json::object report{{"DeviceID", device},
                               {"base", {{"ipaddr", ip}}},
                               {"broadcast", {{"taskid", taskId}, {"mcastarea", area}, {"ipaddr", ip}}}};
    Pub(Api().Broker().Port(), "norvale/device/state", boost::json::serialize(report));
}

// Create this before the command can be sent, so that the subscription is there to catch it.
DeviceCommands::DeviceCommands(const std::string& device)
    : sub_(Api().Broker().Port(), "norvale/device/control/" + device) {}

// Hands out just the "broadcast" part of the payload; an empty optional means that nothing came in
// time.
std::optional<boost::json::object> DeviceCommands::Next(std::chrono::milliseconds timeout) {
    auto msg = sub_.Next(timeout);
    if (!msg) return std::nullopt;
    return ParseJson(msg->Payload).at("broadcast").as_object();
}

ObedientDevice::ObedientDevice(std::string device) : id_(std::move(device)), commands_(id_) {
    // Started in the constructor's body, when the members it uses have been built. The 100 ms
    // limit on Next lets the loop notice done_ soon, even if no command comes.
    thread_ = std::thread([this] {
        while (!done_) {
            auto cmd = commands_.Next(100ms);
            if (!cmd) continue;
            const std::string state(cmd->at("state").as_string());
            const std::string task(cmd->at("taskid").as_string());
            {
                std::scoped_lock lk(mu_);
                log_.push_back(state + " " + task);
            }
            // A start is answered with its task id, any other state with an empty one, meaning
            // that nothing is playing.
            const std::string heard = state == "start" ? task : "";
            {
                // Text and log position are stored before the report goes out: taken afterwards,
                // the position could already lie behind the server's line and WaitAnswered would
                // miss it. The counter goes up last, so a counted answer has been published.
                std::scoped_lock lk(mu_);
                lastAnswer_ = ReportRead(id_, heard);
                lastAnswerAt_ = Api().Server().LogSize();
            }
            Report(id_, heard);
            ++answered_;
        }
    });
}

ObedientDevice::~ObedientDevice() {
    // The thread uses the members, so it must have ended before they are destroyed.
    done_ = true;
    thread_.join();
}

std::vector<std::string> ObedientDevice::Log() {
    std::scoped_lock lk(mu_);
    return log_;
}

bool ObedientDevice::WaitLog(std::size_t count, std::chrono::seconds timeout) {
    return WaitUntil([&] { return Log().size() >= count; }, timeout);
}

std::vector<std::string> ObedientDevice::Changes() {
    std::vector<std::string> changes = Log();
    // Drops repeats that directly follow each other, so commands sent again count once: start A,
    // start A, stop A, start A becomes start A, stop A, start A.
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    return changes;
}

bool ObedientDevice::WaitChanges(std::size_t count, std::chrono::seconds timeout) {
    return WaitUntil([&] { return Changes().size() >= count; }, timeout);
}

bool ObedientDevice::WaitAnswered(std::size_t count, std::chrono::seconds timeout) {
    // First the device must have answered, then the server must have logged the latest answer.
    // Each wait has the full timeout, so the call can take twice as long. The values are copied
    // under the lock, which is released before the second wait so the device thread can go on.
    if (!WaitUntil([&] { return answered_ >= count; }, timeout)) return false;
    std::string line;
    std::size_t at = 0;
    {
        std::scoped_lock lk(mu_);
        line = lastAnswer_;
        at = lastAnswerAt_;
    }
    return Api().Server().WaitForLog(line, timeout, at);
}

LocalStamp StampOf(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    char date[16], slashDate[16], time[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(slashDate, sizeof slashDate, "%Y/%m/%d", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    // tm_wday counts from Sunday, the schedules from Monday: Sunday 0 becomes 6, Monday 1 becomes
    // 0.
    return {date, slashDate, time, (local.tm_wday + 6) % 7};
}

std::optional<std::chrono::system_clock::time_point> SecondsAhead(int seconds) {
    using namespace std::chrono;
    // Cut to whole seconds because schedule times have no finer part. The ten seconds added below
    // keep the rest of a test on the same date: at 23:59:48, three seconds ahead is 23:59:51, ten
    // more fall on the next day, and the result is empty.
    const auto now = floor<std::chrono::seconds>(system_clock::now());
    const auto due = now + std::chrono::seconds(seconds);
    if (StampOf(now).date != StampOf(due + 10s).date) return std::nullopt;
    return due;
}

int PortOf(const boost::json::object& command) {
    const std::string addr(command.at("addr").as_string());
    // Searches for the last colon, so earlier ones in the address do no harm: "a:b:5004" gives
    // 5004.
    return std::stoi(addr.substr(addr.rfind(':') + 1));
}

}  // namespace nv::testsupport
