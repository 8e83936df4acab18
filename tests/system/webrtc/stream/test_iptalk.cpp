// The intercom device endpoints against a device on loopback TCP.
#include "device_sim.hpp"
#include "process.hpp"
#include "system/webrtc/stream/iptalk.hpp"
#include "system/webrtc/stream/opus_codec.hpp"
#include "system/webrtc/stream/rtp.hpp"
#include "timescale.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <future>
#include <numeric>

namespace nv::system::webrtc::stream {
namespace {

using namespace std::chrono_literals;
using testsupport::DeviceSim;

const RemoteCodec kOpus{"audio/opus", 111, 48000, 2};

std::shared_ptr<sSrcIptalk> connected(DeviceSim& device) {
    auto src = std::dynamic_pointer_cast<sSrcIptalk>(CreateSrcStream(device.Address()));
    EXPECT_NE(src, nullptr);
    const int before = device.Connections();
    if (!src || !src->Connect(device.Address())) return nullptr;
    EXPECT_TRUE(device.WaitConnections(before + 1, 2s));
    return src;
}

std::vector<std::uint8_t> littleEndian(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> bytes;
    for (auto s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

// Waits until thread `tid` sleeps in a read of the device for at most `atMost` bytes
// (the rest of a block, when less than a whole one).
bool waitReading(const std::atomic<pid_t>& tid, std::size_t atMost) {
    return testsupport::WaitUntil(
        [&] {
            const auto call = tid ? testsupport::SleepingIn(tid) : std::nullopt;
            return call && call->nr == SYS_recvfrom && call->args[2] <= atMost;
        },
        10s);
}

// A 20 ms block of one value, `id`. Put on the source after a step, it reaches the device
// after all the step sent there, and is told apart from it.
std::vector<std::int16_t> markBlock(std::int16_t id) { return std::vector<std::int16_t>(960, id); }

// Waits until the device's last block is `block` and returns all it received.
std::vector<std::uint8_t> receivedUpTo(testsupport::DeviceSim& device, std::span<const std::int16_t> block) {
    const auto bytes = littleEndian(block);
    std::vector<std::uint8_t> got;
    testsupport::WaitUntil(
        [&] {
            got = device.Received();
            return got.size() >= bytes.size() &&
                   std::equal(bytes.begin(), bytes.end(), got.end() - static_cast<std::ptrdiff_t>(bytes.size()));
        },
        10s);
    return got;
}

// One RTP packet of a stereo Opus frame of `frameSamples` per channel, every value `level`.
RtpPacket opusPacket(std::size_t frameSamples, std::int16_t level) {
    auto enc = NewOpusEncoder(48000, 2, OPUS_APPLICATION_AUDIO);
    std::vector<std::int16_t> pcm(frameSamples * 2, level);
    std::vector<unsigned char> out(1500);
    const int n = opus_encode(enc->get(), pcm.data(), static_cast<int>(frameSamples), out.data(), 1500);
    std::string wire = {'\x80', '\x6f', 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    wire.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
    return RtpPacket{wire};
}

TEST(Iptalk, OneAddressGivesASourceAndASink) {
    auto src = CreateSrcStream("iptalk://127.0.0.1:9000");
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->AudioPayloadType(), 111);
    EXPECT_EQ(src->VideoPayloadType(), kNoVideo);
    auto sink = CreateSinkStream("iptalk://127.0.0.1:9000");
    ASSERT_NE(sink, nullptr);
    EXPECT_TRUE(sink->Connect("iptalk://127.0.0.1:9000"));
    EXPECT_FALSE(sink->SetVCodec({"video/h264", 102, 90000, 0}));
    EXPECT_FALSE(sink->SetACodec({"audio/pcma", 8, 8000, 1}));
    EXPECT_TRUE(sink->SetACodec(kOpus));
}

TEST(Iptalk, ConnectFailsOnAnAddressThatIsNoReachableHostAndPort) {
    int port = 0;
    {
        DeviceSim gone;
        port = gone.Port();
    }
    const std::string refused = "iptalk://127.0.0.1:" + std::to_string(port);
    for (const std::string& address : {refused, std::string("iptalk://127.0.0.1"), std::string("iptalk://127.0.0.1:x"),
                                      std::string("iptalk://:9000"), std::string("iptalk://127.0.0.1:70000")}) {
        SCOPED_TRACE(address);
        sSrcIptalk src;
        EXPECT_FALSE(src.Connect(address));
        EXPECT_EQ(src.Engine(), nullptr);
        EXPECT_FALSE(src.GetPackage().has_value());
    }
}

TEST(Iptalk, A10msBlockInTwoSegmentsMakesOneOpusSample) {
    DeviceSim device;
    auto src = connected(device);
    ASSERT_TRUE(src);
    ASSERT_TRUE(device.WaitConnections(1, 2s));
    std::vector<std::int16_t> pcm(480);
    std::iota(pcm.begin(), pcm.end(), 0);
    const auto bytes = littleEndian(pcm);
    std::atomic<pid_t> reader{0};
    auto pkg = std::async(std::launch::async, [&] {
        reader = testsupport::ThreadId();
        return src->GetPackage();
    });
    ASSERT_TRUE(device.Send(std::span(bytes).first(500)));
    // The read holds the first segment and waits for the rest.
    ASSERT_TRUE(waitReading(reader, bytes.size() - 500));
    EXPECT_EQ(pkg.wait_for(0ms), std::future_status::timeout);
    ASSERT_TRUE(device.Send(std::span(bytes).subspan(500)));
    const auto sample = pkg.get();
    ASSERT_TRUE(sample.has_value());
    EXPECT_FALSE(sample->IsVideo);
    EXPECT_EQ(sample->Sample.Duration, 480u);
    ASSERT_FALSE(sample->Sample.Data.empty());
    EXPECT_LE(sample->Sample.Data.size(), 500u);
    auto dec = NewOpusDecoder(48000, 2);
    std::vector<std::int16_t> out(1920);
    EXPECT_EQ(opus_decode(dec->get(), sample->Sample.Data.data(), static_cast<opus_int32>(sample->Sample.Data.size()),
                          out.data(), 960, 0),
              480);
    EXPECT_EQ(src->Engine()->FailedCalls(), 0u);

    // The device hangs up: no sample, and a new connection works again.
    device.Drop();
    EXPECT_FALSE(src->GetPackage().has_value());
    src->Close();
    ASSERT_TRUE(src->Connect(device.Address()));
    ASSERT_TRUE(device.WaitConnections(2, 2s));
    ASSERT_TRUE(device.Send(bytes));
    EXPECT_TRUE(src->GetPackage().has_value());
    src->Close();
}

TEST(Iptalk, ASilentDeviceOrACloseEndsTheRead) {
    DeviceSim device;
    auto src = connected(device);
    ASSERT_TRUE(src);
    auto hung = std::async(std::launch::async, [&] { return src->GetPackage(); });
    ASSERT_EQ(hung.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(hung.get().has_value());

    std::atomic<pid_t> reader{0};
    auto blocked = std::async(std::launch::async, [&] {
        reader = testsupport::ThreadId();
        return src->GetPackage();
    });
    ASSERT_TRUE(waitReading(reader, 960));  // the close comes to a read under way
    src->Close();
    // Well before the 2 s silence limit.
    ASSERT_EQ(blocked.wait_for(1500ms), std::future_status::ready);
    EXPECT_FALSE(blocked.get().has_value());
}

TEST(Iptalk, OnlyWhole20msBlocksReachTheDevice) {
    DeviceSim device;
    auto src = connected(device);
    ASSERT_TRUE(src);
    for (std::size_t n : {480u, 1920u, 959u, 0u}) src->PutAFarendPacket(std::vector<std::int16_t>(n, 5));
    std::vector<std::int16_t> block(960);
    std::iota(block.begin(), block.end(), -480);
    src->PutAFarendPacket(block);
    // One link, in order: what the other sizes had sent would have come first.
    ASSERT_TRUE(device.WaitReceived(1920, 5s));
    EXPECT_EQ(device.Received(), littleEndian(block));
    EXPECT_EQ(src->Engine()->FailedCalls(), 0u);

    src->Close();
    EXPECT_EQ(src->Engine(), nullptr);
    src->PutAFarendPacket(block);
    // The device has read the link to its end.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return device.OpenConnections() == 0; }, 10s));
    EXPECT_EQ(device.Received().size(), 1920u);
}

TEST(Iptalk, ADeviceThatStopsReadingLosesWholeBlocksWithoutHoldingTheCaller) {
    DeviceSim device;
    auto src = connected(device);
    ASSERT_TRUE(src);
    device.SetReading(false);
    constexpr int kBlocks = 3000;  // far beyond the socket buffers
    auto feeding = std::async(std::launch::async, [&] {
        for (int k = 0; k < kBlocks; ++k) src->PutAFarendPacket(std::vector<std::int16_t>(960, static_cast<std::int16_t>(k)));
    });
    ASSERT_EQ(feeding.wait_for(20s), std::future_status::ready);
    device.SetReading(true);
    // What the link still held has arrived once a block put after it has: put again
    // while the link is still too full to take it.
    const auto mark = littleEndian(markBlock(kBlocks));
    const auto endsWithMark = [&](const std::vector<std::uint8_t>& bytes) {
        return bytes.size() >= mark.size() && bytes.size() % mark.size() == 0 &&
               std::equal(mark.begin(), mark.end(), bytes.end() - static_cast<std::ptrdiff_t>(mark.size()));
    };
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            src->PutAFarendPacket(markBlock(kBlocks));
            got = device.Received();
            return endsWithMark(got);
        },
        20s));
    while (endsWithMark(got)) got.resize(got.size() - mark.size());
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.size() % 1920, 0u);
    int last = -1;
    for (std::size_t at = 0; at < got.size(); at += 1920) {
        const auto* b = &got[at];
        const int id = static_cast<std::int16_t>(b[0] | (b[1] << 8));
        for (std::size_t i = 0; i < 1920; i += 2)
            ASSERT_EQ(static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)), id) << "block at " << at;
        ASSERT_GT(id, last);
        last = id;
    }
    EXPECT_LT(got.size(), std::size_t{kBlocks} * 1920);
    src->Close();
}

