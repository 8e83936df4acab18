// Latency of a broadcast start on the built server: from the HTTPS request
// POST /api/broadcast/start to the device's start command over MQTT, and to the first
// datagram on the task's port once the device reports that it listens (p50 and p95 over
// 50 starts). The device is an in-process MQTT client that answers at once. Run it
// inside a private network namespace with a multicast route on lo (scripts/bench.sh).
#include "common/mqclient/mqclient.hpp"
#include "task_env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

namespace {

using namespace nv::testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace mq = nv::common::mqclient;

constexpr int kStarts = 50;
constexpr const char* kDevice = "latency";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * double(v.size() - 1))];
}

std::string report(const std::string& taskId) {
    boost::json::object r{{"DeviceID", kDevice},
                          {"base", {{"ipaddr", "127.0.0.1"}}},
                          {"broadcast", {{"taskid", taskId}, {"mcastarea", 0}, {"ipaddr", "127.0.0.1"}}}};
    return boost::json::serialize(r);
}

// The next command to the device, waiting at most 10 s.
std::optional<boost::json::object> command(mq::MqClient& device) {
    auto msg = device.MsgChan().PopFor(10s);
    if (!msg) return std::nullopt;
    return ParseJson(msg->Payload).at("broadcast").as_object();
}

}  // namespace

int main() {
    Fixture();
    const std::string id = NewTask({.name = "latency", .receivers = {kDevice}});
    auto device = mq::NewMqClient("bench-device");
    device->SetBroker("127.0.0.1", Api().Broker().Port());
    if (!device->ConnectChan().PopFor(10s)) return std::cerr << "bench: the device did not connect\n", 1;
    device->Subscribe(std::string("norvale/device/control/") + kDevice);
    device->Publish("norvale/device/state", report(""));

    std::vector<double> toCommand, toAudio;
    for (int i = 0; i < kStarts; ++i) {
        const auto t0 = Clock::now();
        if (TaskOp("start", id) != R"({"status":0,"msg":"","data":null})") return std::cerr << "bench: start failed\n", 1;
        auto start = command(*device);
        if (!start || start->at("state") != "start") return std::cerr << "bench: no start command\n", 1;
        toCommand.push_back(ms(Clock::now() - t0));

        UdpCapture audio(kGroup, PortOf(*start));
        device->Publish("norvale/device/state", report(id));
        while (auto d = audio.Next(5s)) {
            if (d->data.size() > 3 && d->data[3] == 1) break;
        }
        toAudio.push_back(ms(Clock::now() - t0));

        TaskOp("stop", id);
        command(*device);  // the stop
        device->Publish("norvale/device/state", report(""));
        WaitStopped(id);
    }
    std::cout << fmt::format("task start latency over {} starts (ms): device command p50 {:.1f} p95 {:.1f}; "
                             "first datagram p50 {:.1f} p95 {:.1f}\n",
                             kStarts, percentile(toCommand, 0.5), percentile(toCommand, 0.95),
                             percentile(toAudio, 0.5), percentile(toAudio, 0.95));
}
