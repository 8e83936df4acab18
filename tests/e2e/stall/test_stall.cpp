// While the database is frozen, or a sync waits on a git server that never answers,
// the front goes on serving what needs no storage (files, cached logins, WebSocket
// pushes), answers every storage-backed request by its deadline, and the audio of a
// playing task keeps its pace.
#include "gitserver.hpp"
#include "task_env.hpp"
#include "timescale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boost::json::value;

// Requests a browser makes that each wait for storage.
struct StorageCall {
    const char* method;
    std::string target;
    const char* body;
};

std::vector<StorageCall> storageCalls() {
    return {{"GET", "/api/media/dir/list", ""},
            {"POST", "/api/operation/list", "{}"},
            {"POST", "/api/server/bootlogo/list", "{}"},
            {"POST", "/api/iot/model/list", "{}"}};
}

HttpReply call(const StorageCall& c, std::chrono::milliseconds timeout = 20s) {
    return Fetch(Api().Https(),
                 {c.method, c.target, {{"token", Fixture().admin}, {"Content-Type", "application/json"}}, c.body}, true,
                 timeout);
}

// What a browser needs at once: a file, the cached login, a WebSocket push. Each is
// asked a few times; on a loaded machine one ask may be late, but a front held up by
// the stall would be late every time.
class Probes {
public:
    explicit Probes(std::string taskId)
        : taskId_(std::move(taskId)), ws_(Api().Https(), "/socket?token=" + Fixture().admin) {
        WriteFile(Api().Server().Root() + "/usr/local/norvale/web/static/app.css", "body {}");
    }

    void ExpectServedAtOnce(const std::string& when) {
        for (const auto& [what, ask] : std::vector<std::pair<std::string, std::function<bool()>>>{
                 {"static file", [] { return Fetch(Api().Https(), {"GET", "/static/app.css"}).body == "body {}"; }},
                 {"cached login", [] {
                      return ParseJson(Api().Get("/api/view/loginUser", Fixture().admin).body).at("status") == 0;
                  }},
                 {"WebSocket push", [this] { return pushed(); }}}) {
            std::vector<std::chrono::milliseconds> took;
            for (int i = 0; i < 5; ++i) {
                const auto start = Clock::now();
                EXPECT_TRUE(ask()) << what << " " << when;
                took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
            }
            EXPECT_LE(*std::min_element(took.begin(), took.end()), Scaled(100ms)) << what << " " << when;
            EXPECT_LE(*std::max_element(took.begin(), took.end()), Scaled(1000ms)) << what << " " << when;
        }
    }

private:
    // A volume change of the playing task reaches the browser as "broadcast/status".
    bool pushed() {
        const std::string volume = std::to_string(20 + (++changes_ % 10));
        auto reply = Call("/broadcast/ctrl", R"({"taskid":")" + taskId_ + R"(","volume":)" + volume + "}");
        if (reply.at("status") != 0) return false;
        while (auto event = ws_.Next(2s)) {
            if (event->closed) return false;
            const value msg = ParseJson(event->text);
            if (msg.at("type") == "broadcast/status" && msg.at("payload").at("taskId") == taskId_.c_str() &&
                msg.at("payload").at("volume") == std::stoi(volume))
                return true;
        }
        return false;
    }

    std::string taskId_;
    WsClient ws_;
    int changes_ = 0;
};

// The arrival times of a task's audio datagrams, collected in the background.
class AudioClock {
public:
    explicit AudioClock(int port) : capture_(kGroup, port), thread_([this] { collect(); }) {}
    ~AudioClock() {
        done_ = true;
        thread_.join();
    }
    void Mark() { marked_ = count_.load(); }
    // Samples since Mark, and the longest pause between two of them.
    std::pair<int, std::chrono::milliseconds> SinceMark() {
        std::scoped_lock lk(mu_);
        std::chrono::nanoseconds longest{0};
        for (std::size_t i = marked_ + 1; i < times_.size(); ++i) longest = std::max(longest, times_[i] - times_[i - 1]);
        return {static_cast<int>(times_.size() - std::min(marked_, times_.size())),
                std::chrono::duration_cast<std::chrono::milliseconds>(longest)};
    }

private:
    void collect() {
        while (!done_) {
            auto d = capture_.Next(100ms);
            if (!d || d->data.size() < 4 || d->data[3] != 1) continue;
            std::scoped_lock lk(mu_);
            times_.push_back(d->kernelTime);
            ++count_;
        }
    }
    UdpCapture capture_;
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::vector<std::chrono::nanoseconds> times_;
    std::atomic<std::size_t> count_{0};
    std::size_t marked_ = 0;
    std::thread thread_;
};

// A minute of sound: the task plays one item through each test. (A new pass of the
// playlist looks its items up in the media library again, which needs storage.)
const std::string& minuteLong() {
    static const std::string id = [] {
        TempDir tmp;
        return UploadMedia(Fixture().admin, "minute.mp3",
                           MakeTone(tmp.Path() + "/minute.mp3", {"-af", "apad=whole_dur=60", "-ac", "2", "-b:a", "128k"}));
    }();
    return id;
}

