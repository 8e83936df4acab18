/*
 * Runs a Python script as a child process and trades data with it through files in a temporary
 * directory. The constructor starts the child with that directory among its arguments; Offer polls
 * for the offer file and Answer puts the answer beside it. Sent, Received and Decoded read their
 * text files anew on each call, so they show what has been written so far. ParseRtp turns a raw
 * packet into the same RtpFields that the packet lists hold, so the two can be compared with ==.
 */
#pragma once
// The webrtcbin browser stand-in (webrtc_peer.py) as a child process: its offer, our
// answer, and the RTP packets it sent.
#include "process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nv::testsupport {

struct RtpFields {
    std::uint32_t ssrc = 0;
    int pt = 0;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    std::string payloadHex;
    bool operator==(const RtpFields&) const = default;
};

// The header fields and payload of an RTP packet in its wire form.
inline std::optional<RtpFields> ParseRtp(const std::string& wire) {
    if (wire.size() < 12 || (static_cast<unsigned char>(wire[0]) >> 6) != 2) return std::nullopt;
    // Goes through unsigned char because char may be signed: 0x80 would turn negative and its sign
    // bits would spoil the shifts and ORs below.
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(wire[i])); };
    // The low four bits count CSRC entries of 4 bytes each: a first byte of 0x82 gives 12 + 4 * 2
    // = 20.
    std::size_t head = 12 + 4 * (byte(0) & 0x0F);
    if (byte(0) & 0x10) {
        if (wire.size() < head + 4) return std::nullopt;
        // The extension's 16-bit length counts 32-bit words without its own 4-byte header, so a
        // length of 1 skips 4 + 4 = 8 bytes.
        head += 4 + 4 * ((byte(head + 2) << 8) | byte(head + 3));
    }
    std::size_t end = wire.size();
    if (byte(0) & 0x20) end -= byte(wire.size() - 1);
    if (head > end) return std::nullopt;
    RtpFields f;
    f.pt = static_cast<int>(byte(1) & 0x7F);
    f.seq = static_cast<std::uint16_t>((byte(2) << 8) | byte(3));
    f.timestamp = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
    f.ssrc = (byte(8) << 24) | (byte(9) << 16) | (byte(10) << 8) | byte(11);
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = head; i < end; ++i) {
        f.payloadHex.push_back(kHex[byte(i) >> 4]);
        f.payloadHex.push_back(kHex[byte(i) & 0xF]);
    }
    return f;
}

class PeerProcess {
public:
    struct Options {
        int payloadType = 111;
        bool tamperFingerprint = false;
        double volume = 0.8;  // of the tone the peer sends
        bool viewer = false;  // receives A-law and H.264, decodes the video
    };

    explicit PeerProcess(Options options) {
        std::vector<std::string> argv = {"/usr/bin/python3", script(), "--dir", dir_.Path(), "--pt",
                                         std::to_string(options.payloadType)};
        if (options.tamperFingerprint) argv.push_back("--tamper");
        // to_string writes six decimals, so 0.8 reaches the script as 0.800000.
        argv.insert(argv.end(), {"--volume", std::to_string(options.volume)});
        if (options.viewer) argv.push_back("--viewer");
        proc_ = Process(argv, dir_.Path() + "/peer.log");
    }

    // Base64, as the browser posts it; empty when the peer gave none in time.
    std::string Offer(std::chrono::seconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::string path = dir_.Path() + "/offer.b64";
        while (!std::filesystem::exists(path)) {
            // The deadline is tested after the file, so even a zero timeout looks once.
            if (std::chrono::steady_clock::now() > deadline) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ReadFile(path);
    }

    void Answer(const std::string& base64) {
        WriteFile(dir_.Path() + "/answer.tmp", base64);
        // A rename within one directory puts the name in place in one step, so a reader waiting
        // for answer.b64 can't find it half written.
        std::filesystem::rename(dir_.Path() + "/answer.tmp", dir_.Path() + "/answer.b64");
    }

    std::vector<RtpFields> Sent() { return packets("sent.txt"); }
    std::vector<RtpFields> Received() { return packets("received.txt"); }

    // Video frames the viewer decoded so far.
    std::size_t Decoded() {
        const auto text = ReadFile(dir_.Path() + "/decoded.txt");
        // Counts line ends, so a last line still being written doesn't count.
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    std::string Log() { return ReadFile(dir_.Path() + "/peer.log"); }
    void Signal(int sig) { proc_.Kill(sig); }
    void Stop() { proc_.Stop(1000); }

private:
    std::vector<RtpFields> packets(const std::string& file) {
        std::vector<RtpFields> out;
        std::istringstream lines(ReadFile(dir_.Path() + "/" + file));
        RtpFields f;
        unsigned seq = 0;
        // One packet per record, five fields split by white space; reading ends at the first
        // record that lacks a field.
        while (lines >> f.ssrc >> f.pt >> seq >> f.timestamp >> f.payloadHex) {
            f.seq = static_cast<std::uint16_t>(seq);
            out.push_back(f);
        }
        return out;
    }

    static std::string script() {
        // NV_SOURCE_DIR has to be set, as a std::string can't be built from the null that getenv
        // gives otherwise.
        return std::string(std::getenv("NV_SOURCE_DIR")) + "/tests/support/webrtc_peer.py";
    }

    // Declared before proc_, so the path exists when the child starts and the directory outlives
    // the process object.
    TempDir dir_;
    Process proc_;
};

}  // namespace nv::testsupport
