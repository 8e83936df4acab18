/*
 * Takes statistic events from a channel and passes the well-formed ones to the api functions. Each
 * worker pops an event, handle picks the handler by "type", and the handler reads its typed fields
 * from the map. Results of the api calls are ignored, so a sender learns nothing of a failure.
 * With several workers, events may be stored out of order.
 */
#include "nvserver/statistic/statistic.hpp"

#include "common/utils/date.hpp"
#include "nvserver/api/statistic.hpp"

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace nv::nvserver::statistic {
namespace {

using common::StatisticEvent;

// The pointer form of any_cast gives null on another type instead of throwing. The result points
// into the event and is valid only as long as it.
const std::string* text(const StatisticEvent& event, const char* key) {
    const auto it = event.find(key);
    return it == event.end() ? nullptr : std::any_cast<std::string>(&it->second);
}

// any_cast matches the exact type, and int64_t is long on some platforms and long long on others,
// so both are tried.
std::optional<std::int64_t> integer(const StatisticEvent& event, const char* key) {
    const auto it = event.find(key);
    if (it == event.end()) return std::nullopt;
    if (const auto* v = std::any_cast<std::int64_t>(&it->second)) return *v;
    if (const auto* v = std::any_cast<long long>(&it->second)) return *v;
    if (const auto* v = std::any_cast<int>(&it->second)) return *v;
    return std::nullopt;
}

void handle(const StatisticEvent& event) {
    const std::string* type = text(event, "type");
    if (!type) return;
    if (*type == "device/power") NewPowerRecord(event);
    else if (*type == "device/offline") NewOfflineRecord(event);
    else if (*type == "device/time") StatisticPowerTime(event);
}

}  // namespace

void Statistic::start() const {
    // The lambda captures nothing, so a temporary Statistic may end right after this call.
    for (int i = 0; i < Worker; ++i) std::thread([] { RunWorker(common::StatisticChan()); }).detach();
}

void RunWorker(common::utils::Chan<StatisticEvent>& events) {
    while (auto event = events.Pop()) handle(*event);
}

void NewPowerRecord(const StatisticEvent& event) {
    const auto* id = text(event, "id");
    const auto* ip = text(event, "ip");
    const auto* status = text(event, "status");
    const auto timestamp = integer(event, "timestamp");
    // Only presence is tested: an empty string or a timestamp of 0 is passed on.
    if (!id || !ip || !status || !timestamp) return;
    (void)api::NewPowerRecord({"", *id, *status, *ip, *timestamp});
}

void NewOfflineRecord(const StatisticEvent& event) {
    const auto* id = text(event, "id");
    const auto* ip = text(event, "ip");
    const auto timestamp = integer(event, "timestamp");
    if (!id || !ip || !timestamp) return;
    (void)api::NewOfflineRecord({"", *id, *ip, *timestamp});
}

void StatisticPowerTime(const StatisticEvent& event) {
    const auto* date = text(event, "date");
    const auto day = date ? common::utils::ParseDate(*date, '/') : std::nullopt;
    if (!day) return;
    const std::int64_t start = common::utils::LocalTimeOf(*day, 0, 0, 0);
    const std::int64_t end = common::utils::LocalTimeOf(*day, 23, 59, 59);
    // The bounds are copied, as the event may be gone before the thread runs; the worker is free
    // for the next event meanwhile.
    std::thread([start, end] { (void)api::StatisticPowerTime(start, end); }).detach();
}

}  // namespace nv::nvserver::statistic
