// Paging consoles through the built server: the console task, live audio from a
// webrtcbin browser stand-in to the devices' group, the owner rules, stops, several
// consoles at once, a vanished browser, and the console playlists.
#include "webrtc_peer.hpp"
#include "task_env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <csignal>
#include <future>
#include <set>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;
using boost::json::object;
using Peer = PeerProcess;

constexpr const char* kLinked = R"({"status":1,"msg":"已存在呼叫台任务，请停止之前的呼叫台任务","data":null})";
constexpr const char* kNotOwner = R"({"status":403,"msg":"无操作权限"})";
constexpr const char* kNoRight = R"({"status":1,"msg":"没有此操作权限","data":null})";
constexpr const char* kOk = R"({"status":0,"msg":"","data":null})";
constexpr std::size_t kFrameBytes = 3840;  // 20 ms of 48 kHz stereo S16LE

std::string token(const std::string& alias) {
    AddTeacher(alias);
    return Api().Login(alias, "pw-" + alias);
}

object consoleTask(const std::string& tok) {
    return ParseJson(Api().Get("/api/caller/task", tok).body).at("data").as_object();
}

// The user's console task with one receiver, as the console page sets it.
std::string consoleFor(const std::string& tok, const std::string& device) {
    object task = consoleTask(tok);
    task["receiver"] = boost::json::array{boost::json::string(device)};
    const auto reply = Call("/broadcast/update", boost::json::serialize(task), tok);
    if (reply.at("status") != 0) throw std::runtime_error("update console: " + boost::json::serialize(reply));
    return std::string(task.at("id").as_string());
}

std::string link(const std::string& op, const std::string& task, const std::string& offer, const std::string& tok) {
    const object body{{"task", task}, {"offer", offer}};
    return Api().Post("/api/caller/" + op, boost::json::serialize(body), tok).body;
}

// Starts the console for a new browser and completes its handshake.
void startWith(Peer& peer, const std::string& task, const std::string& tok) {
    const auto reply = ParseJson(link("start", task, peer.Offer(), tok));
    ASSERT_EQ(reply.at("status"), 0) << boost::json::serialize(reply);
    peer.Answer(std::string(reply.at("data").as_string()));
}

// The device is told to start the task; its port.
int awaitStart(DeviceCommands& dev, const std::string& task, std::chrono::seconds timeout = 10s) {
    auto cmd = dev.Next(timeout);
    if (!cmd || cmd->at("state") != "start" || cmd->at("taskid").as_string() != task) return -1;
    return PortOf(*cmd);
}

::testing::AssertionResult awaitStop(DeviceCommands& dev, const std::string& task, std::chrono::seconds timeout = 10s) {
    auto cmd = dev.Next(timeout);
    if (!cmd) return ::testing::AssertionFailure() << "no command";
    if (cmd->at("state") == "stop" && cmd->at("taskid").as_string() == task) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << boost::json::serialize(*cmd);
}

struct Heard {
    std::size_t frames = 0, oddFrames = 0, bytes = 0;
    std::vector<std::string> controls;
    std::vector<std::int16_t> left;
    std::chrono::nanoseconds first{0}, last{0};
};

Heard listen(UdpCapture& cap, std::chrono::milliseconds span) {
    Heard h;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        auto d = cap.Next(500ms);
        if (!d || d->data.size() < 4) continue;
        const std::string payload = d->data.substr(4);
        if (d->data[3] != 1) {
            h.controls.push_back(payload);
            continue;
        }
        if (h.frames++ == 0) h.first = d->kernelTime;
        h.last = d->kernelTime;
        h.bytes += payload.size();
        if (payload.size() != kFrameBytes) ++h.oddFrames;
        for (std::size_t i = 0; i + 4 <= payload.size(); i += 4)
            h.left.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(payload[i]) |
                                                       (static_cast<unsigned char>(payload[i + 1]) << 8)));
    }
    return h;
}

// The tone's frequency from the rising zero crossings of the left channel.
double toneHz(const std::vector<std::int16_t>& left) {
    int crossings = 0;
    for (std::size_t i = 1; i < left.size(); ++i)
        if (left[i - 1] < 0 && left[i] >= 0) ++crossings;
    return left.empty() ? 0 : crossings * 48000.0 / static_cast<double>(left.size());
}

class Caller : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Fixture(); }
};

