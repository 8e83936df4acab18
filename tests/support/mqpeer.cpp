#include "mqpeer.hpp"

#include "timescale.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;

std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

// Each message is one line: topic, QoS, retained flag and the payload in hex, tab-separated;
// -d adds the client's protocol log, whose lines hold no tab. Line-buffered, because the
// file is read while it grows.
Sub::Sub(int port, const std::string& topic)
    : log_(dir_.Path() + "/sub.log"),
      proc_({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-q", "1",
             "-d", "-F", "%t\t%q\t%r\t%x"},
            log_) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(10s);
    while (ReadFile(log_).find("Subscribed (mid:") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("mosquitto_sub did not subscribe");
        std::this_thread::sleep_for(10ms);
    }
}

// Parses only the lines added since the last call (a line still being written waits for
// the next), so a long subscription costs no more per message than a short one.
void Sub::readNew() {
    std::ifstream in(log_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(parsed_));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = text.find_last_of('\n');
    if (end == std::string::npos) return;
    text.erase(end + 1);
    parsed_ += text.size();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        if (f.size() == 3) f.emplace_back();  // empty payload
        if (f.size() != 4) continue;
        messages_.push_back({f[0], fromHex(f[3]), std::stoi(f[1]), f[2] == "1"});
    }
}

std::optional<PeerMessage> Sub::Next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        readNew();
        if (messages_.size() > taken_) return messages_[taken_++];
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

namespace {

void publish(int port, const std::string& topic, const std::string& payload, bool retained) {
    std::vector<std::string> argv{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-q", "1"};
    if (retained) argv.push_back("-r");
    // An argument holds at most 128 KiB: a longer payload goes through a file.
    constexpr std::size_t kLongestArgument = 64 * 1024;
    TempDir dir;
    if (payload.size() > kLongestArgument) {
        WriteFile(dir.Path() + "/payload", payload);
        argv.insert(argv.end(), {"-f", dir.Path() + "/payload"});
    } else {
        argv.insert(argv.end(), {"-m", payload});
    }
    Process pub(argv);
    EXPECT_EQ(pub.Wait(), 0) << "mosquitto_pub " << topic;
}

}  // namespace

void Pub(int port, const std::string& topic, const std::string& payload) { publish(port, topic, payload, false); }

void PubRetained(int port, const std::string& topic, const std::string& payload) {
    publish(port, topic, payload, true);
}

}  // namespace nv::testsupport
