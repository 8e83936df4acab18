// The WebRTC service's bus entry, its request keys and its client table, with offers no
// browser answers (the clients stay unconnected).
#include "bus_env.hpp"
#include "log_capture.hpp"
#include "offers.hpp"
#include "system/webrtc/client.hpp"
#include "system/webrtc/service.hpp"
#include "system/webrtc/sink.hpp"
#include "system/webrtc/webrtc_internal.hpp"

#include <gtest/gtest.h>

namespace nv::system::webrtc::testing {
namespace {

using namespace std::chrono_literals;

// Takes clients from request to close and watches the two views the service has of them: GetClient
// by request key, and ClientCount over all that are still open. A request decodes the offer, makes
// a client and files it under the key from AudioRemote; Close, or the client's own teardown, takes
// it out again. With no browser at the other end, the tests hand ICE states and tracks to the
// client themselves. Each fixture test has its own service, but the task fake is shared.
const bool kLogCapturable = LogCapture::Prepare(logger());

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

class WebrtcService : public ::testing::Test {
protected:
    // Calls and packages left by an earlier test would otherwise show up in this one.
    void SetUp() override { Tasks()->Reset(); }
    void TearDown() override {
        // Closing a key that has no client succeeds, so keys whose request failed, or which the
        // test has closed already, do no harm here.
        for (const auto& key : opened_) svc->Close(CallerStreams(key), "");
    }
    Result<std::string> request(const std::string& key, const std::string& offer = Offer()) {
        // Noted before the request is made, so TearDown covers it whatever the outcome.
        opened_.push_back(key);
        return svc->Request(CallerStreams(key), offer);
    }