TEST_F(Caller, TheConsoleTaskIsMadeOnceOnFirstUse) {
    const std::string tok = token("cfirst");
    std::vector<std::future<std::string>> firsts;
    for (int i = 0; i < 6; ++i)
        firsts.push_back(std::async(std::launch::async, [&] { return Api().Get("/api/caller/task", tok).body; }));
    std::set<std::string> ids;
    for (auto& f : firsts) {
        const auto reply = ParseJson(f.get());
        ASSERT_EQ(reply.at("status"), 0) << boost::json::serialize(reply);
        const auto& task = reply.at("data").as_object();
        EXPECT_EQ(task.at("name"), "呼叫台");
        EXPECT_EQ(task.at("Type"), "caller");
        EXPECT_EQ(task.at("volume"), 45);
        EXPECT_EQ(task.at("creator"), "cfirst");
        ids.insert(std::string(task.at("id").as_string()));
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(consoleTask(tok).at("id").as_string(), *ids.begin());
    const auto list = Api().Get("/api/broadcast/list", Fixture().admin).body;
    EXPECT_EQ(list.find(*ids.begin()), std::string::npos) << "a console is no ordinary task";
}

TEST_F(Caller, TheBrowsersToneReachesTheGroupUntilTheStop) {
    const std::string tok = token("clive");
    const std::string task = consoleFor(tok, "cd-live");
    DeviceCommands dev("cd-live");
    Report("cd-live", "");

    Peer first({});
    const auto reply = ParseJson(link("start", task, first.Offer(), tok));
    ASSERT_EQ(reply.at("status"), 0) << boost::json::serialize(reply);
    EXPECT_FALSE(dev.Next(700ms)) << "no audio yet, so no start";
    first.Answer(std::string(reply.at("data").as_string()));
    const int port = awaitStart(dev, task);
    ASSERT_GT(port, 0);

    UdpCapture cap(kGroup, port);
    Report("cd-live", task);
    const Heard burst = listen(cap, 1000ms);  // what waited for the device comes at once
    Heard h = listen(cap, 2000ms);
    h.controls.insert(h.controls.end(), burst.controls.begin(), burst.controls.end());
    ASSERT_GT(h.frames, 50u);
    EXPECT_EQ(h.oddFrames, 0u);
    EXPECT_NEAR(toneHz(h.left), 440, 20);
    const double seconds = std::chrono::duration<double>(h.last - h.first).count();
    EXPECT_NEAR(static_cast<double>(h.bytes - kFrameBytes) / seconds, 192000, 192000 * 0.25) << "not real time";
    ASSERT_FALSE(h.controls.empty());
    for (const auto& c : h.controls) {
        EXPECT_NE(c.find("\"play\""), std::string::npos) << c;
        EXPECT_NE(c.find("\"caller\""), std::string::npos) << c;
    }

    Peer second({});
    EXPECT_EQ(link("start", task, second.Offer(), tok), kLinked);

    EXPECT_EQ(ParseJson(link("stop", task, "", tok)), ParseJson(R"({"status":0,"msg":"","data":""})"));
    EXPECT_TRUE(awaitStop(dev, task));
    Report("cd-live", "");
    cap.Drain();
    const Heard after = listen(cap, 1000ms);
    EXPECT_LE(after.frames, 2u) << "the audio goes on after the stop";

    Peer third({});
    startWith(third, task, tok);
    EXPECT_EQ(awaitStart(dev, task), port) << "the port was not freed";
    Report("cd-live", task);
    ASSERT_EQ(ParseJson(link("stop", task, "", tok)).at("status"), 0);
    EXPECT_TRUE(awaitStop(dev, task));
    Report("cd-live", "");
}

TEST_F(Caller, OnlyTheOwnerOpensAndClosesAConsole) {
    const std::string owner = token("cowner"), stranger = token("cstranger");
    const std::string task = consoleFor(owner, "cd-own");
    const std::string ordinary = NewTask({.name = "cordinary", .receivers = {"cd-ord"}, .token = stranger});
    DeviceCommands dev("cd-own");
    Report("cd-own", "");
    Peer peer({});
    startWith(peer, task, owner);
    const int port = awaitStart(dev, task);
    ASSERT_GT(port, 0);
    UdpCapture cap(kGroup, port);
    Report("cd-own", task);

    Peer intruder({});
    const std::string offer = intruder.Offer();
    struct Case {
        std::string what, op, task, token, reply;
    };
    const std::vector<Case> cases{
        {"another's start", "start", task, stranger, kNotOwner},
        {"another's stop", "stop", task, stranger, kNotOwner},
        {"a manager's stop", "stop", task, Fixture().admin, kNotOwner},
        {"an ordinary task", "start", ordinary, stranger, kNotOwner},
        {"no task", "start", "0123456789abcdef01234567", stranger,
         R"({"status":1,"msg":"mongo: no documents in result"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(link(c.op, c.task, offer, c.token), c.reply) << c.what;

    EXPECT_EQ(PlayState(ordinary), "stop");
    EXPECT_GT(listen(cap, 1000ms).frames, 30u) << "a refusal ended the owner's audio";
    EXPECT_FALSE(dev.Next(300ms)) << "a refusal told the device something";
    Peer again({});
    EXPECT_EQ(link("start", task, again.Offer(), owner), kLinked) << "a refusal closed the owner's link";
    ASSERT_EQ(ParseJson(link("stop", task, "", owner)).at("status"), 0);
    EXPECT_TRUE(awaitStop(dev, task));
    Report("cd-own", "");
}

TEST_F(Caller, AStopBeforeTheAudioKeepsTheTaskStoppedAndFreesTheConsole) {
    const std::string tok = token("cearly");
    const std::string task = consoleFor(tok, "cd-early");
    DeviceCommands dev("cd-early");
    Report("cd-early", "");
    Peer early({});
    const auto reply = ParseJson(link("start", task, early.Offer(), tok));
    ASSERT_EQ(reply.at("status"), 0);
    EXPECT_EQ(ParseJson(link("stop", task, "", tok)).at("data"), "");
    early.Answer(std::string(reply.at("data").as_string()));
    EXPECT_FALSE(dev.Next(2s)) << "the stopped console started";

    Peer next({});
    startWith(next, task, tok);
    EXPECT_GT(awaitStart(dev, task), 0);
    Report("cd-early", task);
    ASSERT_EQ(ParseJson(link("stop", task, "", tok)).at("status"), 0);
    EXPECT_TRUE(awaitStop(dev, task));
    Report("cd-early", "");
}

TEST_F(Caller, ThreeConsolesPlayApartAndAVanishedBrowserEndsItsTask) {
    struct Console {
        std::string tok, task, device;
        std::unique_ptr<DeviceCommands> dev;
        std::unique_ptr<Peer> peer;
        int port = -1;
    };
    std::vector<Console> consoles(3);
    for (std::size_t i = 0; i < consoles.size(); ++i) {
        auto& c = consoles[i];
        c.device = "cd-many" + std::to_string(i);
        c.tok = token("cmany" + std::to_string(i));
        c.task = consoleFor(c.tok, c.device);
        c.dev = std::make_unique<DeviceCommands>(c.device);
        c.peer = std::make_unique<Peer>(Peer::Options{});
        Report(c.device, "");
    }
    std::vector<std::future<void>> starts;
    for (auto& c : consoles)
        starts.push_back(std::async(std::launch::async, [&c] { startWith(*c.peer, c.task, c.tok); }));
    for (auto& s : starts) s.get();
    std::set<int> ports;
    for (auto& c : consoles) {
        c.port = awaitStart(*c.dev, c.task);
        ASSERT_GT(c.port, 0) << c.device;
        ports.insert(c.port);
        Report(c.device, c.task);
    }
    EXPECT_EQ(ports.size(), 3u);
    for (auto& c : consoles) {
        UdpCapture cap(kGroup, c.port);
        EXPECT_GT(listen(cap, 700ms).frames, 10u) << c.device;
    }

    const auto vanished = std::chrono::steady_clock::now();
    consoles[0].peer->Signal(SIGKILL);
    EXPECT_TRUE(awaitStop(*consoles[0].dev, consoles[0].task, 20s)) << "the vanished browser's task goes on";
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - vanished).count();
    RecordProperty("vanished_stop_seconds", std::to_string(took));
    Report(consoles[0].device, "");
    UdpCapture still(kGroup, consoles[1].port);
    EXPECT_GT(listen(still, 700ms).frames, 10u) << "another console ended with it";
    for (std::size_t i = 1; i < consoles.size(); ++i) {
        ASSERT_EQ(ParseJson(link("stop", consoles[i].task, "", consoles[i].tok)).at("status"), 0);
        EXPECT_TRUE(awaitStop(*consoles[i].dev, consoles[i].task));
        Report(consoles[i].device, "");
    }
}

TEST_F(Caller, PlaylistsBelongToTheirUsers) {
    const std::string own = token("cplay"), other = token("cplayother");
    auto listOf = [](const std::string& tok) { return ParseJson(Api().Get("/api/caller/playlist/list", tok).body); };
    auto create = [&](const std::string& tok, const std::string& name) {
        const object body{{"name", name}, {"user", "someone"}, {"medias", {Fixture().mediaId}}};
        EXPECT_EQ(Call("/caller/playlist/new", boost::json::serialize(body), tok), ParseJson(kOk));
        const auto lists = listOf(tok);
        for (const auto& l : lists.at("data").as_array())
            if (l.at("name").as_string() == name) return std::string(l.at("id").as_string());
        return std::string();
    };
    // The other user's list from an earlier run goes first.
    boost::json::array earlier;
    const auto left = listOf(other);
    for (const auto& l : left.at("data").as_array()) earlier.push_back(l.at("id"));
    if (!earlier.empty())
        ASSERT_EQ(Call("/caller/playlist/delete", boost::json::serialize(object{{"id", earlier}}), other), ParseJson(kOk));
    const std::string mine = create(own, "morning");
    const std::string theirs = create(other, "theirs");
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(listOf(own).at("data").as_array().size(), 1u);
    EXPECT_EQ(listOf(own).at("data").as_array()[0].at("user"), "cplay");

    const auto detail = ParseJson(Api().Get("/api/caller/playlist/detail?id=" + mine, own).body);
    ASSERT_EQ(detail.at("status"), 0) << boost::json::serialize(detail);
    ASSERT_EQ(detail.at("data").as_array().size(), 1u);
    EXPECT_EQ(detail.at("data").as_array()[0].at("id").as_string(), Fixture().mediaId);
    EXPECT_EQ(detail.at("data").as_array()[0].at("name"), "tone.mp3");

    struct Case {
        std::string what, reply;
    };
    const object rename{{"id", theirs}, {"name", "taken"}, {"medias", boost::json::array{}}};
    const std::vector<Case> refused{
        {"another's detail", Api().Get("/api/caller/playlist/detail?id=" + theirs, own).body},
        {"no id", Api().Get("/api/caller/playlist/detail", own).body},
        {"another's update", Api().Post("/api/caller/playlist/update", boost::json::serialize(rename), own).body},
    };
    for (const auto& c : refused) EXPECT_EQ(c.reply, kNoRight) << c.what;

    const object both{{"id", {mine, theirs}}};
    EXPECT_EQ(Call("/caller/playlist/delete", boost::json::serialize(both), own), ParseJson(kOk));
    EXPECT_TRUE(listOf(own).at("data").as_array().empty());
    ASSERT_EQ(listOf(other).at("data").as_array().size(), 1u);
    EXPECT_EQ(listOf(other).at("data").as_array()[0].at("name"), "theirs");
}

// A new user in a real browser: log in, read the console, start, talk, stop.
TEST_F(Caller, ChromiumAsANewUser) {
    AddTeacher("cchrome");
    DeviceCommands dev("cd-chrome");
    Report("cd-chrome", "");
    TempDir dir;
    const std::string origin = "https://127.0.0.1:" + std::to_string(Api().Https());
    const std::string script = std::string(std::getenv("NV_SOURCE_DIR")) + "/tests/e2e/caller/chromium_console.py";
    Process browser({"/usr/bin/python3", script,
                     "--origin", origin, "--user", "cchrome", "--password", "pw-cchrome", "--device", "cd-chrome",
                     "--seconds", "4", "--out", dir.Path() + "/result.json"},
                    dir.Path() + "/browser.log");
    auto start = dev.Next(40s);
    ASSERT_TRUE(start && start->at("state") == "start") << ReadFile(dir.Path() + "/browser.log");
    const std::string task(start->at("taskid").as_string());
    UdpCapture cap(kGroup, PortOf(*start));
    Report("cd-chrome", task);
    const Heard h = listen(cap, 2500ms);
    EXPECT_GT(h.frames, 50u);
    EXPECT_EQ(h.oddFrames, 0u);
    int peak = 0;
    for (auto v : h.left) peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_GT(peak, 3000) << "the fake beep is not heard";
    EXPECT_TRUE(awaitStop(dev, task, 20s));
    Report("cd-chrome", "");

    browser.Wait();
    const auto result = ParseJson(ReadFile(dir.Path() + "/result.json")).as_object();
    ASSERT_TRUE(result.at("error").is_null()) << result.at("error") << ReadFile(dir.Path() + "/browser.log");
    EXPECT_EQ(result.at("task").as_string(), task);
    EXPECT_EQ(result.at("name"), "呼叫台");
    EXPECT_EQ(result.at("state"), "connected");
    EXPECT_EQ(result.at("stopped"), "");
}

}  // namespace
}  // namespace nv::testsupport
