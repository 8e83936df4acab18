#pragma once
// Cameras for tests, on 127.0.0.1: an RTSP camera on gst-rtsp-server (rtsp_camera.py),
// and an RTMP server (nginx's RTMP module, with its control calls over HTTP) fed a test
// picture by ffmpeg.
#include "process.hpp"
#include "webclient.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nv::testsupport {

// Both cameras send 25 frames a second, a key frame each second.
inline constexpr std::size_t kCameraFps = 25;

class RtspCamera {
public:
    struct Options {
        bool videoOnly = false;
        bool audioFirst = false;
        std::string login = {};  // "user:password" for basic authentication
        double describeDelay = 0;
        bool sdpOnly = false;  // SPS and PPS in the SDP alone, none in the RTP stream
    };

    // What the camera saw since it started.
    struct Stats {
        int clients = 0;
        int sessions = 0;
        int inBandParameterSets = 0;  // RTP packets carrying an SPS or a PPS
        int describes = 0;            // DESCRIBE requests, counted as they arrive
    };

    explicit RtspCamera(const Options& options) {
        const std::string portFile = dir_.Path() + "/port";
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(std::getenv("NV_SOURCE_DIR")) +
                                                                 "/tests/support/rtsp_camera.py",
                                         "--port-file", portFile, "--stats", statsFile()};
        if (options.videoOnly) argv.push_back("--video-only");
        if (options.sdpOnly) argv.push_back("--sdp-only");
        if (options.audioFirst) argv.push_back("--audio-first");
        if (!options.login.empty()) argv.insert(argv.end(), {"--login", options.login});
        if (options.describeDelay > 0) argv.insert(argv.end(), {"--delay", std::to_string(options.describeDelay)});
        proc_ = Process(argv, dir_.Path() + "/camera.log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(portFile)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("rtsp camera did not start: " + ReadFile(dir_.Path() + "/camera.log"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        port_ = std::stoi(ReadFile(portFile));
    }

    // "rtsp://[login@]127.0.0.1:<port>/cam"
    std::string Url(const std::string& login = "") const {
        return "rtsp://" + (login.empty() ? "" : login + "@") + "127.0.0.1:" + std::to_string(port_) + "/cam";
    }

    // Stops the camera dead, its connections open; Thaw lets it go on.
    void Freeze() { proc_.Kill(SIGSTOP); }
    void Thaw() { proc_.Kill(SIGCONT); }

    Stats Seen() const {
        Stats s;
        std::istringstream(ReadFile(statsFile())) >> s.clients >> s.sessions >> s.inBandParameterSets >> s.describes;
        return s;
    }

private:
    std::string statsFile() const { return dir_.Path() + "/stats"; }

    TempDir dir_;
    Process proc_;
    int port_ = 0;
};

class RtmpServer {
public:
    RtmpServer() : port_(FreePort()), controlPort_(FreePort()) {
        const std::string conf = dir_.Path() + "/nginx.conf";
        std::string temp;
        for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            temp += std::string(kind) + "_temp_path " + dir_.Path() + "/" + kind + ";\n";
        WriteFile(conf, "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                        "daemon off;\nworker_processes 1;\npid " + dir_.Path() + "/nginx.pid;\n"
                        "error_log " + dir_.Path() + "/error.log;\n"
                        "events { worker_connections 64; }\n"
                        "rtmp { server { listen 127.0.0.1:" + std::to_string(port_) +
                        "; application live { live on; } } }\n"
                        "http { access_log off;\n" + temp + "server { listen 127.0.0.1:" +
                        std::to_string(controlPort_) +
                        "; location /control { rtmp_control all; } location /stat { rtmp_stat all; } } }\n");
        Start();
    }

    // Again on the same ports after a Stop.
    void Start() {
        proc_ = Process({"/usr/sbin/nginx", "-p", dir_.Path(), "-c", dir_.Path() + "/nginx.conf"},
                        dir_.Path() + "/nginx.log");
        if (!WaitForPort(port_, 10000) || !WaitForPort(controlPort_, 10000))
            throw std::runtime_error("nginx rtmp did not start: " + ReadFile(dir_.Path() + "/error.log"));
    }

    // "rtmp://127.0.0.1:<port>/live/<name>"
    std::string Url(const std::string& name) const {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + name;
    }
    void Stop() { proc_.Stop(1000); }

    // The calls below link nv_testweb.
    // The stream has a publisher whose media flows.
    bool Publishes(const std::string& name) const {
        const std::string stat = Fetch(controlPort_, HttpCall("GET", "/stat"), false).body;
        const auto at = stat.find("<stream>\r\n<name>" + name + "</name>");
        const auto end = stat.find("</stream>", at);
        return end != std::string::npos && stat.substr(at, end - at).contains("<publishing/><active/>");
    }
    // Ends the connections of the stream's viewers, the server and its publisher going
    // on; how many it ended.
    int DropViewers(const std::string& name) const {
        const auto reply = Fetch(controlPort_, HttpCall("GET", "/control/drop/subscriber?app=live&name=" + name), false);
        return reply.status == 200 ? std::stoi(reply.body) : -1;
    }

private:
    TempDir dir_;
    int port_ = 0;
    int controlPort_ = 0;
    Process proc_;
};

// ffmpeg publishing an H.264 test picture at 25 frames a second, a key frame each second.
class RtmpPublisher {
public:
    explicit RtmpPublisher(const std::string& url)
        : proc_({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                 "testsrc=size=320x240:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                 "-g", "25", "-pix_fmt", "yuv420p", "-f", "flv", url},
                dir_.Path() + "/ffmpeg.log") {}
    void Stop() { proc_.Stop(1000); }

private:
    TempDir dir_;
    Process proc_;
};

}  // namespace nv::testsupport