class Stall : public ::testing::Test {
protected:
    void SetUp() override {
        boost::json::array playlist{{{"type", "media"}, {"id", minuteLong()}, {"start", 0}}};
        taskId_ = NewTask({.name = "stall-" + std::to_string(++made_), .receivers = {"room1"}, .duration = 600,
                           .playlist = playlist});
        DeviceCommands room("room1");
        ASSERT_EQ(TaskOp("start", taskId_), R"({"status":0,"msg":"","data":null})");
        Report("room1", "");
        auto start = room.Next();
        while (start && start->at("taskid") != taskId_.c_str()) start = room.Next();  // the last test's stop
        ASSERT_TRUE(start);
        audio_ = std::make_unique<AudioClock>(PortOf(*start));
        Report("room1", taskId_);
        ASSERT_TRUE(WaitUntil([&] { return audio_->SinceMark().first > 20; }, 10s)) << "no audio";
        probes_ = std::make_unique<Probes>(taskId_);
    }
    void TearDown() override {
        SharedFerretDb().Thaw();
        probes_.reset();
        EXPECT_TRUE(WaitUntil([] { return ParseJson(call(storageCalls()[0], 5s).body).at("status") == 0; }, 20s));
        TaskOp("stop", taskId_);
        EXPECT_TRUE(WaitStopped(taskId_, 15s));
        audio_.reset();
    }

    // The audio keeps coming at its rate: 128 kbit/s mp3 is some 13 datagrams a second.
    void ExpectAudioKeptItsPace(std::chrono::seconds span) {
        const auto [samples, longest] = audio_->SinceMark();
        EXPECT_GE(samples, 10 * span.count()) << "samples in " << span.count() << " s";
        EXPECT_LE(longest, Scaled(500ms));
    }

    static inline int made_ = 0;
    std::string taskId_;
    std::unique_ptr<AudioClock> audio_;
    std::unique_ptr<Probes> probes_;
};

// The server's threads, from /proc.
int serverThreads() {
    std::ifstream status("/proc/" + std::to_string(Api().Server().Proc().Pid()) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    throw std::runtime_error("no Threads");
}

// The requests that wait on storage wait in their class's queue, not in threads:
// the server's threads stay as they were, but for the database's own checker.
TEST_F(Stall, AFrozenDatabaseHoldsUpOnlyTheRequestsThatNeedIt) {
    constexpr int kRequests = 1000;
    probes_->ExpectServedAtOnce("before the freeze");
    const int threadsBefore = serverThreads();
    SharedFerretDb().Freeze();
    audio_->Mark();
    const auto frozenAt = Clock::now();

    struct Answer {
        Clock::duration took{};
        HttpReply reply;
        std::string error;
    };
    const auto calls = storageCalls();
    std::vector<std::future<Answer>> inFlight;
    for (int i = 0; i < kRequests; ++i)
        inFlight.push_back(std::async(std::launch::async, [&calls, i] {
            Answer a;
            const auto sent = Clock::now();
            try {
                a.reply = call(calls[i % calls.size()]);
            } catch (const std::exception& e) {
                a.error = e.what();
            }
            a.took = Clock::now() - sent;
            return a;
        }));
    std::this_thread::sleep_for(500ms);  // most of them wait on storage now
    probes_->ExpectServedAtOnce("while the database is frozen");
    EXPECT_LE(serverThreads(), threadsBefore + 1);

    for (int i = 0; i < kRequests; ++i) {
        const Answer a = inFlight[i].get();
        const std::string what = calls[i % calls.size()].target;
        ASSERT_TRUE(a.error.empty()) << what << ": " << a.error;
        EXPECT_LE(a.took, 5s + Scaled(1s)) << what;  // the storage deadline, and a margin
        EXPECT_EQ(a.reply.status, 200) << what;
        EXPECT_EQ(ParseJson(a.reply.body).at("status"), 1) << what << ": " << a.reply.body;
    }
    ExpectAudioKeptItsPace(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - frozenAt));
    // Known unreachable: the next ones fail at once, by the same error.
    const auto start = Clock::now();
    EXPECT_EQ(ParseJson(call(calls[0]).body).at("status"), 1);
    EXPECT_LT(Clock::now() - start, Scaled(2s));

    SharedFerretDb().Thaw();
    ASSERT_TRUE(WaitUntil([&] { return ParseJson(call(calls[0], 5s).body).at("status") == 0; }, 10s))
        << "storage is back after the thaw";
    for (const auto& c : calls) EXPECT_EQ(ParseJson(call(c).body).at("status"), 0) << c.target;
}

TEST_F(Stall, AGitSyncThatGetsNoAnswerHoldsUpNoOtherRequest) {
    auto silent = GitServer::Silent();
    Api().Server().WriteConfig(std::string(R"("admin-password":")") + kAdminPassword + R"(","token-key":")" +
                               kTokenKey + R"(","model-repo":")" + silent->Url("models.git") + "\"");
    audio_->Mark();
    const auto syncStarted = Clock::now();
    auto sync = std::async(std::launch::async, [] {
        return Fetch(Api().Https(), {"POST", "/api/iot/model/sync", {{"token", Fixture().admin}}, "{}"}, true, 60s);
    });
    std::this_thread::sleep_for(500ms);  // the clone is under way
    probes_->ExpectServedAtOnce("while a git sync waits");
    for (const auto& c : storageCalls()) EXPECT_EQ(ParseJson(call(c).body).at("status"), 0) << c.target;

    const HttpReply reply = sync.get();
    const value answer = ParseJson(reply.body);
    EXPECT_EQ(answer.at("status"), 1) << reply.body;
    EXPECT_NE(std::string(answer.at("msg").as_string()).find("no progress for 30 s"), std::string::npos) << reply.body;
    ExpectAudioKeptItsPace(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - syncStarted));
}

}  // namespace
}  // namespace nv::testsupport
