// How long things play: an item's duration replays or cuts its media, a task's duration
// ends play or refills the list, and paused time counts for neither.
#include "task_fixture.hpp"

#include <algorithm>
#include <map>

namespace nv::task::testing {
namespace {

double seconds(steadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Heard {
    std::vector<std::uint32_t> runs;         // SSRC of each pipeline run, in order
    std::map<std::uint32_t, std::string> bytes;  // its MPEG frames
    double span = 0;                         // first to last sample
    double gap = 0;                          // the longest time between two samples
    double audio = 0;                        // RTP time covered, over all runs
};

Heard heard(const Capture& c) {
    Heard h;
    std::vector<Datagram> samples;
    for (const auto& d : c.Taken())
        if (auto f = ParseFrame(d.bytes); f && f->type == kPacketSample) samples.push_back(d);
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> times;
    for (const auto& d : samples) {
        const Rtp r = *ParseRtp(ParseFrame(d.bytes)->payload);
        if (h.runs.empty() || h.runs.back() != r.ssrc) h.runs.push_back(r.ssrc);
        h.bytes[r.ssrc] += Depayload({r});
        auto [it, fresh] = times.try_emplace(r.ssrc, r.timestamp, r.timestamp);
        if (!fresh) it->second.second = r.timestamp;
    }
    if (!samples.empty()) h.span = seconds(samples.back().at - samples.front().at);
    for (std::size_t i = 1; i < samples.size(); ++i) h.gap = std::max(h.gap, seconds(samples[i].at - samples[i - 1].at));
    for (const auto& [ssrc, t] : times) h.audio += (t.second - t.first) / 90000.0;
    return h;
}

std::string framesOf(const std::string& file) {
    std::string out;
    for (const auto& f : Mp3Frames(ReadAll(file))) out += f;
    return out;
}

TEST(Duration, AnItemLongerThanItsMediaReplaysItAndCutsTheLastRun) {
    const std::string& file = Mp3(1.3);
    Play run(MakeTask({MediaItem(AddMedia(file, "short", 1.3), 0, 3)}));
    ASSERT_TRUE(run.WaitStop());
    const Heard h = heard(*run.group);
    ASSERT_EQ(h.runs.size(), 3u);
    EXPECT_EQ(h.bytes.at(h.runs[0]), framesOf(file));
    EXPECT_EQ(h.bytes.at(h.runs[1]), framesOf(file));
    EXPECT_LT(h.bytes.at(h.runs[2]).size(), framesOf(file).size() * 2 / 3);
    EXPECT_NEAR(h.span, 3.0, 0.3);
}

TEST(Duration, AnItemShorterThanItsMediaCutsIt) {
    Play run(MakeTask({MediaItem(AddMedia(Mp3(6), "long", 6), 0, 2)}));
    ASSERT_TRUE(run.WaitStop());
    const Heard h = heard(*run.group);
    EXPECT_EQ(h.runs.size(), 1u);
    EXPECT_NEAR(h.span, 2.0, 0.3);
    EXPECT_NEAR(h.audio, 2.0, 0.3);
}

TEST(Duration, ATaskDurationEndsPlayInTheMiddleOfAMedia) {
    Play run(MakeTask({MediaItem(AddMedia(Mp3(6), "long", 6))}, 2));
    ASSERT_TRUE(run.WaitStop());
    const Heard h = heard(*run.group);
    EXPECT_EQ(h.runs.size(), 1u);
    EXPECT_NEAR(h.span, 2.0, 0.3);
}

// The list is refilled while the task's duration lasts; its scenario switch happens on
// the first pass only.
TEST(Duration, ATaskDurationRefillsTheListWithoutItsControlItems) {
    const std::string& file = Mp3(1.3);
    Play run(MakeTask({ControlItem(AddScenario("bell")), MediaItem(AddMedia(file, "short", 1.3))}, 3));
    ASSERT_TRUE(run.WaitStop());
    const Heard h = heard(*run.group);
    ASSERT_EQ(h.runs.size(), 3u);
    EXPECT_EQ(h.bytes.at(h.runs[0]), framesOf(file));
    EXPECT_EQ(h.bytes.at(h.runs[1]), framesOf(file));
    EXPECT_NEAR(h.span, 3.0, 0.3);
    EXPECT_EQ(run.host->Texts("ctrl").size(), 1u);
}

TEST(Duration, PausedTimeCountsForNeitherTheItemNorTheTask) {
    Play run(MakeTask({MediaItem(AddMedia(Mp3(6), "long", 6), 0, 3)}, 3));
    ASSERT_TRUE(run.group->WaitCount(8, 5s));
    std::this_thread::sleep_for(1s);
    run.p->pause();
    ASSERT_TRUE(run.host->WaitFor("state", "pause", 2s));
    EXPECT_EQ(run.p->GetState().State, "pause");
    std::this_thread::sleep_for(1500ms);
    const std::size_t during = run.group->Count();
    run.p->play();
    ASSERT_TRUE(run.WaitStop());
    const Heard h = heard(*run.group);
    EXPECT_EQ(h.runs.size(), 1u);
    EXPECT_NEAR(h.audio, 3.0, 0.3);
    // Played for the item's three seconds, around a pause as long as the one asked for
    // (from its report to the resume), however late the pause and the resume took hold.
    EXPECT_GE(h.gap, 1.5);
    EXPECT_NEAR(h.span - h.gap, 3.0, 0.3);
    EXPECT_EQ(run.host->Texts("state"), (std::vector<std::string>{"play", "play", "pause", "play", "stop"}));
    EXPECT_GT(run.group->Count(), during);
}

TEST(Duration, ARandomTaskPlaysEachMediaOnce) {
    std::vector<taskItem> items;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        names.push_back("m" + std::to_string(i));
        items.push_back(MediaItem(AddMedia(Mp3(0.3), names.back(), 0.3)));
    }
    Play run(MakeTask(items, 0, true));
    ASSERT_TRUE(run.WaitStop());
    auto media = run.host->Texts("media");
    ASSERT_EQ(media.size(), 4u);
    EXPECT_EQ(media.back(), "");
    media.pop_back();
    std::sort(media.begin(), media.end());
    EXPECT_EQ(media, names);
    EXPECT_EQ(heard(*run.group).runs.size(), 3u);
}

}  // namespace
}  // namespace nv::task::testing
