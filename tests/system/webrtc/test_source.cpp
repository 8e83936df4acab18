// The reader of a shared source: fan-out, the start timeout, reconnection and the end.
#include "fakes.hpp"
#include "process.hpp"
#include "system/webrtc/source.hpp"

#include <gtest/gtest.h>

#include <future>

namespace nv::system::webrtc::testing {
namespace {

using namespace std::chrono_literals;

// Runs a Source's reader on a thread of its own against a fake endpoint and watches what the
// clients receive. The reader connects, passes each sample to the clients of its medium, and tries
// to reconnect when the stream breaks; when that fails it closes the endpoint and tells the
// clients. Clients are mostly added before Start, so that they miss neither the first command nor
// the first sample.
constexpr SourceTiming kQuick{std::chrono::seconds(0), std::chrono::milliseconds(20)};

struct Running {
    std::shared_ptr<FakeSource> endpoint = std::make_shared<FakeSource>(111, 102);
    std::shared_ptr<Source> source = std::make_shared<Source>("test://cam", endpoint, kQuick);
    std::future<void> reader;

    // The lambda holds its own shared_ptr, so the source lives until Run returns.
    void Start() {
        reader = std::async(std::launch::async, [s = source] { s->Run(); });
    }
    // Valid only after Start, since waiting on an empty future is not allowed. With 0ms it asks
    // whether the reader has ended by now.
    bool Ended(std::chrono::milliseconds within = 3s) {
        return reader.wait_for(within) == std::future_status::ready;
    }
    // A closed feed is a broken stream that cannot be reconnected.
    ~Running() {
        // Set before the feed is closed, or the reader might reconnect and the wait below would
        // last.
        endpoint->connectOk = false;
        endpoint->packages.Close();
        if (reader.valid()) reader.wait();
    }
};

bool eventually(const std::function<bool()>& done) { return testsupport::WaitUntil(done, 3s); }

TEST(Source, EachSampleReachesEveryClientOfItsMediumDespiteAFailingOne) {
    Running r;
    FakeClient audio1, audio2, video, broken(true);
    r.source->AddAudioClient(broken.channel, "broken");
    r.source->AddAudioClient(audio1.channel, "a1");
    r.source->AddAudioClient(audio2.channel, "a2");
    r.source->AddVideoClient(video.channel, "v");
    r.Start();
    // The flag picks the medium, false for audio and true for video: 1 and 3 go to the audio
    // clients, 2 to the video client.
    r.endpoint->Feed(false, 1);
    r.endpoint->Feed(true, 2);
    r.endpoint->Feed(false, 3);
    ASSERT_TRUE(eventually([&] { return audio2.Samples().size() == 2 && video.Samples().size() == 1; }));
    EXPECT_EQ(audio1.Samples(), (std::vector<std::uint8_t>{1, 3}));
    EXPECT_EQ(audio2.Samples(), (std::vector<std::uint8_t>{1, 3}));
    EXPECT_EQ(video.Samples(), (std::vector<std::uint8_t>{2}));
    // The command is sent for the first connect too, so one of them does not mean that the stream
    // was lost.
    EXPECT_EQ(audio1.Commands(), (std::vector<CtrlStreamCmd>{CmdSourceReconnecting}));
}

TEST(Source, ASourceNoClientJoinsEndsAfterTheStartTimeout) {
    Running r;
    r.Start();
    // "More than 0 whole seconds": a second or so after the connect, which came before
    // the first sample was taken.
    r.endpoint->Feed(false, 1);
    // An empty queue shows that the reader has taken the first sample, so it has connected and the
    // wait below counts from after that.
    ASSERT_TRUE(eventually([&] { return r.endpoint->packages.Len() == 0; }));
    // Whole seconds are compared: 0.9 s counts as 0, which is not more than 0, while 1.1 s counts
    // as 1.
    std::this_thread::sleep_for(1100ms);
    r.endpoint->Feed(false, 2);
    ASSERT_TRUE(r.Ended());
    EXPECT_EQ(r.endpoint->closes, 1);
}

TEST(Source, ABrokenStreamIsRetriedTwiceThenEveryClientIsToldItEnded) {
    Running r;
    FakeClient audio, video;
    r.source->AddAudioClient(audio.channel, "a");
    r.source->AddVideoClient(video.channel, "v");
    r.Start();
    // Waits for the first connect to be under way, so that the break comes to a source already
    // running.
    ASSERT_TRUE(eventually([&] { return audio.Commands().size() == 1; }));
    r.endpoint->connectOk = false;
    r.endpoint->Break();
    ASSERT_TRUE(r.Ended());
    // One connect at the start and two failed tries after the break.
    EXPECT_EQ(r.endpoint->connects, 3);
    EXPECT_EQ(r.endpoint->closes, 1);
    // The two tries share one command: the first entry is from the start, the second from the
    // break.
    const std::vector<CtrlStreamCmd> expected{CmdSourceReconnecting, CmdSourceReconnecting, CmdSourceEnded};
    // The clients hear of the end on their own channels, just after it.
    EXPECT_TRUE(eventually([&] { return audio.Commands() == expected && video.Commands() == expected; }))
        << ::testing::PrintToString(audio.Commands()) << " " << ::testing::PrintToString(video.Commands());
}

TEST(Source, AReconnectedStreamServesOn) {
    Running r;
    FakeClient audio;
    r.source->AddAudioClient(audio.channel, "a");
    r.Start();
    // The feed stays open after a break, so 7 and 8 reach the client once the reader has connected
    // again.
    r.endpoint->Break();
    r.endpoint->Feed(false, 7);
    r.endpoint->Feed(false, 8);
    ASSERT_TRUE(eventually([&] { return audio.Samples().size() == 2; }));
    EXPECT_FALSE(r.Ended(0ms));
    EXPECT_EQ(r.endpoint->connects, 2);
}

TEST(Source, TheLastClientLeavingEndsItAfterTheNextSampleUnlessOneJoins) {
    Running r;
    FakeClient first, second;
    r.source->AddAudioClient(first.channel, "1");
    r.Start();
    r.source->DelAudioClient("1");
    // Joined before any sample is fed, so the reader finds a client again and goes on.
    r.source->AddAudioClient(second.channel, "2");
    r.endpoint->Feed(false, 1);
    r.endpoint->Feed(false, 3);  // the reader has gone on past the first
    ASSERT_TRUE(eventually([&] { return second.Samples().size() == 2; }));
    EXPECT_FALSE(r.Ended(0ms));
    r.source->DelAudioClient("2");
    // Goes to nobody: it only wakes the reader, which then sees that no client is left. The count
    // of 2 below confirms it.
    r.endpoint->Feed(false, 2);
    ASSERT_TRUE(r.Ended());
    EXPECT_EQ(second.Samples().size(), 2u);
}

TEST(Source, ACommandToAClosedClientIsDropped) {
    Running r;
    auto gone = std::make_shared<ClientChannel>(
        ClientChannel{nullptr, std::make_shared<common::utils::Chan<CtrlStreamCmd>>(0)});
    // A send on this channel must fail at once; if it blocked, the reader would never end.
    gone->ctrlStream->Close();
    r.source->AddAudioClient(gone, "gone");
    // No connect succeeds, so only commands are sent and the null sample channel is never needed.
    r.endpoint->connectOk = false;
    r.Start();
    EXPECT_TRUE(r.Ended());
}

}  // namespace
}  // namespace nv::system::webrtc::testing
