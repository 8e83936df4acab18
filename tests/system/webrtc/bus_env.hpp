#pragma once
// The real bus for the WebRTC tests: GStreamer, the system service with its sub-service
// "webrtc", and the recording task service fake; helpers that call "webrtc/request" and
// "webrtc/close" as the paging-console task does.
#include "common/gst/gst.hpp"
#include "srvmagn/srvmagn.hpp"
#include "system/system.hpp"
#include "system/webrtc/webrtc.hpp"
#include "tasksrv_fake.hpp"

#include <gtest/gtest.h>

#include <any>
#include <string>

namespace nv::system::webrtc::testing {

inline std::shared_ptr<TaskSrvFake>& Tasks() {
    static std::shared_ptr<TaskSrvFake> fake;
    return fake;
}

class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        common::gst::X_gst_shim_init();
        srvmagn::Init();
        nv::system::Init();
        webrtc::Init();
        Tasks() = TaskSrvFake::Install();
    }
};

inline srvmagn::RTCStream CallerStreams(const std::string& task) {
    srvmagn::RTCStream s;
    s.AudioRemote = "caller://" + task;
    return s;
}

inline Result<std::string> CallWebrtc(const std::string& action, const srvmagn::RTCStream& streams,
                                      const std::string& text) {
    auto r = srvmagn::CallServiceApi(srvmagn::SystemSrv, "webrtc/" + action, streams, text);
    if (!r) return std::unexpected(r.error());
    const auto* s = std::any_cast<std::string>(&*r);
    if (!s) return Fail("not a text");
    return *s;
}

inline Result<std::string> RequestCaller(const std::string& task, const std::string& offer) {
    return CallWebrtc("request", CallerStreams(task), offer);
}

inline Result<std::string> CloseCaller(const std::string& task) { return CallWebrtc("close", CallerStreams(task), ""); }

}  // namespace nv::system::webrtc::testing
