// The group worker: one thread for the life of the process that stores the group lists
// filtered at start-up and works through the device service's group changes, so a burst
// of changes costs one pass more, not one thread each.
#include "common/utils/chan.hpp"
#include "system/user/internal.hpp"
#include "system/user/service.hpp"

#include <mutex>
#include <thread>
#include <utility>

namespace nv::system::user {
namespace {

class groupWorker {
public:
    static groupWorker& get() {
        // Never destroyed: its thread serves until the process ends.
        static auto* worker = new groupWorker;
        return *worker;
    }

    void addFiled(std::vector<std::shared_ptr<mUser>> filed) {
        {
            std::scoped_lock lk(mu_);
            for (auto& rec : filed) pending_.filed.push_back(std::move(rec));
        }
        wake();
    }
    void addChange() {
        {
            std::scoped_lock lk(mu_);
            pending_.regroup = true;
        }
        wake();
    }

private:
    struct work {
        std::vector<std::shared_ptr<mUser>> filed;
        bool regroup = false;
    };

    groupWorker() { std::thread([this] { run(); }).detach(); }

    // A wake-up already waiting takes along whatever was added since.
    void wake() { (void)wake_.TryPost(1); }

    void run() {
        while (wake_.Pop()) {
            work next;
            {
                std::scoped_lock lk(mu_);
                next = std::exchange(pending_, {});
            }
            if (!next.filed.empty()) gUserSrv()->storeFiledGroups(next.filed);
            if (next.regroup) gUserSrv()->regroupCached();
        }
    }

    std::mutex mu_;
    work pending_;
    common::utils::Chan<int> wake_{1};
};

}  // namespace

void queueFiledGroups(std::vector<std::shared_ptr<mUser>> filed) {
    if (!filed.empty()) groupWorker::get().addFiled(std::move(filed));
}

void queueGroupChange() { groupWorker::get().addChange(); }

}  // namespace nv::system::user
