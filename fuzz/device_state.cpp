// The room devices' MQTT reports as the task service receives them: each line of the
// input is one payload on the state topic, or with a leading '-' the rest on the
// offline topic, into a service of its own (no broker: commands to devices go nowhere).
#include "fuzz.hpp"
#include "task/service.hpp"

namespace task = nv::task;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto client = [] {
        nv::fuzz::Quiet({"task", "mqclient"});
        return std::make_shared<nv::common::mqclient::MqClient>("fuzz");
    }();
    auto srv = std::make_shared<task::taskSrv>(client);
    std::string_view rest = nv::fuzz::Text(data, size);
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        const auto line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (line.starts_with('-')) srv->onMqMessage({task::kTopicDeviceOffline, std::string(line.substr(1))});
        else srv->onMqMessage({task::kTopicDeviceState, std::string(line)});
    }
    return 0;
}
