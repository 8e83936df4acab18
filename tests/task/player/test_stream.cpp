// What a playing task puts on the network: the file's frames in RTP packets at the pace
// of playback, and its state in control packets.
#include "process.hpp"
#include "task_fixture.hpp"

#include <algorithm>
#include <set>

namespace nv::task::testing {
namespace {

double seconds(steadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<Datagram> ofKind(const std::vector<Datagram>& ds, std::uint8_t type, const std::string& payload = "") {
    std::vector<Datagram> out;
    for (const auto& d : ds)
        if (auto f = ParseFrame(d.bytes); f && f->type == type && (payload.empty() || f->payload == payload))
            out.push_back(d);
    return out;
}

TEST(Stream, TheFileFramesInOrderAtThePaceOfPlayback) {
    const std::string& file = Mp3(6);
    Play run(MakeTask({MediaItem(AddMedia(file, "six", 6))}));
    ASSERT_TRUE(run.WaitStop());
    const auto taken = run.group->Taken();

    for (const auto& d : taken) {
        ASSERT_TRUE(ParseFrame(d.bytes)) << "not a frame of " << d.bytes.size() << " bytes";
        EXPECT_EQ(ParseFrame(d.bytes)->flag, 0xD5);
        EXPECT_EQ(d.fromPort, kMcastSrcPort);
    }
    const auto samples = Samples(taken);
    ASSERT_GT(samples.size(), 50u);
    std::set<std::uint32_t> ssrcs;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].version, 2);
        EXPECT_EQ(samples[i].payloadType, 14);
        if (i > 0) {
            EXPECT_EQ(std::uint16_t(samples[i - 1].seq + 1), samples[i].seq);
        }
        ssrcs.insert(samples[i].ssrc);
    }
    EXPECT_EQ(ssrcs.size(), 1u);
    std::string frames;
    for (const auto& f : Mp3Frames(ReadAll(file))) frames += f;
    EXPECT_EQ(Depayload(samples), frames);

    const auto sampleDatagrams = ofKind(taken, kPacketSample);
    const double span = seconds(sampleDatagrams.back().at - sampleDatagrams.front().at);
    EXPECT_NEAR(span, 6.0, 0.5);

    // Control packets: two changes to "play" (item, then its media flowing), each again
    // 200 ms later, one tick at 5 s, and "stop" without an item at the end.
    const auto play = ofKind(taken, kPacketControl, ControlJson("play", "six", "media"));
    const auto stop = ofKind(taken, kPacketControl, ControlJson("stop", "", ""));
    ASSERT_EQ(play.size(), 5u);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(Controls(taken).size(), 6u);
    const auto first = play.front().at;
    EXPECT_LT(seconds(play[1].at - first), 0.15);
    EXPECT_NEAR(seconds(play[2].at - first), 0.2, 0.1);
    EXPECT_NEAR(seconds(play[3].at - first), 0.2, 0.1);
    EXPECT_NEAR(seconds(play[4].at - first), 5.0, 0.3);
    EXPECT_GT(stop.front().at, sampleDatagrams.back().at);

    EXPECT_EQ(run.host->Texts("media"), (std::vector<std::string>{"six", ""}));
    EXPECT_EQ(run.host->Texts("state"), (std::vector<std::string>{"play", "play", "stop"}));
    EXPECT_EQ(run.host->Texts("stream").size(), 2u);  // the item's start and the end
}

TEST(Stream, SleepsUntilAnItemIsDue) {
    const std::string id = AddMedia(Mp3(0.5), "A", 0.5);
    Play run(MakeTask({MediaItem(id, 2)}));
    ASSERT_TRUE(run.WaitStop());
    const auto taken = run.group->Taken();

    const std::string sleep = ControlJson("sleep", "A", "media");
    EXPECT_EQ(sleep.size(), 53u);
    const auto controls = Controls(taken);
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.front(), sleep);
    const auto slept = ofKind(taken, kPacketControl, sleep);
    const auto samples = ofKind(taken, kPacketSample);
    ASSERT_EQ(slept.size(), 1u);
    ASSERT_FALSE(samples.empty());
    EXPECT_NEAR(seconds(samples.front().at - slept.front().at), 2.0, 0.3);

    EXPECT_EQ(run.host->Texts("state"), (std::vector<std::string>{"sleep", "play", "play", "stop"}));
    // The sleeper, the item's start and the end each have the devices re-evaluated.
    EXPECT_EQ(run.host->Texts("stream").size(), 3u);
}

TEST(Stream, ADeviceInAnAreaGetsTheStreamFromTheUnicastPort) {
    const int port = NextPort();
    Capture proxy("127.0.0.2", port), group(kMcastGroup, port);
    auto host = std::make_shared<Host>();
    auto task = MakeTask({MediaItem(AddMedia(Mp3(0.5), "half", 0.5))});
    auto p = newPlayer(kTaskId, port, task, host);
    ASSERT_TRUE(p->setPlayList(task->Playlist));
    p->AddDevice(Device("dev-3", "127.0.0.2", 3));
    p->play();
    ASSERT_TRUE(host->WaitEnd(10s));
    ASSERT_TRUE(proxy.WaitStops(1, 2s));
    const auto taken = proxy.Taken();
    EXPECT_GT(Samples(taken).size(), 3u);
    for (const auto& d : taken) EXPECT_EQ(d.fromPort, kUcastSrcPort);
    EXPECT_EQ(group.Count(), 0u);
}

TEST(Stream, NoDeviceNoDatagram) {
    const int port = NextPort();
    Capture group(kMcastGroup, port);
    auto host = std::make_shared<Host>();
    auto task = MakeTask({MediaItem(AddMedia(Mp3(0.5), "half", 0.5))});
    auto p = newPlayer(kTaskId, port, task, host);
    ASSERT_TRUE(p->setPlayList(task->Playlist));
    p->play();
    ASSERT_TRUE(host->WaitEnd(10s));
    // The player is gone with the last of its threads (a control sender, 200 ms after a
    // "play"); nothing it sent can come after a mark sent then.
    std::weak_ptr<Host> gone = host;
    host.reset();
    p.reset();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return gone.expired(); }, 5s));
    const auto before = group.UpToMark();
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->empty());
}

}  // namespace
}  // namespace nv::task::testing
