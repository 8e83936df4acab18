// Headless Chromium as the paging console, through a loopback page server that hands
// its offer to "webrtc/request" on the real bus.
#include "../bus_env.hpp"
#include "../peer_process.hpp"
#include "page_server.hpp"
#include "process.hpp"
#include "system/webrtc/client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace nv::system::webrtc::testing {
namespace {

using namespace std::chrono_literals;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// Long enough that the ICE timeout (10 s) would have cut a connection it took for gone.
constexpr int kStaySeconds = 15;

// NV_SOURCE_DIR must be set in the environment: std::string cannot be built from the null that
// getenv returns for a missing variable.
std::string sourceFile(const std::string& name) {
    return std::string(std::getenv("NV_SOURCE_DIR")) + "/tests/system/webrtc/browser/" + name;
}

// Reads "system:AvPackage" while the browser talks.
class Collector {
public:
    // The thread starts in the body, after every member is constructed, so it finds stop_ and
    // packets_ ready.
    explicit Collector(std::string task) : task_(std::move(task)) {
        thread_ = std::thread([this] {
            // The 200 ms limit lets the loop look at stop_ again even when no package arrives,
            // which keeps the join in Stop() short.
            while (!stop_)
                if (auto pkg = Tasks()->NextPackage(task_, 200ms)) packets_.push_back(pkg->Package);
        });
    }
    // Call it once, before the Collector goes: a std::thread destroyed while joinable ends the
    // program. packets_ needs no lock, as it is read only after the join.
    std::vector<std::string> Stop() {
        stop_ = true;
        thread_.join();
        return packets_;
    }

private:
    std::string task_;
    std::atomic<bool> stop_{false};
    std::vector<std::string> packets_;
    std::thread thread_;
};

// The loudest sample of the decoded Opus payloads.
int loudest(const std::vector<std::string>& packets) {
    // Without a decoder the result is -1, which fails the caller's check against 3000.
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    if (!decoder) return -1;
    int peak = 0;
    // 5760 samples are 120 ms at 48 kHz, the longest Opus packet, so one mono packet always fits.
    std::vector<opus_int16> pcm(5760);
    for (const auto& wire : packets) {
        auto rtp = ParseRtp(wire);
        if (!rtp) continue;
        std::string payload;
        // Two hex digits make one byte, "7f" giving 127; an odd digit at the end is left out.
        for (std::size_t i = 0; i + 1 < rtp->payloadHex.size(); i += 2)
            payload.push_back(static_cast<char>(std::stoi(rtp->payloadHex.substr(i, 2), nullptr, 16)));
        const int n = opus_decode(decoder, reinterpret_cast<const unsigned char*>(payload.data()),
                                  static_cast<opus_int32>(payload.size()), pcm.data(), static_cast<int>(pcm.size()), 0);
        // opus_decode returns a negative count for a payload it cannot decode, and the loop then
        // adds nothing to the peak.
        for (int i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(pcm[i])));
    }
    opus_decoder_destroy(decoder);
    return peak;
}

TEST(Chromium, ConnectsOnHostCandidatesStaysUpAndIsHeard) {
    Tasks()->Reset();
    const std::string task = "t-chromium";
    Collector collector(task);
    // The handler runs on the page server's thread and borrows task, which is declared earlier and
    // so outlives the server.
    PageServer pages(testsupport::ReadFile(sourceFile("page.html")),
                     [&](const std::string& offer) { return RequestCaller(task, offer); });
    testsupport::TempDir dir;
    testsupport::Process browser({"/usr/bin/python3", sourceFile("chromium_caller.py"), "--url", pages.Url(),
                                  "--seconds", std::to_string(kStaySeconds), "--out", dir.Path() + "/result.json"},
                                 dir.Path() + "/browser.log");
    browser.Wait();
    // Looked up before CloseCaller below, so a missing or closed client here means the connection
    // fell by itself.
    auto client = GetClient(task);
    const bool stillUp = client && !client->Closed();
    // Stopped ahead of the first ASSERT, which returns from the test on failure and would leave
    // the thread unjoined.
    const auto packets = collector.Stop();

    const auto result = boost::json::parse(testsupport::ReadFile(dir.Path() + "/result.json")).as_object();
    ASSERT_TRUE(result.at("error").is_null())
        << result.at("error") << testsupport::ReadFile(dir.Path() + "/browser.log");
    const std::string offer(result.at("offer").as_string()), answer(result.at("answer").as_string());
    EXPECT_NE(offer.find("127.0.0.1"), std::string::npos) << offer;
    EXPECT_NE(offer.find("typ host"), std::string::npos) << offer;
    EXPECT_EQ(offer.find(".local"), std::string::npos) << offer;
    EXPECT_NE(answer.find(" 127.0.0.1 "), std::string::npos) << answer;
    EXPECT_NE(answer.find("typ host"), std::string::npos) << answer;
    EXPECT_LT(result.at("connectedAfterMs").to_number<double>(), 1000.0);
    EXPECT_TRUE(result.at("left").as_array().empty()) << result.at("left");
    EXPECT_TRUE(stillUp);
    // A single start and no stop: the task was neither restarted nor ended during the stay.
    EXPECT_EQ(Tasks()->CallsFor(task), (std::vector<TaskSrvFake::Call>{{"start", task}}));
    // About 50 packets a second from the browser reach the bus, with its beep in them.
    EXPECT_GT(packets.size(), 40u * kStaySeconds);
    EXPECT_GT(loudest(packets), 3000);

    ASSERT_TRUE(CloseCaller(task));
    ASSERT_TRUE(Tasks()->WaitCalls(task, 2, 5s));
    EXPECT_EQ(Tasks()->CallsFor(task), (std::vector<TaskSrvFake::Call>{{"start", task}, {"stop", task}}));
}

}  // namespace
}  // namespace nv::system::webrtc::testing
