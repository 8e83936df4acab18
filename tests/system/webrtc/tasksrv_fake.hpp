#pragma once
// Stands in for the task service (bus id 4) in the WebRTC tests: records the "start" and
// "stop" calls with their task ids, can fail an action, and reads what reaches the bus
// receiver "task" (subscribed to "system:AvPackage", as the real service is).
#include "srvmagn/records.hpp"
#include "srvmagn/srvmagn.hpp"
#include "system/system.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nv::system::webrtc::testing {

class TaskSrvFake : public srvmagn::MicroSrv {
public:
    struct Call {
        std::string action;
        std::string task;
        bool operator==(const Call&) const = default;
    };

    static std::shared_ptr<TaskSrvFake> Install() {
        auto fake = std::shared_ptr<TaskSrvFake>(new TaskSrvFake);
        srvmagn::RegisterMicroService(srvmagn::TaskSrv, fake);
        srvmagn::RegisterMsgReceiver("task", fake->inbox_);
        srvmagn::SubscribeMessage("system", "task", "AvPackage");
        return fake;
    }

    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override {
        {
            std::scoped_lock lk(mu_);
            calls_.push_back({action, args.size() == 1 ? TextArg(args[0]).value_or("") : "?"});
            if (failing_.contains(action)) return Fail("任务不存在");
        }
        changed_.notify_all();
        return std::any();
    }

    void FailAction(const std::string& action) {
        std::scoped_lock lk(mu_);
        failing_.insert(action);
    }

    std::vector<Call> Calls() {
        std::scoped_lock lk(mu_);
        return calls_;
    }

    // Waits until `n` calls have come.
    bool WaitCalls(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        return changed_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
    }

    void Reset() {
        std::scoped_lock lk(mu_);
        calls_.clear();
        failing_.clear();
        while (inbox_->TryPop()) {
        }
    }

    std::optional<srvmagn::TaskStreamPackage> NextPackage(std::chrono::milliseconds timeout) {
        auto msg = inbox_->PopFor(timeout);
        if (!msg || msg->Topic != "system:AvPackage") return std::nullopt;
        const auto* pkg = std::any_cast<srvmagn::TaskStreamPackage>(&msg->Payload);
        return pkg ? std::optional(*pkg) : std::nullopt;
    }

private:
    TaskSrvFake() = default;

    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::set<std::string> failing_;
    std::shared_ptr<srvmagn::MsgQueue> inbox_ = std::make_shared<srvmagn::MsgQueue>(srvmagn::kReceiverCapacity);
};

}  // namespace nv::system::webrtc::testing
