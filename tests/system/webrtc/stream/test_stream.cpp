// Stream addresses and the paging-console sink, on the real bus with a recording task service.
#include "../tasksrv_fake.hpp"
#include "system/webrtc/stream/stream.hpp"
#include "system/webrtc/stream/stream_internal.hpp"

#include <gtest/gtest.h>

namespace nv::system::webrtc::stream {
namespace {

using namespace std::chrono_literals;
using testing::TaskSrvFake;
using Calls = std::vector<TaskSrvFake::Call>;

const RemoteCodec kOpus{"audio/opus", 111, 48000, 2};

class Stream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srvmagn::Init();
        tasks() = TaskSrvFake::Install();
    }
    void SetUp() override { tasks()->Reset(); }
    static std::shared_ptr<TaskSrvFake>& tasks() {
        static std::shared_ptr<TaskSrvFake> fake;
        return fake;
    }
};

TEST_F(Stream, TheSchemeBeforeTheFirstSeparatorNamesTheEndpointExactly) {
    struct Case {
        const char* address;
        std::optional<std::string> callerTask;  // none: no sink
        bool source = false;
    };
    const Case cases[] = {
        {"caller://t1", "t1"},
        {"caller://", ""},
        {"caller://a://b", "a://b"},
        {"Caller://t1", std::nullopt},
        {"caller:/t1", std::nullopt},
        {"callert1", std::nullopt},
        {"://t1", std::nullopt},
        {"", std::nullopt},
        {"rtsp://cam/1", std::nullopt, true},
        {"rtmp://cam/live/1", std::nullopt, true},
        {"RTSP://cam/1", std::nullopt},
        {"rtsp:/cam/1", std::nullopt},
        {"Iptalk://127.0.0.1:8000", std::nullopt},
        {"iptalk:/127.0.0.1:8000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        tasks()->Reset();
        EXPECT_EQ(CreateSrcStream(c.address) != nullptr, c.source);
        auto sink = CreateSinkStream(c.address);
        ASSERT_EQ(sink != nullptr, c.callerTask.has_value());
        if (!sink) continue;
        EXPECT_TRUE(sink->Connect(c.address));
        EXPECT_TRUE(sink->SetACodec(kOpus));
        EXPECT_EQ(tasks()->Calls(), (Calls{{"start", *c.callerTask}}));
    }
}

TEST_F(Stream, ASourceSchemeIsFoundOnlyUnderItsExactName) {
    struct Nothing : ISource {
        std::uint8_t AudioPayloadType() override { return kNoAudio; }
        void Close() override {}
        bool Connect(const std::string&) override { return true; }
        std::optional<Package> GetPackage() override { return std::nullopt; }
        void PutAFarendPacket(std::span<const std::int16_t>) override {}
        std::uint8_t VideoPayloadType() override { return kNoVideo; }
    };
    std::string rest;
    RegisterSrcMaker("scheme-test", [&](const Address& a) {
        rest = std::string(a.rest);
        return std::make_shared<Nothing>();
    });
    EXPECT_NE(CreateSrcStream("scheme-test://cam/1"), nullptr);
    EXPECT_EQ(rest, "cam/1");
    EXPECT_EQ(CreateSrcStream("Scheme-test://cam/1"), nullptr);
    EXPECT_EQ(CreateSrcStream("scheme-test:/cam/1"), nullptr);
    EXPECT_EQ(CreateSinkStream("scheme-test://cam/1"), nullptr);
}

TEST_F(Stream, TheCallerSinkTakesOpusAt48kHzUnderAnyPayloadNumber) {
    struct Case {
        RemoteCodec codec;
        bool accepted;
    };
    const Case cases[] = {
        {kOpus, true},
        {{"audio/opus", 109, 48000, 2}, true},
        {{"audio/opus", 111, 16000, 1}, false},
        {{"audio/pcmu", 0, 8000, 1}, false},
        {{"audio/pcma", 8, 8000, 1}, false},
        {{"audio/g722", 111, 48000, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec.MimeType + "/" + std::to_string(c.codec.PayloadType));
        tasks()->Reset();
        auto sink = CreateSinkStream("caller://t");
        ASSERT_TRUE(sink->Connect("caller://t"));
        EXPECT_TRUE(tasks()->Calls().empty());
        EXPECT_EQ(sink->SetACodec(c.codec), c.accepted);
        EXPECT_EQ(tasks()->Calls(), c.accepted ? (Calls{{"start", "t"}}) : Calls());
    }
    auto sink = CreateSinkStream("caller://t");
    for (const auto& video : {RemoteCodec{"video/h264", 102, 90000, 0}, RemoteCodec{"video/vp8", 96, 90000, 0}})
        EXPECT_FALSE(sink->SetVCodec(video));
}

TEST_F(Stream, TheCallerTaskStartsOnceAndStopsOnceAtClose) {
    auto sink = CreateSinkStream("caller://t");
    ASSERT_TRUE(sink->SetACodec(kOpus));
    ASSERT_TRUE(sink->SetACodec({"audio/opus", 109, 48000, 2}));
    sink->Close();
    sink->Close();
    EXPECT_EQ(tasks()->Calls(), (Calls{{"start", "t"}, {"stop", "t"}}));
}

TEST_F(Stream, AFailedStartRefusesTheCodecAndNothingIsStopped) {
    tasks()->FailAction("start");
    auto sink = CreateSinkStream("caller://t");
    EXPECT_FALSE(sink->SetACodec(kOpus));
    sink->Close();
    EXPECT_EQ(tasks()->Calls(), (Calls{{"start", "t"}}));
}

TEST_F(Stream, EveryAudioPacketIsOneAvPackageInOrder) {
    auto sink = CreateSinkStream("caller://t");
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        std::string wire("\x80\x6f", 2);
        wire += std::string(10, static_cast<char>(i)) + "payload " + std::to_string(i);
        sent.push_back(wire);
        sink->PutAPacket({wire});
        sink->PutVPacket({"video " + std::to_string(i)});
        auto pkg = tasks()->NextPackage("t", 1s);
        ASSERT_TRUE(pkg);
        EXPECT_EQ(pkg->TaskID, "t");
        EXPECT_EQ(pkg->Package, wire);
    }
    EXPECT_FALSE(tasks()->NextPackage("t", 100ms));
}

}  // namespace
}  // namespace nv::system::webrtc::stream
