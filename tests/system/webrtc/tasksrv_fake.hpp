#pragma once
// Stands in for the task service (bus id 4) in the WebRTC tests: records the "start" and
// "stop" calls with their task ids, can fail an action, and, like the real service, keeps
// reading its bus receiver "task" (subscribed to "system:AvPackage"), so a publisher never
// waits on it; the packages wait for the test in a list of their own.
#include "srvmagn/records.hpp"
#include "srvmagn/srvmagn.hpp"
#include "system/system.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nv::system::webrtc::testing {

class TaskSrvFake : public srvmagn::MicroSrv {
public:
    struct Call {
        std::string action;
        std::string task;
        bool operator==(const Call&) const = default;
    };

    // Lives as long as the test binary: its reader never ends.
    static std::shared_ptr<TaskSrvFake> Install() {
        auto fake = std::shared_ptr<TaskSrvFake>(new TaskSrvFake);
        srvmagn::RegisterMicroService(srvmagn::TaskSrv, fake);
        auto inbox = std::make_shared<srvmagn::MsgQueue>(srvmagn::kReceiverCapacity);
        srvmagn::RegisterMsgReceiver("task", inbox);
        srvmagn::SubscribeMessage("system", "task", "AvPackage");
        std::thread([fake, inbox] {
            while (auto msg = inbox->Pop()) {
                const auto* pkg = std::any_cast<srvmagn::TaskStreamPackage>(&msg->Payload);
                if (msg->Topic != "system:AvPackage" || !pkg) continue;
                std::scoped_lock lk(fake->mu_);
                fake->packages_.push_back(*pkg);
                fake->changed_.notify_all();
            }
        }).detach();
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

    // The calls for one task, so that a late call for another one does not count.
    std::vector<Call> CallsFor(const std::string& task) {
        std::scoped_lock lk(mu_);
        return callsFor(task);
    }

    // Waits until `n` calls for the task have come.
    bool WaitCalls(const std::string& task, std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        return changed_.wait_for(lk, timeout, [&] { return callsFor(task).size() >= n; });
    }

    void Reset() {
        std::scoped_lock lk(mu_);
        calls_.clear();
        failing_.clear();
        packages_.clear();
    }

    void DropPackages() {
        std::scoped_lock lk(mu_);
        packages_.clear();
    }

    // The next package for the task; those of other tasks are passed over.
    std::optional<srvmagn::TaskStreamPackage> NextPackage(const std::string& task, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (!packages_.empty()) {
                auto pkg = std::move(packages_.front());
                packages_.pop_front();
                if (pkg.TaskID == task) return pkg;
            }
            if (changed_.wait_until(lk, deadline) == std::cv_status::timeout && packages_.empty()) return std::nullopt;
        }
    }

private:
    TaskSrvFake() = default;

    std::vector<Call> callsFor(const std::string& task) const {
        std::vector<Call> out;
        for (const auto& c : calls_)
            if (c.task == task) out.push_back(c);
        return out;
    }

    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::set<std::string> failing_;
    std::deque<srvmagn::TaskStreamPackage> packages_;
};

}  // namespace nv::system::webrtc::testing