TEST(Iptalk, TheSinkPlays20msBrowserFramesLouderOnItsSource) {
    const struct {
        std::int16_t decoded, played;
    } gains[] = {{20000, 30000}, {30000, 32767}, {-30000, -32768}, {-7, -10}, {0, 0}, {32767, 32767}, {-32768, -32768}};
    for (const auto& g : gains) EXPECT_EQ(Amplify(g.decoded), g.played) << g.decoded;

    DeviceSim device;
    auto src = connected(device);
    ASSERT_TRUE(src);
    auto sink = CreateSinkStream(device.Address());
    sink->PutAPacket(opusPacket(960, 1000));  // no decoder yet
    ASSERT_TRUE(sink->SetACodec(kOpus));
    sink->SetSource(src);
    sink->PutAPacket(opusPacket(480, 1000));  // 10 ms: dropped
    sink->PutAPacket(RtpPacket{"not rtp"});
    // Blocks put on the source after each step come after what the step sent.
    src->PutAFarendPacket(markBlock(1));
    EXPECT_EQ(receivedUpTo(device, markBlock(1)).size(), 1920u);
    for (int i = 0; i < 3; ++i) sink->PutAPacket(opusPacket(960, 1000));
    src->PutAFarendPacket(markBlock(2));
    EXPECT_EQ(receivedUpTo(device, markBlock(2)).size(), 5u * 1920);
    src->Close();
}

TEST(Iptalk, RtpPayloadSkipsCsrcsExtensionAndPadding) {
    const struct {
        std::string wire;
        std::optional<std::string> payload;
    } cases[] = {
        {std::string("\x80\x6f\0\1\0\0\0\0\0\0\0\1abc", 15), "abc"},
        {std::string("\x81\x6f\0\1\0\0\0\0\0\0\0\1CCCCabc", 19), "abc"},
        {std::string("\x90\x6f\0\1\0\0\0\0\0\0\0\1\xbe\xde\0\1XXXXabc", 23), "abc"},
        {std::string("\xa0\x6f\0\1\0\0\0\0\0\0\0\1abc\0\2", 17), "abc"},
        {std::string("\x40\x6f\0\1\0\0\0\0\0\0\0\1abc", 15), std::nullopt},
        {std::string("\x8f\x6f\0\1\0\0\0\0\0\0\0\1abc", 15), std::nullopt},
        {std::string("\x80\x6f\0\1", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = RtpPayload(c.wire);
        ASSERT_EQ(got.has_value(), c.payload.has_value()) << c.wire.size();
        if (got) {
            EXPECT_EQ(std::string(*got), *c.payload);
        }
    }
}

}  // namespace
}  // namespace nv::system::webrtc::stream
