// The scheduler on the real clock: the delay from the wall-clock second a task is due
// to the call of the play hook, over a run of some seconds (one task due each second).
// Goal: p99 within 100 ms.
#include "common/utils/date.hpp"
#include "task/sentry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
namespace task = nv::task;

constexpr milliseconds kGoal{100};

// Date and time of day come from the same time_t, so the two halves of the key can't disagree
// around midnight.
std::string dateKeyOf(sys_seconds second) {
    const std::time_t t = system_clock::to_time_t(second);
    std::tm local{};
    localtime_r(&t, &local);
    char time[16];
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    return task::DateKey(nv::common::utils::FormatDate(nv::common::utils::LocalDate(t), '-'), time);
}

double ms(nanoseconds d) { return duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number parses as 0 and is raised to 1, so at least one delay is expected and
    // the lookups after the count check have an element to read.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    task::Sentry sentry;
    // Leaves between 1 and 2 s to fill the table and start the clock: at 12:00:00.7 the first task
    // is due at 12:00:02, 1.3 s ahead.
    const auto first = floor<std::chrono::seconds>(system_clock::now()) + 2s;
    {
        std::scoped_lock lk(sentry.locker);
        for (int i = 0; i < seconds; ++i) {
            const auto due = first + std::chrono::seconds(i);
            // The id is the due second itself, so the play hook can work out the delay from its
            // argument alone.
            sentry.scheduleTable[dateKeyOf(due)] = {{std::to_string(due.time_since_epoch().count()), "once"}};
        }
    }

    std::mutex mu;
    std::vector<nanoseconds> delays;
    sentry.StartScheduler([&](const std::string& id) -> nv::Status {
        // Read before the lock is taken, so that waiting for the mutex doesn't count as delay.
        const auto now = system_clock::now();
        const sys_seconds due{std::chrono::seconds(std::stoll(id))};
        std::scoped_lock lk(mu);
        delays.push_back(now - due);
        return {};
    });
    sentry.StartClock();
    // The last task is due one second before first + seconds, so its hook has 1.5 s to run.
    std::this_thread::sleep_until(first + std::chrono::seconds(seconds) + 500ms);

    std::scoped_lock lk(mu);
    std::sort(delays.begin(), delays.end());
    if (delays.size() != static_cast<std::size_t>(seconds)) {
        std::printf("bench_sentry: %zu of %d tasks started\n", delays.size(), seconds);
        return 1;
    }
    // With 10 tasks, p50 reads index 5 and p99 index 9, the largest delay.
    const auto at = [&](double q) { return delays[std::min(delays.size() - 1, std::size_t(q * delays.size()))]; };
    std::printf("bench_sentry: due second to play hook over %d s: p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal p99 <= %lld ms: %s)\n",
                seconds, ms(at(0.50)), ms(at(0.99)), ms(delays.back()), static_cast<long long>(kGoal.count()),
                at(0.99) <= kGoal ? "met" : "missed");
    return at(0.99) <= kGoal ? 0 : 1;
}
