// A two-way intercom call through the WebRTC service: a webrtcbin browser stand-in, the
// test caller rtccall and an intercom device on loopback TCP.
#include "device_sim.hpp"
#include "process.hpp"
#include "rtccall.hpp"
#include "speech.hpp"
#include "webrtc_peer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <signal.h>
#include <sys/wait.h>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The device is both ends of the call: the browser hears it and it plays the browser.
json::object deviceStreams(const std::string& address) {
    return {{"AudioLocal", address}, {"AudioRemote", address}};
}

std::vector<std::int16_t> decodeLeft(const std::vector<RtpFields>& packets) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    std::vector<std::int16_t> left, pcm(5760 * 2);
    for (const auto& p : packets) {
        std::vector<unsigned char> payload;
        for (std::size_t i = 0; i + 1 < p.payloadHex.size(); i += 2)
            payload.push_back(static_cast<unsigned char>(std::stoi(p.payloadHex.substr(i, 2), nullptr, 16)));
        const int n = opus_decode(dec, payload.data(), static_cast<opus_int32>(payload.size()), pcm.data(), 5760, 0);
        for (int i = 0; i < n; ++i) left.push_back(pcm[2 * static_cast<std::size_t>(i)]);
    }
    opus_decoder_destroy(dec);
    return left;
}

std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

class Intercom : public ::testing::Test {
protected:
    TempDir root;
    DeviceSim device;
    RtcCall rtc{root.Path()};
};

TEST_F(Intercom, ATwoWayCallCarriesBothVoicesWithoutTheEcho) {
    device.Speak({std::vector<std::int16_t>(48000, 0)});  // at first only the echo
    PeerProcess peer({.volume = 0.2});
    const std::string offer = peer.Offer();
    ASSERT_FALSE(offer.empty()) << peer.Log();
    const std::string answer = rtc.Call("request", deviceStreams(device.Address()), offer);
    ASSERT_EQ(answer.rfind("error: ", 0), std::string::npos) << answer;
    peer.Answer(answer);
    ASSERT_TRUE(device.WaitReceived(1920, 10s)) << peer.Log();

    // Echo alone for some 6 s, then the device's own voice.
    const auto received = [&] { return peer.Received().size(); };
    ASSERT_TRUE(WaitUntil([&] { return received() >= 50; }, 10s)) << "the browser hears the device";
    // Both ends send in real time: over 200 of the browser's 20 ms packets the device gets
    // 1920 bytes (20 ms of 48 kHz 16-bit mono) for each, and the browser two 10 ms packets
    // of the device's. Counted against each other, not against the clock.
    const std::size_t sentFrom = peer.Sent().size(), bytesFrom = device.Received().size(), packetsFrom = received();
    ASSERT_TRUE(WaitUntil([&] { return peer.Sent().size() >= sentFrom + 200; }, 20s));
    const double packets = static_cast<double>(peer.Sent().size() - sentFrom);
    const double toDevice = static_cast<double>(device.Received().size() - bytesFrom) / 1920;
    const double toBrowser = static_cast<double>(received() - packetsFrom);
    EXPECT_NEAR(toDevice / packets, 1.0, 0.1) << toDevice << " blocks to the device for " << packets << " packets";
    EXPECT_NEAR(toBrowser / (2 * packets), 1.0, 0.1) << toBrowser << " packets to the browser for " << packets;
    ASSERT_TRUE(WaitUntil([&] { return received() >= 400; }, 20s));
    // The browser falls silent and the device speaks.
    const std::size_t echoOnly = received();
    const auto voice = Speech("please come to the front office now", "slt", 3.0);
    peer.Signal(SIGUSR1);
    device.Speak({voice});
    ASSERT_TRUE(WaitUntil([&] { return received() >= echoOnly + 300; }, 20s)) << "3 s of the voice";
    const auto cleaned = decodeLeft(peer.Received());
    const auto played = samplesOf(device.Received());
    auto sent = decodeLeft(peer.Sent());
    sent.resize(std::min(sent.size(), echoOnly * 480));
    EXPECT_EQ(rtc.Call("close", deviceStreams(device.Address()), ""), "");

    // The device plays the browser's left channel 1.5 times louder, in whole 20 ms blocks.
    EXPECT_EQ(device.Received().size() % 1920, 0u);
    const std::span<const std::int16_t> toneplayed(played.data(), std::min(played.size(), sent.size()));
    EXPECT_NEAR(LevelDb(toneplayed), LevelDb(sent) + 20 * std::log10(1.5), 1.0);
    // Its echo (at half the played level) is 20 dB down after 3 s.
    ASSERT_GT(echoOnly, 300u);
    const std::span<const std::int16_t> out(cleaned);
    const double echoIn = LevelDb(toneplayed) + 20 * std::log10(0.5);
    const double echoLeft = LevelDb(out.subspan((echoOnly - 100) * 480, 100 * 480));
    EXPECT_LE(echoLeft, echoIn - 20) << "echo " << echoIn << " dB, left " << echoLeft << " dB";
    // The device's voice comes through.
    ASSERT_GT(cleaned.size(), echoOnly * 480 + 2 * 48000);
    const std::size_t voiceFrom = echoOnly * 480 + 48000 / 4, voiceLength = cleaned.size() - voiceFrom;
    const double spoken = LevelDb(std::span(voice).first(std::min(voice.size(), voiceLength)));
    const double heard = LevelDb(out.subspan(voiceFrom));
    EXPECT_NEAR(heard, spoken, 10) << "voice " << spoken << " dB, heard " << heard << " dB";
}

