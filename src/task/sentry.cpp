// The scheduler's table of keys and tasks, its routine that starts them, and the
// one-shot play modes it consumes.
#include "task/sentry.hpp"

#include "common/utils/date.hpp"
#include "task/course.hpp"
#include "task/log.hpp"
#include "task/model.hpp"
#include "task/sentry_store.hpp"

#include <charconv>

namespace nv::task {
namespace {

using Table = std::map<std::string, std::vector<TaskInfo>>;

// A weekly setting's index in ExecuteDate is the weekday and its text the mode, while a dated
// setting's text is the date itself and the mode is fixed to kModeOnce. Empty weekly modes are
// entered too, and sentrySrv passes over them. The time is normalized because it becomes part of
// the lookup key.
void addSetting(Table& table, const std::string& id, const playSetting& setting) {
    const std::string time = NormalizeTimeOfDay(setting.ExecuteTime);
    for (std::size_t i = 0; i < setting.ExecuteDate.size(); ++i) {
        const std::string& v = setting.ExecuteDate[i];
        if (setting.ExecuteType == ExecuteWeekType) {
            table[WeekKey(static_cast<int>(i), time)].push_back({id, v});
        } else if (setting.ExecuteType == ExecuteDateType) {
            const auto date = common::utils::ParseDate(v, '-');
            if (!date) {
                logger()->error("task play date format failed {}", "parsing time \"" + v + "\" as \"YYYY-MM-DD\"");
                continue;
            }
            table[DateKey(common::utils::FormatDate(*date, '-'), time)].push_back({id, kModeOnce});
        }
    }
}

Table buildTable(const std::vector<taskPlaySettings>& tasks) {
    Table table;
    for (const auto& task : tasks) {
        const std::string id = HexId(task.Id);
        // A list of settings replaces the single one entirely, so a list that is present but empty
        // schedules nothing for the task.
        if (task.PlaySettings) {
            for (const auto& setting : *task.PlaySettings) addSetting(table, id, setting);
        } else {
            addSetting(table, id, task.PlaySetting);
        }
    }
    return table;
}

// The weekday and the time of a weekly key; nothing for a dated one.
std::optional<std::pair<int, std::string>> splitWeekKey(const std::string& key) {
    const auto hash = key.find('#');
    if (hash == std::string::npos) return std::nullopt;
    int weekday = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + hash, weekday);
    // The number must fill everything before the '#': "3#x" gives weekday 3 and "x", while "3a#x"
    // gives nothing.
    if (ec != std::errc() || end != key.data() + hash) return std::nullopt;
    return std::pair{weekday, key.substr(hash + 1)};
}

}  // namespace

Sentry::Sentry(ClockSource source) : source_(std::move(source)) {}

Sentry::~Sentry() {
    clockThread_.request_stop();
    // The scheduler thread waits in Pop and is joined when its jthread is destroyed. Without this
    // close the join would never return.
    clock.Close();  // ends the scheduler routine once it has taken what waits
}

Status Sentry::GetCourseMap() {
    std::scoped_lock rebuild(reload_);
    // reload_ spans the read and the swap, so a slower rebuild cannot put older data over newer.
    // locker is taken only for the swap, so lookups do not wait on storage, and a failed read
    // keeps the former map. GetTaskTimeScheduleT works the same way.
    auto days = dbGetCourseList();
    if (!days) return std::unexpected(days.error());
    std::map<std::string, int> swaps;
    for (const auto& day : *days) swaps[day.Date] = day.Week;
    std::scoped_lock lk(locker);
    course = std::move(swaps);
    return {};
}

Status Sentry::GetTaskTimeScheduleT() {
    std::scoped_lock rebuild(reload_);
    auto tasks = dbGetTaskPlaySettings();
    if (!tasks) return std::unexpected(tasks.error());
    Table table = buildTable(*tasks);
    std::scoped_lock lk(locker);
    scheduleTable = std::move(table);
    return {};
}

void Sentry::StartScheduler(PlayHook play) {
    // A second call does nothing, and its hook is dropped.
    if (schedulerThread_.joinable()) return;
    schedulerThread_ = std::jthread([this, play = std::move(play)] { sentrySrv(play); });
}

void Sentry::sentrySrv(const PlayHook& play) {
    while (auto key = clock.Pop()) {
        // The entries are copied out so that play and the storage updates run without locker,
        // which the rebuild below takes again.
        std::vector<TaskInfo> entries;
        {
            std::scoped_lock lk(locker);
            if (auto it = scheduleTable.find(*key); it != scheduleTable.end()) entries = it->second;
        }
        std::vector<std::string> toClear, toLoop;
        for (const auto& entry : entries) {
            if (entry.Mode.empty()) continue;
            // Stop skips a single occurrence: the task is not played now, and its slot turns to
            // kModeLoop, so it plays when the same weekday and time come round again.
            if (entry.Mode == kModeStop) {
                toLoop.push_back(entry.Id);
                continue;
            }
            // Insert is the opposite: it plays now, whether or not the start succeeds, and its
            // slot is then emptied so that it does not play the following week.
            if (entry.Mode == kModeInsert) toClear.push_back(entry.Id);
            (void)play(entry.Id);  // a task that cannot start now is not retried
        }
        if (toClear.empty() && toLoop.empty()) continue;
        const auto weekly = splitWeekKey(*key);
        // A dated key names no weekday slot to rewrite.
        if (!weekly) continue;
        const auto& [weekday, time] = *weekly;
        for (const auto& id : toClear) (void)UpdateTaskSchedule(id, time, "", weekday);
        for (const auto& id : toLoop) (void)UpdateTaskSchedule(id, time, kModeLoop, weekday);
        // The table in memory still holds the consumed modes until this rebuild, and a failed one
        // leaves them there. Neither reload_ nor locker may be held here, since the rebuild takes
        // both.
        if (auto st = GetTaskTimeScheduleT(); !st) logger()->error("schedule table rebuild failed: {}", st.error().msg);
    }
}

// Expects time already normalized, as it is in a table key, and returns the storage error if the
// read or the write fails. The mode goes into both the single setting and the list, whichever of
// them match.
Status Sentry::UpdateTaskSchedule(const std::string& taskId, const std::string& time, const std::string& mode,
                                  int weekday) {
    auto task = dbGetTaskPlaySetting(taskId);
    if (!task) return std::unexpected(task.error());
    const auto setMode = [&](playSetting& setting) {
        if (NormalizeTimeOfDay(setting.ExecuteTime) != time) return;
        // A setting with fewer entries than the weekday needs is left as it is, not extended.
        if (weekday < 0 || static_cast<std::size_t>(weekday) >= setting.ExecuteDate.size()) return;
        setting.ExecuteDate[weekday] = mode;
    };
    setMode(task->PlaySetting);
    if (task->PlaySettings)
        for (auto& setting : *task->PlaySettings) setMode(setting);
    return dbSetTaskPlaySetting(*task);
}

Sentry& SentryInstance() {
    static Sentry instance;
    return instance;
}

void StartSentrySrv(PlayHook play) {
    Sentry& sentry = SentryInstance();
    // Both loads come before the clock starts, so the first key is looked up in a filled table. A
    // failed load is only logged, and the scheduler still starts.
    if (auto st = sentry.GetCourseMap(); !st) common::utils::StdLog("load course swaps failed: " + st.error().msg);
    if (auto st = sentry.GetTaskTimeScheduleT(); !st)
        common::utils::StdLog("load schedule table failed: " + st.error().msg);
    sentry.StartClock();
    sentry.StartScheduler(std::move(play));
}

}  // namespace nv::task
