// Clients with local tracks: sources joined once the DTLS peer is the offer's, and the
// commands sources send.
#include "bus_env.hpp"
#include "certificate.hpp"
#include "fakes.hpp"
#include "offers.hpp"
#include "process.hpp"
#include "system/webrtc/client.hpp"
#include "system/webrtc/service.hpp"
#include "system/webrtc/source.hpp"
#include "system/webrtc/stream/stream_internal.hpp"

#include <gtest/gtest.h>

#include <map>

namespace nv::system::webrtc::testing {
namespace {

using namespace std::chrono_literals;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// "fake://<name>" addresses: the endpoints are made on demand with the payload types the
// test set for the name, and kept so the test can drive them.
class FakeSources {
public:
    // The maker captures this, so the object has to outlive its registration; sources() sees to
    // that with a function static, which also registers the maker just once.
    FakeSources() {
        stream::RegisterSrcMaker("fake", [this](const stream::Address& a) -> std::shared_ptr<stream::ISource> {
            std::scoped_lock lk(mu_);
            auto types = types_.find(std::string(a.rest));
            if (types == types_.end()) return nullptr;
            auto src = std::make_shared<FakeSource>(types->second.first, types->second.second);
            // A second endpoint for a name replaces the first here, so Made gives the newest one.
            made_[std::string(a.rest)] = src;
            return src;
        });
    }
    void Define(const std::string& name, std::uint8_t audio, std::uint8_t video) {
        std::scoped_lock lk(mu_);
        types_[name] = {audio, video};
    }
    // Null until a request has made the endpoint; Define alone is not enough.
    std::shared_ptr<FakeSource> Made(const std::string& name) {
        std::scoped_lock lk(mu_);
        auto it = made_.find(name);
        return it == made_.end() ? nullptr : it->second;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::pair<std::uint8_t, std::uint8_t>> types_;
    std::map<std::string, std::shared_ptr<FakeSource>> made_;
};

FakeSources& sources() {
    static FakeSources s;
    return s;
}

// For effects of the reader threads, which come some time after the call that caused them.
bool eventually(const std::function<bool()>& done) { return testsupport::WaitUntil(done, 3s); }

class LocalTracks : public ::testing::Test {
protected:
    // A source has one medium where the other is kNoVideo or kNoAudio. Running this again before
    // each test only overwrites the same pairs.
    void SetUp() override {
        sources().Define("mic", 111, stream::kNoVideo);
        sources().Define("cam", stream::kNoAudio, 102);
        sources().Define("alaw", 8, stream::kNoVideo);
    }
    Result<std::string> request(const std::string& key, const std::string& audioLocal, const std::string& videoLocal,
                                const OfferParts& offer = {}) {
        srvmagn::RTCStream s = CallerStreams(key);
        s.AudioLocal = audioLocal;
        s.VideoLocal = videoLocal;
        return svc->Request(s, Offer(offer));
    }
    std::shared_ptr<Service> svc = std::make_shared<Service>();
};

TEST_F(LocalTracks, WhatCannotBeSentFailsTheRequest) {
    struct Case {
        const char* audio;
        const char* video;
    };
    // In order: a scheme with no maker registered here, an audio source given as the video
    // address, payload type 8, and a name never defined.
    for (const Case& c : {Case{"nothing://x", ""}, Case{"", "fake://mic"}, Case{"fake://alaw", ""},
                          Case{"fake://undefined", ""}}) {
        auto r = request("k", c.audio, c.video);
        ASSERT_FALSE(r) << c.audio << c.video;
        EXPECT_EQ(r.error().msg, kErrCreateClient);
    }
    EXPECT_EQ(svc->ClientCount(), 0u);
}

TEST_F(LocalTracks, ASourceWithoutAudioLeavesTheAudioTrackOut) {
    auto r = request("k", "fake://cam", "");
    ASSERT_TRUE(r) << r.error().msg;
    const auto sdp = common::utils::Base64Decode(*r).value_or("");
    // With no local audio to send, the answer can only offer to receive on the audio line.
    EXPECT_NE(sdp.find("a=recvonly"), std::string::npos) << sdp;
    svc->Close(CallerStreams("k"), "");
}

TEST_F(LocalTracks, TheClientJoinsItsSourceOnceItsDtlsPeerIsTheOffersAndEndsWithIt) {
    const Certificate browser;
    auto r = request("k", "fake://mic", "fake://cam", {.video = true, .fingerprint = FingerprintLine(browser)});
    ASSERT_TRUE(r) << r.error().msg;
    const auto sdp = common::utils::Base64Decode(*r).value_or("");
    EXPECT_NE(sdp.find("a=sendrecv"), std::string::npos) << sdp;
    auto client = svc->GetClient("k");
    auto mic = sources().Made("mic");
    ASSERT_TRUE(mic);
    auto source = svc->getExistSource("fake://mic");
    ASSERT_TRUE(source);

    // No browser connects here, so the test hands over the peer certificate itself. It is the one
    // whose fingerprint went into the offer, which is what lets the client join its sources.
    client->checkDtlsPeer(browser.pem);
    mic->Feed(false, 1);
    // Reconnecting leaves the client as it is.
    mic->Break();
    mic->Feed(false, 2);
    // The reader's first connect counts as 1, so 2 means exactly one reconnect after the break.
    EXPECT_TRUE(eventually([&] { return mic->connects == 2; }));
    EXPECT_FALSE(client->Closed());
    // An end closes it once, though both of its sources may end.
    mic->connectOk = false;
    // Reconnecting is switched off before the break; the other way round the reader could be
    // connected again before the flag is seen.
    mic->Break();
    EXPECT_TRUE(eventually([&] { return client->Closed(); }));
    // The table lets go of the client just after it closes.
    EXPECT_TRUE(eventually([&] { return svc->GetClient("k") == nullptr && svc->ClientCount() == 0u; }));
    EXPECT_TRUE(eventually([&] { return svc->getExistSource("fake://mic") == nullptr; }));
    auto cam = sources().Made("cam");
    // Nothing is fed to cam in this test, so a break that cannot be mended is what ends its
    // reader.
    cam->connectOk = false;
    cam->Break();
    EXPECT_TRUE(eventually([&] { return svc->getExistSource("fake://cam") == nullptr; }));
}

}  // namespace
}  // namespace nv::system::webrtc::testing
