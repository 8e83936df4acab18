// How a player starts and ends: items that cannot play, requests around its end, and
// what a run leaves behind.
#include "process.hpp"
#include "task_fixture.hpp"

#include "common/gst/gst.hpp"

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <thread>

namespace nv::task::testing {
namespace {

double seconds(steadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(Lifecycle, AnEmptyPlaylistEndsAtOnce) {
    Play run(MakeTask({}));
    ASSERT_TRUE(run.WaitStop(5s));
    EXPECT_EQ(run.host->Texts("media"), (std::vector<std::string>{""}));
    EXPECT_EQ(run.host->Texts("state"), (std::vector<std::string>{"stop"}));
    EXPECT_TRUE(Samples(run.group->Taken()).empty());
    EXPECT_EQ(Controls(run.group->Taken()), (std::vector<std::string>{ControlJson("stop", "", "")}));
}

// An item that cannot play is passed over and the next one plays at once: a media that
// was not resolved, a file that is missing, and one that is no mp3 (its pipeline reports
// an error on its bus). The bad items claim no length, so the good one is due at once.
TEST(Lifecycle, ItemsThatCannotPlayArePassedOver) {
    struct Case {
        const char* name;
        taskItem bad;
    };
    const Case cases[] = {
        {"unresolved", MediaItem("0000000000000000000fffff")},
        {"missing file", MediaItem(AddMedia("/nonexistent/file.mp3", "gone", 0))},
        {"not an mp3", MediaItem(AddMedia(NotMp3(), "text", 0))},
    };
    const std::string good = AddMedia(Mp3(0.5), "good", 0.5);
    std::string frames;
    for (const auto& f : Mp3Frames(ReadAll(Mp3(0.5)))) frames += f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = steadyClock::now();
        Play run(MakeTask({c.bad, MediaItem(good)}));
        ASSERT_TRUE(run.WaitStop(10s));
        EXPECT_LT(seconds(steadyClock::now() - start), 1.5);
        const auto media = run.host->Texts("media");
        ASSERT_EQ(media.size(), 3u);
        EXPECT_EQ(media[1], "good");
        EXPECT_EQ(media[2], "");
        EXPECT_EQ(Depayload(Samples(run.group->Taken())), frames);
    }
}

// A broken file ends its item: it is not replayed for the item's duration.
TEST(Lifecycle, ABrokenFileEndsItsItemWhateverItsDuration) {
    const auto start = steadyClock::now();
    Play run(MakeTask({MediaItem(AddMedia(NotMp3(), "text", 0), 0, 5)}));
    ASSERT_TRUE(run.WaitStop(10s));
    EXPECT_LT(seconds(steadyClock::now() - start), 1.0);
    EXPECT_EQ(run.host->Texts("state"), (std::vector<std::string>{"play", "play", "stop"}));
}

TEST(Lifecycle, APlaylistThatCannotPlayEndsEvenWithADuration) {
    for (std::int64_t duration : {0, 600}) {
        const auto start = steadyClock::now();
        Play run(MakeTask({MediaItem("0000000000000000000fffff")}, duration));
        ASSERT_TRUE(run.WaitStop(5s)) << duration;
        EXPECT_LT(seconds(steadyClock::now() - start), 1.0);
        EXPECT_EQ(run.host->Texts("media"), (std::vector<std::string>{kUnresolvedMedia, ""}));
    }
}

TEST(Lifecycle, StopWhileSleepingEndsAtOnceAndTheSleeperGoes) {
    const std::size_t before = WaitThreadsAtMost(0, 0ms);
    {
        Play run(MakeTask({MediaItem(AddMedia(Mp3(0.5), "late", 0.5), 60)}));
        ASSERT_TRUE(run.host->WaitFor("state", "sleep", 5s));
        ASSERT_TRUE(run.host->WaitFor("stream", kTaskId, 5s));  // the sleeper's first call: it runs
        const auto asked = steadyClock::now();
        run.p->stop();
        ASSERT_TRUE(run.WaitStop(2s));
        EXPECT_LT(seconds(*run.host->FirstAt("state", "stop") - asked), 0.5);
        EXPECT_EQ(run.host->Texts("state"), (std::vector<std::string>{"sleep", "stop", "stop"}));  // the event, then the end
        EXPECT_EQ(run.p->GetState().State, "stop");
        EXPECT_EQ(run.p->GetState().Name, "");
    }
    EXPECT_LE(WaitThreadsAtMost(before, 3s), before);
}

// Puts in a spawner that counts the player loops started, for a test's life.
class CountedLoops {
public:
    CountedLoops() {
        SetLoopSpawner([this](std::function<void()> loop) {
            ++started_;
            std::thread(std::move(loop)).detach();
        });
    }
    ~CountedLoops() { SetLoopSpawner({}); }
    CountedLoops(const CountedLoops&) = delete;
    CountedLoops& operator=(const CountedLoops&) = delete;
    int Started() const { return started_; }

private:
    std::atomic<int> started_{0};
};

TEST(Lifecycle, RequestsAfterTheEndDoNothingAndNeverWait) {
    CountedLoops loops;
    Play run(MakeTask({MediaItem(AddMedia(Mp3(6), "long", 6))}));
    ASSERT_TRUE(run.host->WaitFor("state", "play", 5s));
    run.p->stop();
    ASSERT_TRUE(run.WaitStop(5s));  // the loop's last call has come
    const std::size_t calls = run.host->Calls().size();
    const auto start = steadyClock::now();
    for (int i = 0; i < 100; ++i) {  // far more than the event queue holds
        run.p->play();
        run.p->pause();
        run.p->stop();
    }
    EXPECT_LT(seconds(steadyClock::now() - start), 0.5);
    // With its loop ended, nothing but a new loop could call the host.
    EXPECT_EQ(loops.Started(), 1);
    EXPECT_EQ(run.host->Calls().size(), calls);
    EXPECT_EQ(run.p->GetState().State, "stop");
}

TEST(Lifecycle, APlayingPlayerIsBusyForANewPlaylist) {
    Play run(MakeTask({MediaItem(AddMedia(Mp3(6), "long", 6))}));
    ASSERT_TRUE(run.host->WaitFor("state", "play", 5s));
    const auto st = run.p->setPlayList({MediaItem(AddMedia(Mp3(0.5), "other", 0.5))});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "player is busy");
    EXPECT_EQ(run.p->GetState().Name, "long");
    EXPECT_EQ(run.p->GetState().Volume, 30);
    run.p->stop();
    ASSERT_TRUE(run.WaitStop(5s));
}

// Many short runs, stopped while their media plays, leave no thread, descriptor or
// running pipeline behind.
TEST(Lifecycle, StartStopCyclesLeaveNothingBehind) {
    const std::string id = AddMedia(Mp3(6), "long", 6);
    // The run's host, which goes with the player: after its socket, once the last of its
    // threads (a control sender, 200 ms after a "play") has let it go.
    std::weak_ptr<Host> host;
    auto cycle = [&] {
        Play run(MakeTask({MediaItem(id)}));
        host = run.host;
        ASSERT_TRUE(run.group->WaitCount(3, 5s));  // controls and the first samples
        run.p->stop();
        ASSERT_TRUE(run.WaitStop(5s));
    };
    const auto playerGone = [&] { return testsupport::WaitUntil([&] { return host.expired(); }, 5s); };
    cycle();  // GStreamer's own threads and files exist from here on
    ASSERT_TRUE(playerGone());
    const std::size_t threads = WaitThreadsAtMost(0, 0ms), fds = FdCount();
    for (int i = 0; i < 200; ++i) {
        cycle();
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(playerGone());
    EXPECT_LE(WaitThreadsAtMost(threads, 5s), threads);
    EXPECT_EQ(FdCount(), fds);
}

// The scenario switch of a control item is asked for while the item is the current one.
TEST(Lifecycle, AControlItemAsksForItsScenarioSwitch) {
    const std::string scenario = AddScenario("class start");
    auto task = MakeTask({ControlItem(scenario), MediaItem(AddMedia(Mp3(0.3), "after", 0.3))});
    Play run(task, false);
    std::vector<taskItem> seen;
    std::weak_ptr<player> weak = run.p;
    run.host->onCtrl = [&seen, weak] {
        if (auto p = weak.lock()) seen.push_back(p->currentItem().value_or(taskItem{}));
    };
    run.p->play();
    ASSERT_TRUE(run.WaitStop(5s));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Id, scenario);
    EXPECT_EQ(seen[0].Type, kItemControl);
    EXPECT_EQ(seen[0].Name, "class start");
    EXPECT_EQ(run.host->Texts("media"), (std::vector<std::string>{"class start", "after", ""}));
}

// A paging-console player decodes the packets handed over to it and sends raw audio
// until it is stopped; afterwards a hand-over gives up at once.
TEST(Lifecycle, APagingConsolePlayerSendsTheDecodedAudio) {
    auto encoder = *common::gst::ParseLaunch(
        "audiotestsrc num-buffers=50 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay pt=111 ! "
        "appsink name=out sync=false");
    encoder.SetState(common::gst::StatePlaying);
    std::vector<std::string> packets;
    for (auto s = encoder.GetByName("out").PullSample(); s; s = encoder.GetByName("out").PullSample())
        packets.emplace_back(s->Data.begin(), s->Data.end());
    encoder.SetState(common::gst::StateNull);
    ASSERT_GT(packets.size(), 40u);

    auto task = MakeTask({});
    task->Type = kTypeCaller;
    Play run(task, false);
    auto source = std::make_shared<sourceChan>(0);
    run.p->setSourceChan(source);
    EXPECT_EQ(run.p->getSourceChan(), source);
    run.p->play();
    ASSERT_TRUE(run.host->WaitFor("state", "play", 5s));
    for (const auto& packet : packets) ASSERT_TRUE(source->Post(packet));
    const auto audioFrames = [&] {
        std::size_t n = 0;
        for (const auto& d : run.group->Taken())
            if (auto f = ParseFrame(d.bytes); f && f->type == kPacketSample) ++n;
        return n;
    };
    for (auto deadline = steadyClock::now() + 15s; audioFrames() < 40 && steadyClock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    run.p->stop();
    ASSERT_TRUE(run.WaitStop(5s));

    std::size_t audio = 0;
    for (const auto& d : run.group->Taken()) {
        const auto f = ParseFrame(d.bytes);
        ASSERT_TRUE(f);
        if (f->type != kPacketSample) continue;
        ++audio;
        EXPECT_EQ(f->payload.size() % 4, 0u);  // whole 16-bit stereo frames
    }
    EXPECT_GE(audio, 40u);
    const auto controls = Controls(run.group->Taken());
    EXPECT_EQ(controls.front(), ControlJson("play", "", "caller"));

    const auto start = steadyClock::now();
    EXPECT_FALSE(source->Post(packets[0]));
    EXPECT_LT(seconds(steadyClock::now() - start), 0.1);
}

// Takes a feature out of this process's GStreamer registry while it lives.
class FeatureGone {
public:
    explicit FeatureGone(const char* name)
        : registry_(gst_registry_get()), feature_(gst_registry_lookup_feature(registry_, name)) {
        if (feature_) gst_registry_remove_feature(registry_, feature_);
    }
    ~FeatureGone() {
        if (!feature_) return;
        gst_registry_add_feature(registry_, feature_);
        gst_object_unref(feature_);
    }
    FeatureGone(const FeatureGone&) = delete;
    FeatureGone& operator=(const FeatureGone&) = delete;
    bool Removed() const { return feature_ != nullptr; }

private:
    GstRegistry* registry_;
    GstPluginFeature* feature_;
};

// A console whose pipeline cannot be built (no Opus decoder) ends instead of retrying for ever.
TEST(Lifecycle, APagingConsoleWhosePipelineCannotBeBuiltEnds) {
    FeatureGone decoder("opusdec");
    ASSERT_TRUE(decoder.Removed());

    auto task = MakeTask({});
    task->Type = kTypeCaller;
    Play run(task, false);
    run.p->setSourceChan(std::make_shared<sourceChan>(0));
    const auto start = steadyClock::now();
    run.p->play();
    ASSERT_TRUE(run.WaitStop(5s));
    EXPECT_LT(seconds(steadyClock::now() - start), 1.0);
    EXPECT_EQ(run.host->Texts("state"), (std::vector<std::string>{"play", "stop"}));
}

}  // namespace
}  // namespace nv::task::testing