    std::shared_ptr<Service> svc = std::make_shared<Service>();

private:
    std::vector<std::string> opened_;
};

TEST(RequestKey, IsTheSecondPieceBetweenDoubleSlashes) {
    struct Case {
        const char* audioRemote;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"caller://5f1a", "5f1a"}, {"caller://a//b", "a"}, {"//x", "x"},     {"caller:/x/y", std::nullopt},
        {"caller://", std::nullopt}, {"caller:", std::nullopt}, {"", std::nullopt}, {"caller:////x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RequestKey(c.audioRemote), c.key) << c.audioRemote;
}

TEST_F(WebrtcService, TheBusEntryChecksActionAndArguments) {
    const srvmagn::RTCStream streams = CallerStreams("t");
    const std::string text = Offer();
    struct Case {
        const char* action;
        srvmagn::Args args;
        const char* error;
    };
    // The action is checked before the arguments: an empty action with no arguments is an action
    // error. Types must match exactly, so the pointer to a stream in the last case is refused
    // where the stream itself would pass.
    const Case cases[] = {
        {"open", {std::any(streams), std::any(text)}, kErrAction},
        {"", {}, kErrAction},
        {"request", {std::any(streams)}, kErrArgs},
        {"request", {std::any(streams), std::any(text), std::any(text)}, kErrArgs},
        {"request", {std::any(text), std::any(text)}, kErrArgs},
        {"request", {std::any(streams), std::any(42)}, kErrArgs},
        {"close", {}, kErrArgs},
        {"close", {std::any(&streams), std::any(text)}, kErrArgs},
    };
    for (const auto& c : cases) {
        auto r = svc->MicroSrvApi(c.action, c.args);
        ASSERT_FALSE(r) << c.action;
        EXPECT_EQ(r.error().msg, c.error) << c.action << " " << c.args.size();
    }
    // Over the bus the action carries the "webrtc/" prefix, and the service's error text has to
    // come back unchanged.
    auto viaBus = srvmagn::CallServiceApi(srvmagn::SystemSrv, "webrtc/open", streams, text);
    ASSERT_FALSE(viaBus);
    EXPECT_EQ(viaBus.error().msg, kErrAction);
    EXPECT_EQ(svc->ClientCount(), 0u);
}

TEST_F(WebrtcService, AnAddressWithoutAKeyIsNoUrl) {
    for (const char* remote : {"caller://", "caller:", "", "caller:////t"}) {
        srvmagn::RTCStream s;
        s.AudioRemote = remote;
        for (const char* action : {"request", "close"}) {
            // Action and arguments are good here, so the address alone decides. A close with no
            // key is an error, whereas a close for an unknown key succeeds.
            auto r = svc->MicroSrvApi(action, {std::any(s), std::any(Offer())});
            ASSERT_FALSE(r) << action << " " << remote;
            EXPECT_EQ(r.error().msg, kErrBadUrl);
        }
    }
    EXPECT_EQ(svc->ClientCount(), 0u);
}

TEST_F(WebrtcService, AnOfferThatMakesNoClientLeavesNothingBehind) {
    // Each fails at another point: the Base64, the SDP, the absent fingerprint, and a digest of 2
    // bytes instead of 32. The caller gets the same error for all of them.
    const std::string cases[] = {
        "not base64!",
        common::utils::Base64Encode("hello"),
        Offer({.fingerprint = ""}),
        Offer({.audioPayloads = "111 0", .video = false, .fingerprint = "a=fingerprint:sha-256 00:11\r\n"}),
    };
    for (const auto& offer : cases) {
        auto r = request("bad", offer);
        ASSERT_FALSE(r) << offer;
        EXPECT_EQ(r.error().msg, kErrCreateClient);
    }
    EXPECT_EQ(svc->ClientCount(), 0u);
    EXPECT_EQ(svc->GetClient("bad"), nullptr);
}

TEST_F(WebrtcService, ARequestIsAnsweredWithHostCandidatesAndFiledUnderItsKey) {
    auto answer = request("t1");
    ASSERT_TRUE(answer) << answer.error().msg;
    const auto sdp = common::utils::Base64Decode(*answer);
    ASSERT_TRUE(sdp);
    EXPECT_TRUE(sdp->starts_with("v=0"));
    // The answer is the only reply to the caller, so the candidates must already be in it.
    // Loopback counts as a host address; there is no candidate learnt from a STUN server (srflx)
    // and none over TCP.
    EXPECT_NE(sdp->find(" 127.0.0.1 "), std::string::npos) << *sdp;
    EXPECT_NE(sdp->find("typ host"), std::string::npos);
    EXPECT_EQ(sdp->find("typ srflx"), std::string::npos);
    EXPECT_EQ(sdp->find(" TCP "), std::string::npos);
    EXPECT_NE(sdp->find("a=rtpmap:111 OPUS/48000"), std::string::npos);
    auto client = svc->GetClient("t1");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->TaskID(), "t1");
    EXPECT_EQ(client->Id().size(), 32u);
    EXPECT_EQ(svc->ClientCount(), 1u);
}

TEST_F(WebrtcService, CloseWithoutAClientSucceedsAndWarns) {
    LogCapture log(logger());
    // The second round shows that a repeated close is no error either.
    for (int i = 0; i < 2; ++i) {
        auto r = svc->Close(CallerStreams("nobody"), "");
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "");
    }
    EXPECT_TRUE(log.Has("warning 关闭中控查找失败: 0 nobody"));
}

TEST_F(WebrtcService, TheLaterOfTwoRequestsUnderOneKeyIsTheOneCloseEnds) {
    ASSERT_TRUE(request("k"));
    auto first = svc->GetClient("k");
    ASSERT_TRUE(request("k"));
    auto second = svc->GetClient("k");
    // A new request neither reuses nor closes the earlier client: it takes over the key, and both
    // stay counted.
    ASSERT_NE(second, first);
    EXPECT_EQ(svc->ClientCount(), 2u);
    ASSERT_TRUE(svc->Close(CallerStreams("k"), ""));
    EXPECT_TRUE(second->Closed());
    EXPECT_FALSE(first->Closed());
    EXPECT_EQ(svc->GetClient("k"), nullptr);
    EXPECT_EQ(svc->ClientCount(), 1u);
    // No key leads to the first client any more, so Close and TearDown cannot reach it; only its
    // own close takes it out of the count.
    first->close();
    EXPECT_EQ(svc->ClientCount(), 0u);
}

TEST_F(WebrtcService, ATeardownForgetsOnlyItsOwnKeyAndClosesOnlyItself) {
    ASSERT_TRUE(request("k"));
    auto first = svc->GetClient("k");
    ASSERT_TRUE(request("k"));
    auto second = svc->GetClient("k");
    // The key now belongs to the second client. A teardown must forget the key only if it still
    // leads to the client being torn down, or this would make the second one unreachable.
    first->OnStateChange(IceState::Failed);
    EXPECT_TRUE(first->Closed());
    EXPECT_FALSE(second->Closed());
    EXPECT_EQ(svc->GetClient("k"), second);
    second->OnStateChange(IceState::Disconnected);
    EXPECT_TRUE(second->Closed());
    EXPECT_EQ(svc->GetClient("k"), nullptr);
    EXPECT_EQ(svc->ClientCount(), 0u);
}

TEST_F(WebrtcService, ConnectedOrCompletedIsUpNewAndCheckingWaitTheRestTearDown) {
    struct Case {
        std::vector<IceState> states;
        bool closed;
    };
    // The verdict is read after the last state of each row. New and Checking leave a client open,
    // Connected and Completed mean it is up, and Disconnected, Failed and Closed end it.
    const Case cases[] = {
        {{IceState::New, IceState::Checking}, false},
        {{IceState::Checking, IceState::Completed}, false},
        {{IceState::Connected, IceState::Completed}, false},
        {{IceState::Connected, IceState::Disconnected}, true},
        {{IceState::Completed, IceState::Closed}, true},
        {{IceState::Failed}, true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(request("s"));
        auto client = svc->GetClient("s");
        for (auto s : c.states) client->OnStateChange(s);
        EXPECT_EQ(client->Closed(), c.closed) << int(c.states.back());
        // Frees the key for the next row; for a client already torn down it finds nothing and
        // still succeeds.
        svc->Close(CallerStreams("s"), "");
    }
}

TEST_F(WebrtcService, AClosedClientMakesNoSink) {
    ASSERT_TRUE(request("t2"));
    auto client = svc->GetClient("t2");
    client->close();
    // A track may be accepted just as the client closes. A sink made then would have nobody left
    // to remove it, and its task would have been started for nothing.
    client->setAudioSink({"audio/opus", 111, 48000, 2});
    EXPECT_EQ(svc->getExistSink("caller://t2"), nullptr);
    EXPECT_TRUE(Tasks()->CallsFor("t2").empty());
}

TEST_F(WebrtcService, AnAcceptedTrackFeedsTheCallerSinkUntilTheClientCloses) {
    ASSERT_TRUE(request("t3"));
    auto client = svc->GetClient("t3");
    client->setAudioSink({"audio/opus", 109, 48000, 2});
    auto sink = svc->getExistSink("caller://t3");
    ASSERT_NE(sink, nullptr);
    // Read without waiting: the "start" call is made before setAudioSink returns.
    EXPECT_EQ(Tasks()->CallsFor("t3"), (std::vector<TaskSrvFake::Call>{{"start", "t3"}}));
    // The sink takes data only under the id of its current source, which is the client's Id and
    // not its task id.
    EXPECT_TRUE(sink->RcvAudio({"rtp"}, client->Id()));
    // The package travels over the bus and is filed by the fake's own thread, so it may take a
    // moment.
    ASSERT_TRUE(Tasks()->NextPackage("t3", 1s));
    // Without a VideoRemote a video track feeds nothing.
    client->setVideoSink({"video/h264", 102, 90000, 0});
    EXPECT_EQ(svc->getExistSink("caller://t3"), sink);
    // Stands in for the client's close. The client was the sink's only source, so the sink closes,
    // leaves the table and stops the task.
    sink->RemoveAudioSrc(client->Id());
    EXPECT_TRUE(sink->Closed());
    EXPECT_EQ(svc->getExistSink("caller://t3"), nullptr);
    EXPECT_EQ(Tasks()->CallsFor("t3"), (std::vector<TaskSrvFake::Call>{{"start", "t3"}, {"stop", "t3"}}));
}

TEST_F(WebrtcService, ABrowserThatSendsNothingForTheIceTimeoutIsTornDown) {
    // Replaced before any request, so no client is left in the fixture's first service. The 1 s
    // limit keeps the test short.
    svc = std::make_shared<Service>(1s);
    ASSERT_TRUE(request("quiet"));
    auto client = svc->GetClient("quiet");
    // The client closes itself with no call from the test; 4 s leaves ample room beyond the 1 s
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    while (!client->Closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(client->Closed());
    EXPECT_EQ(svc->GetClient("quiet"), nullptr);
    EXPECT_EQ(svc->ClientCount(), 0u);
}

}  // namespace
}  // namespace nv::system::webrtc::testing
