#pragma once
// Stands in for the device and group service (bus id 1): answers from fixtures and
// records the calls and messages it receives.
#include "srvmagn/devsrv.hpp"
#include "srvmagn/srvmagn.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nv::testsupport {

class DevSrvFake : public srvmagn::MicroSrv {
public:
    using Answer = std::function<Result<std::any>(const srvmagn::Args&)>;
    struct Call {
        std::string action;
        srvmagn::Args args;
    };

    // Registers under id 1 and subscribes to every message the real service receives.
    static std::shared_ptr<DevSrvFake> Install();
    ~DevSrvFake() override;

    // Answers `action`; an action with no answer gives an empty list of texts.
    void SetAnswer(const std::string& action, Answer answer);
    // A fixed list of texts for `action`.
    void SetList(const std::string& action, std::vector<std::string> ids);

    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override;

    std::vector<Call> Calls();
    // The next message whose Topic is `topic` ("system:user/set"), waiting up to `timeout`.
    std::optional<srvmagn::Message> NextMessage(const std::string& topic,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void PublishGroupChange();

private:
    DevSrvFake();
    std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::vector<Call> calls_;
    std::shared_ptr<srvmagn::MsgQueue> inbox_;
};

}  // namespace nv::testsupport
