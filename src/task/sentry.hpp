#pragma once
// The scheduler: a clock turns each second of the local wall clock into a weekly key
// ("weekday#HH:MM:SS", Monday 0, after course swaps) and a dated key
// ("YYYY-MM-DD#HH:MM:SS"); the scheduler routine starts the tasks that the table built
// from the stored play settings holds under each key, and consumes one-shot modes.
// At 00:00:30 the clock also posts the previous day's "device/time" statistics event.
#include "common/utils/chan.hpp"
#include "common/utils/error.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace nv::task {

inline constexpr std::size_t kSentryClockCapacity = 120;

// Starts a task of the task service by its id.
using PlayHook = std::function<Status(const std::string& taskId)>;

// Where the clock reads the time. Keys come from the wall clock, elapsed time from the
// monotonic one; tests give a source they move by hand.
struct ClockSource {
    std::function<std::chrono::system_clock::time_point()> Wall;
    std::function<std::chrono::steady_clock::time_point()> Mono;
    // Waits `d` of monotonic time; false when `stop` was requested first.
    std::function<bool(std::chrono::steady_clock::duration d, std::stop_token stop)> SleepFor;
};
ClockSource SystemClockSource();

struct TaskInfo {
    std::string Id;  // 24 lower-case hex digits
    std::string Mode;
    bool operator==(const TaskInfo&) const = default;
};

// The weekly key of a weekday (Monday 0) and a time HH:MM:SS, e.g. "0#08:00:00".
std::string WeekKey(int weekday, const std::string& time);
// The dated key of a date YYYY-MM-DD and a time, e.g. "2026-12-24#10:00:00".
std::string DateKey(const std::string& date, const std::string& time);

struct Sentry {
    explicit Sentry(ClockSource source = SystemClockSource());
    // Stops the clock and the scheduler routine, if they run.
    ~Sentry();
    Sentry(const Sentry&) = delete;
    Sentry& operator=(const Sentry&) = delete;

    // Reloads `course` from the stored course swaps; on failure it stays as it was.
    Status GetCourseMap();
    // Rebuilds `scheduleTable` from the play settings of every stored task; on failure
    // it stays as it was.
    Status GetTaskTimeScheduleT();
    // Starts the clock routine: keys into `clock` from the next wall-clock second on.
    void StartClock();
    // Starts the scheduler routine `sentrySrv`, which starts tasks through `play`.
    void StartScheduler(PlayHook play);
    // Stores `mode` at index `weekday` of the task's weekly play modes, in each of its
    // play settings whose time is `time`.
    Status UpdateTaskSchedule(const std::string& taskId, const std::string& time, const std::string& mode,
                              int weekday);

    common::utils::Chan<std::string> clock{kSentryClockCapacity};
    std::map<std::string, std::vector<TaskInfo>> scheduleTable;  // guarded by locker
    std::map<std::string, int> course;                           // YYYY/MM/DD -> weekday; guarded by locker
    std::mutex locker;

private:
    void clockRoutine(std::stop_token stop);
    void sentrySrv(const PlayHook& play);
    // The keys of one wall-clock second, posted unless they repeat the last ones.
    void keySecond(std::chrono::sys_seconds second);
    int weekdayOf(const std::string& courseDate, int ownWeekday);

    ClockSource source_;
    // Serialises rebuilds, so their storage reads never hold `locker` and the clock
    // never waits on the store.
    std::mutex reload_;
    std::string lastWeekKey_, lastDateKey_;  // clock routine only
    std::jthread clockThread_, schedulerThread_;
};

Sentry& SentryInstance();

// At start-up, once the task service runs: loads the course swaps and the schedule
// table (failures go to the standard log), then starts the clock and the scheduler.
void StartSentrySrv(PlayHook play);

}  // namespace nv::task
