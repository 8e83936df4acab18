// A sink shared by clients: who feeds it, and when it closes its endpoint.
#include "fakes.hpp"
#include "system/webrtc/sink.hpp"

#include <gtest/gtest.h>

namespace nv::system::webrtc::testing {
namespace {

// Drives a Sink against a fake endpoint, with plain names in place of clients. Setting a source
// offers its codec to the endpoint and, if accepted, makes that name the current source of its
// medium; data under another name is turned away. The endpoint is closed and the removal callback
// run once, however many ways to close follow one another.
const stream::RemoteCodec kOpus{"audio/opus", 111, 48000, 2};
const stream::RemoteCodec kPcmu{"audio/pcmu", 0, 8000, 1};
const stream::RemoteCodec kH264{"video/h264", 102, 90000, 0};

// The callback captures this, so a Made must stay where it was built. The endpoint comes before
// the sink because the sink's initializer uses it.
struct Made {
    std::shared_ptr<FakeSink> endpoint = std::make_shared<FakeSink>();
    int removed = 0;
    std::shared_ptr<Sink> sink = std::make_shared<Sink>("test://sink", endpoint, [this](const Sink&) { ++removed; });
};

TEST(Sink, ARefusedCodecClosesItOnlyWithoutASourceOfTheOtherMedium) {
    Made alone;
    EXPECT_FALSE(alone.sink->SetAudioSrc(kPcmu, "c1"));
    EXPECT_EQ(alone.endpoint->closes, 1);
    EXPECT_EQ(alone.removed, 1);

    Made withVideo;
    ASSERT_TRUE(withVideo.sink->SetVideoSrc(kH264, "c1"));
    EXPECT_FALSE(withVideo.sink->SetAudioSrc(kPcmu, "c1"));
    EXPECT_EQ(withVideo.endpoint->closes, 0);
}

TEST(Sink, OnlyTheCurrentSourceIsDeliveredAndALaterOneTakesOver) {
    Made m;
    ASSERT_TRUE(m.sink->SetAudioSrc(kOpus, "first"));
    EXPECT_TRUE(m.sink->RcvAudio({"a"}, "first"));
    EXPECT_FALSE(m.sink->RcvVideo({"v"}, "first"));
    ASSERT_TRUE(m.sink->SetAudioSrc(kOpus, "second"));
    EXPECT_FALSE(m.sink->RcvAudio({"b"}, "first"));
    EXPECT_TRUE(m.sink->RcvAudio({"c"}, "second"));
    EXPECT_EQ(m.endpoint->audio, (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(m.endpoint->video.empty());
}

TEST(Sink, RemovingASourceClosesItOnceNoneIsLeft) {
    Made m;
    ASSERT_TRUE(m.sink->SetAudioSrc(kOpus, "c1"));
    ASSERT_TRUE(m.sink->SetVideoSrc(kH264, "c2"));
    // A name that is not the current source is ignored, so a client that was replaced cannot end
    // its successor's feed.
    m.sink->RemoveAudioSrc("someone else");
    m.sink->RemoveAudioSrc("c1");
    EXPECT_EQ(m.endpoint->closes, 0);
    EXPECT_FALSE(m.sink->RcvAudio({"a"}, "c1"));
    m.sink->RemoveVideoSrc("c2");
    // This and the Close after it meet a closed sink and must leave both counts at 1.
    m.sink->RemoveVideoSrc("c2");
    m.sink->Close();
    EXPECT_EQ(m.endpoint->closes, 1);
    EXPECT_EQ(m.removed, 1);
    EXPECT_TRUE(m.sink->Closed());
}

TEST(Sink, AClosedSinkTakesNoSourceAndDeliversNothing) {
    Made m;
    ASSERT_TRUE(m.sink->SetAudioSrc(kOpus, "c1"));
    m.sink->Close();
    const int offers = m.endpoint->offers;
    EXPECT_FALSE(m.sink->SetAudioSrc(kOpus, "c2"));
    // The closed state is checked first, so the endpoint is not even asked about the codec.
    EXPECT_EQ(m.endpoint->offers, offers);
    EXPECT_FALSE(m.sink->RcvAudio({"a"}, "c1"));
    EXPECT_TRUE(m.endpoint->audio.empty());
    EXPECT_EQ(m.endpoint->closes, 1);
}

}  // namespace
}  // namespace nv::system::webrtc::testing
