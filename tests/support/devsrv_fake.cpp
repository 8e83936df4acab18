/*
 * Puts a fake service on the bus that answers calls from a table and collects messages in one
 * inbox. Install must run before the code under test makes its calls. Calls are recorded whether
 * or not they have an answer, and NextMessage reads the inbox.
 */
#include "devsrv_fake.hpp"

namespace nv::testsupport {

namespace devsrv = srvmagn::devsrv;

// A full receiver holds up its publisher, so there is ample room for messages no test reads.
DevSrvFake::DevSrvFake() : inbox_(std::make_shared<srvmagn::MsgQueue>(1024)) {}

DevSrvFake::~DevSrvFake() { inbox_->Close(); }

std::shared_ptr<DevSrvFake> DevSrvFake::Install() {
    std::shared_ptr<DevSrvFake> fake(new DevSrvFake());
    srvmagn::RegisterMicroService(srvmagn::DeviceSrv, fake);
    static int counter = 0;
    // A new name for each install, so that a later fake gets its own inbox.
    const std::string name = "devsrv-fake-" + std::to_string(++counter);
    srvmagn::RegisterMsgReceiver(name, fake->inbox_);
    for (const char* pub : {"system", "task"})
        for (const char* topic : {devsrv::kTopicScenarioSet, devsrv::kTopicDispatchBootLogo, devsrv::kTopicDispatchUi,
                                  devsrv::kTopicUserSet, devsrv::kTopicScenarioChanged})
            srvmagn::SubscribeMessage(pub, name, topic);
    return fake;
}

void DevSrvFake::SetAnswer(const std::string& action, Answer answer) {
    std::scoped_lock lk(mu_);
    answers_[action] = std::move(answer);
}

void DevSrvFake::SetList(const std::string& action, std::vector<std::string> ids) {
    // The list is copied into the answer, so every call gives the same texts.
    SetAnswer(action, [ids](const srvmagn::Args&) -> Result<std::any> { return std::any(ids); });
}

Result<std::any> DevSrvFake::MicroSrvApi(const std::string& action, const srvmagn::Args& args) {
    Answer answer;
    {
        std::scoped_lock lk(mu_);
        calls_.push_back({action, args});
        // Copied under the lock but called after it, so an answer may itself use SetAnswer or
        // Calls without a deadlock.
        if (auto it = answers_.find(action); it != answers_.end()) answer = it->second;
    }
    if (answer) return answer(args);
    return std::any(std::vector<std::string>{});
}

std::vector<DevSrvFake::Call> DevSrvFake::Calls() {
    std::scoped_lock lk(mu_);
    return calls_;
}

std::optional<srvmagn::Message> DevSrvFake::NextMessage(const std::string& topic, std::chrono::milliseconds timeout) {
    // One deadline for the whole wait, so messages on other topics don't prolong it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto msg = inbox_->PopFor(left);
        if (!msg) return std::nullopt;
        // Messages on other topics are dropped for good, so ask for topics in the order they
        // arrive.
        if (msg->Topic == topic) return msg;
    }
}

void DevSrvFake::PublishGroupChange() { srvmagn::PublishMessage(devsrv::kPublisher, devsrv::kTopicGroupChange, {}); }

}  // namespace nv::testsupport
