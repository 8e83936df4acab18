// rtccall: calls the WebRTC service as the bus routes "webrtc/request" and "webrtc/close"
// to the system service, for tests of endpoints that no route reaches. One JSON line in,
// {"action": "request"|"close", "streams": {...}, "offer": "<Base64>"}, gives one line
// out, {"data": "...", "error": "..."}. -v: every logger at Debug. End of input closes
// every call that was requested.
#include "common/gst/gst.hpp"
#include "common/json/json.hpp"
#include "common/queues.hpp"
#include "common/utils/text.hpp"
#include "srvmagn/srvmagn.hpp"
#include "system/system.hpp"
#include "system/webrtc/webrtc.hpp"

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include <any>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using nv::srvmagn::RTCStream;

std::string textOf(const json::object& obj, std::string_view key) {
    for (const auto& [k, v] : obj)
        if (nv::common::utils::EqualFold(k, key) && v.is_string()) return std::string(v.as_string());
    return {};
}

RTCStream streamsOf(const json::object& line) {
    RTCStream s;
    for (const auto& [k, v] : line)
        if (nv::common::utils::EqualFold(k, "streams") && v.is_object()) {
            const auto& o = v.as_object();
            s.VideoLocal = textOf(o, "VideoLocal");
            s.AudioLocal = textOf(o, "AudioLocal");
            s.VideoRemote = textOf(o, "VideoRemote");
            s.AudioRemote = textOf(o, "AudioRemote");
        }
    return s;
}

void reply(const std::string& data, const std::string& error) {
    json::object out{{"data", data}, {"error", error}};
    std::cout << nv::common::json::Write(out) << std::endl;
}

struct Outcome {
    std::string data, error;
};

Outcome call(const std::string& action, const RTCStream& streams, const std::string& offer) {
    auto r = nv::srvmagn::CallServiceApi(nv::srvmagn::SystemSrv, "webrtc/" + action, streams, offer);
    if (!r) return {"", r.error().msg};
    if (const auto* text = std::any_cast<std::string>(&*r)) return {*text, ""};
    return {"", ""};
}

}  // namespace

int main(int argc, char** argv) {
    const bool verbose = argc > 1 && std::string_view(argv[1]) == "-v";
    nv::common::InitQueues();
    nv::srvmagn::Init();
    nv::common::gst::X_gst_shim_init();
    nv::system::webrtc::Init();
    nv::system::Init();
    if (verbose)
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(spdlog::level::debug); });
    else
        nv::common::LogSet();

    std::vector<RTCStream> requested;
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.empty()) continue;
        auto value = nv::common::json::Parse(text);
        if (!value || !value->is_object()) {
            reply("", value ? "not a JSON object" : value.error().msg);
            continue;
        }
        const auto& line = value->as_object();
        const std::string action = textOf(line, "action");
        if (action != "request" && action != "close") {
            reply("", "unknown action \"" + action + "\"");
            continue;
        }
        const RTCStream streams = streamsOf(line);
        const auto out = call(action, streams, textOf(line, "offer"));
        if (action == "request" && out.error.empty()) requested.push_back(streams);
        reply(out.data, out.error);
    }
    for (const auto& streams : requested) call("close", streams, "");
    // The sources close on detached threads of their own, in libraries that a normal exit
    // would finalise under them; like the server, the tool ends without the exit handlers.
    std::cout.flush();
    std::_Exit(0);
}