TEST_F(Intercom, ADeviceThatClosesOrHangsIsCalledAgain) {
    device.Speak({Speech("hello", "kal", 1.0)});
    PeerProcess peer({.volume = 0.2});
    const std::string offer = peer.Offer();
    ASSERT_FALSE(offer.empty()) << peer.Log();
    const std::string answer = rtc.Call("request", deviceStreams(device.Address()), offer);
    ASSERT_EQ(answer.rfind("error: ", 0), std::string::npos) << answer;
    peer.Answer(answer);
    ASSERT_TRUE(device.WaitReceived(1920, 10s)) << peer.Log();

    device.Drop();
    ASSERT_TRUE(device.WaitConnections(2, 5s));
    device.SetMute(true);
    ASSERT_TRUE(device.WaitConnections(3, 8s));
    device.SetMute(false);
    const std::size_t before = peer.Received().size();
    EXPECT_TRUE(WaitUntil([&] { return peer.Received().size() > before + 50; }, 5s));
    EXPECT_EQ(rtc.Call("close", deviceStreams(device.Address()), ""), "");
    EXPECT_TRUE(WaitUntil([&] { return device.OpenConnections() == 0; }, 10s));
}

TEST_F(Intercom, FiftyCallsLeaveNothingBehind) {
    PeerProcess peer({});
    const std::string offer = peer.Offer();
    ASSERT_FALSE(offer.empty()) << peer.Log();
    const auto cycle = [&] {
        const std::string answer = rtc.Call("request", deviceStreams(device.Address()), offer);
        ASSERT_EQ(answer.rfind("error: ", 0), std::string::npos) << answer;
        EXPECT_EQ(rtc.Call("close", deviceStreams(device.Address()), ""), "");
    };
    cycle();
    ASSERT_TRUE(WaitUntil([&] { return device.Connections() >= 1 && device.OpenConnections() == 0; }, 15s));
    const std::size_t threads = rtc.Threads(), fds = rtc.Descriptors();
    for (int i = 0; i < 50; ++i) cycle();
    EXPECT_TRUE(WaitUntil([&] { return device.OpenConnections() == 0; }, 20s)) << device.OpenConnections();
    EXPECT_TRUE(WaitUntil([&] { return rtc.Threads() <= threads && rtc.Descriptors() <= fds; }, 20s))
        << rtc.Threads() << " threads (" << threads << " before), " << rtc.Descriptors() << " descriptors (" << fds
        << " before)";
    EXPECT_EQ(WEXITSTATUS(rtc.Finish()), 0);
}

}  // namespace
}  // namespace nv::testsupport
