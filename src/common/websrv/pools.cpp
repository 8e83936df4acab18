// Fixed pools with bounded queues: a request waits in its class's queue, never in a
// thread of its own, and the threads are made once, so none is made per request.
#include "common/websrv/pools_internal.hpp"

#include "common/websrv/server.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nv::common::websrv::internal {
namespace {

using Clock = std::chrono::steady_clock;

struct Job {
    std::string address;
    Clock::time_point queued;
    std::move_only_function<Delivery(bool late)> run;
};

class Pool {
public:
    // `perAddress` 0: no share per address; `maxWait` zero: a job runs however long it waited.
    Pool(const char* name, int threads, int held, int perAddress, Clock::duration maxWait = {})
        : name_(name), maxHeld_(held), perAddress_(perAddress), maxWait_(maxWait) {
        for (int i = 0; i < threads; ++i) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break;  // serve with those made; a class without any answers 503
            }
        }
    }

    bool Submit(const std::string& address, std::move_only_function<Delivery(bool late)> run) {
        {
            std::scoped_lock lk(mu_);
            if (threads_.empty() || held_ >= maxHeld_) return false;
            const bool shared = perAddress_ > 0 && !address.empty();
            if (shared) {
                int& mine = byAddress_[address];
                if (mine >= perAddress_) return false;
                ++mine;
            }
            ++held_;
            queue_.push_back({shared ? address : std::string(), Clock::now(), std::move(run)});
        }
        ready_.notify_one();
        return true;
    }

    int Held() {
        std::scoped_lock lk(mu_);
        return held_;
    }
    int Threads() const { return static_cast<int>(threads_.size()); }
    int Share() const { return perAddress_; }

private:
    void serve() {
        pthread_setname_np(pthread_self(), name_);
        for (;;) {
            Job job;
            {
                std::unique_lock lk(mu_);
                ready_.wait(lk, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            Delivery deliver;
            try {
                deliver = job.run(maxWait_ > Clock::duration::zero() && Clock::now() - job.queued > maxWait_);
            } catch (...) {
                // The job's own reply covers its faults; this thread serves on.
            }
            job.run = nullptr;  // what it holds goes before the slot does
            {
                std::scoped_lock lk(mu_);
                --held_;
                if (!job.address.empty())
                    if (auto it = byAddress_.find(job.address); it != byAddress_.end() && --it->second == 0)
                        byAddress_.erase(it);
            }
            if (deliver) deliver();
        }
    }

    const char* name_;
    const int maxHeld_;
    const int perAddress_;
    const Clock::duration maxWait_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<Job> queue_;
    int held_ = 0;
    std::unordered_map<std::string, int> byAddress_;
    std::vector<std::thread> threads_;  // made in the constructor, never after
};

int cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

// Never destroyed: a job may still run when the process exits.
Pool& pool(RouteClass cls) {
    static Pool* storage = new Pool(kStorageThreadName, kStorageThreads, kStorageHeld, 0, kMaxQueueWait);
    // One address never holds more than half the threads, so others always find one.
    static Pool* hashing = [] {
        const int n = cores();
        return new Pool(kHashingThreadName, n, n * kHashingHeldPerThread,
                        std::max(1, std::min(kHashingPerAddress, n / 2)));
    }();
    static Pool* bus = new Pool(kBusThreadName, kBusThreads, kBusHeld, 0, kMaxQueueWait);
    static Pool* longJobs = new Pool(kLongJobThreadName, kLongJobThreads, kLongJobHeld, 0);
    switch (cls) {
        case RouteClass::Bus: return *bus;
        case RouteClass::Hashing: return *hashing;
        case RouteClass::LongJob: return *longJobs;
        default: return *storage;
    }
}

}  // namespace

bool Offload(RouteClass cls, const std::string& address, std::move_only_function<Delivery(bool late)> job) {
    return pool(cls).Submit(address, std::move(job));
}

int Held(RouteClass cls) { return pool(cls).Held(); }
int Threads(RouteClass cls) { return pool(cls).Threads(); }
int Share(RouteClass cls) { return pool(cls).Share(); }

}  // namespace nv::common::websrv::internal
