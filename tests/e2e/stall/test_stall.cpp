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

// `sent` is called once the request is written.
HttpReply call(const StorageCall& c, std::chrono::milliseconds timeout = 20s, std::function<void()> sent = {}) {
    HttpCall http{c.method, c.target, {{"token", Fixture().admin}, {"Content-Type", "application/json"}}, c.body};
    http.sent = std::move(sent);
    return Fetch(Api().Https(), http, true, timeout);
}

// The server's part of an exchange: from the written request to now.
std::chrono::milliseconds since(const HttpReply& reply) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - reply.sent);
}

// What a browser needs at once: a file, the cached login, a WebSocket push. Each is
// asked a few times and timed from its written request, as the client's own connect
// and handshake wait beside many others; on a loaded machine one ask may be late, but
// a front held up by the stall would be late every time.
class Probes {
public:
    explicit Probes(std::string taskId)
        : taskId_(std::move(taskId)), ws_(StatusSocket(Fixture().admin)) {
        WriteFile(Api().Server().Root() + "/usr/local/norvale/web/static/app.css", "body {}");
    }

    // Each ask gives the time it took, or nothing when it failed.
    using Ask = std::function<std::optional<std::chrono::milliseconds>()>;
    void ExpectServedAtOnce(const std::string& when) {
        for (const auto& [what, ask] : std::vector<std::pair<std::string, Ask>>{
                 {"static file", []() -> std::optional<std::chrono::milliseconds> {
                      const auto reply = Fetch(Api().Https(), {"GET", "/static/app.css"});
                      if (reply.body != "body {}") return std::nullopt;
                      return since(reply);
                  }},
                 {"cached login", []() -> std::optional<std::chrono::milliseconds> {
                      const auto reply = Api().Get("/api/view/loginUser", Fixture().admin);
                      if (ParseJson(reply.body).at("status") != 0) return std::nullopt;
                      return since(reply);
                  }},
                 {"WebSocket push", [this] { return pushed(); }}}) {
            std::vector<std::chrono::milliseconds> took;
            for (int i = 0; i < 5; ++i) {
                const auto t = ask();
                EXPECT_TRUE(t) << what << " " << when;
                if (t) took.push_back(*t);
            }
            if (took.empty()) continue;
            EXPECT_LE(*std::min_element(took.begin(), took.end()), Scaled(100ms)) << what << " " << when;
            EXPECT_LE(*std::max_element(took.begin(), took.end()), Scaled(1000ms)) << what << " " << when;
        }
    }

private:
    // A volume change of the playing task reaches the browser as "broadcast/status":
    // from the written request to the push.
    std::optional<std::chrono::milliseconds> pushed() {
        const std::string volume = std::to_string(20 + (++changes_ % 10));
        const auto reply = Api().Post("/api/broadcast/ctrl",
                                      R"({"taskid":")" + taskId_ + R"(","volume":)" + volume + "}", Fixture().admin);
        if (ParseJson(reply.body).at("status") != 0) return std::nullopt;
        while (auto event = ws_->Next(2s)) {
            if (event->closed) return std::nullopt;
            const value msg = ParseJson(event->text);
            if (msg.at("type") == "broadcast/status" && msg.at("payload").at("taskId") == taskId_.c_str() &&
                msg.at("payload").at("volume") == std::stoi(volume))
                return since(reply);
        }
        return std::nullopt;
    }

    std::string taskId_;
    std::unique_ptr<WsClient> ws_;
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
        // A task and a room of each test's own: no command of an earlier test reaches it.
        const std::string room = "room" + std::to_string(++made_);
        taskId_ = NewTask({.name = "stall-" + std::to_string(made_), .receivers = {room}, .duration = 600,
                           .playlist = playlist});
        DeviceCommands commands(room);
        ASSERT_EQ(TaskOp("start", taskId_), R"({"status":0,"msg":"","data":null})");
        Report(room, "");
        auto start = commands.Next();
        ASSERT_TRUE(start);
        ASSERT_EQ(start->at("taskid"), taskId_.c_str());
        audio_ = std::make_unique<AudioClock>(PortOf(*start));
        Report(room, taskId_);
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
    std::atomic<int> written{0}, answered{0};
    std::vector<std::future<Answer>> inFlight;
    for (int i = 0; i < kRequests; ++i)
        inFlight.push_back(std::async(std::launch::async, [&calls, &written, &answered, i] {
            Answer a;
            try {
                a.reply = call(calls[i % calls.size()], 20s, [&] { ++written; });
                a.took = Clock::now() - a.reply.sent;
            } catch (const std::exception& e) {
                a.error = e.what();
            }
            ++answered;
            return a;
        }));
    // Every one has reached the server, which holds them until their storage deadline.
    EXPECT_TRUE(WaitUntil([&] { return written == kRequests || answered > 0; }, 30s)) << written << " written";
    probes_->ExpectServedAtOnce("while the database is frozen");
    // A sanitized server answers the first requests by their deadline before the last are written.
    if (!kSanitized)
        EXPECT_GE(kRequests - answered, kRequests / 2) << "the probes ran while most requests waited on storage";
    EXPECT_LE(serverThreads(), threadsBefore + 1);

    // The storage threads' requests fail by their deadline; those still queued behind them
    // past the queue's bound get 503 as a thread takes them.
    int deadlines = 0;
    for (int i = 0; i < kRequests; ++i) {
        const Answer a = inFlight[i].get();
        const std::string what = calls[i % calls.size()].target;
        ASSERT_TRUE(a.error.empty()) << what << ": " << a.error;
        // The queue's bound (1 s) and the storage deadline (5 s), and a margin for this
        // client's own thousand threads reading the answers (5.3 s at most seen on two
        // busy cores).
        EXPECT_LE(a.took, 6s + Scaled(500ms)) << what;
        if (a.reply.status == 503) continue;
        EXPECT_EQ(a.reply.status, 200) << what;
        EXPECT_EQ(ParseJson(a.reply.body).at("status"), 1) << what << ": " << a.reply.body;
        ++deadlines;
    }
    EXPECT_GE(deadlines, 32) << "every storage thread answered its request by its deadline";
    ExpectAudioKeptItsPace(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - frozenAt));

    // Calls that ran out of time mark nothing down: once the database answers again, so
    // does storage, at once.
    SharedFerretDb().Thaw();
    const HttpReply back = call(calls[0]);
    EXPECT_EQ(ParseJson(back.body).at("status"), 0) << "storage is back after the thaw";
    EXPECT_LT(since(back), Scaled(2s));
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
    ASSERT_TRUE(silent->WaitAccepted(1, 20s)) << "the clone never reached the git server";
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
