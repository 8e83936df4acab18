#include "nvserver/api/statistic.hpp"

#include "common/db/db.hpp"
#include "common/utils/date.hpp"

#include <chrono>
#include <map>
#include <vector>

namespace nv::nvserver::api {
namespace {

namespace db = common::db;

template <class T>
Status insertFresh(const char* coll, T record) {
    record.Id.clear();  // the zero id is not stored, so the store makes one
    auto id = db::Collection(coll).InsertOne(record);
    if (!id) return std::unexpected(id.error());
    return {};
}

// `records` in time order. Each device has at most one open "enter": an "exit" closes it,
// a repeated "enter" and an "exit" without one are ignored.
std::int64_t poweredSeconds(const std::vector<model::Power>& records, std::int64_t end) {
    std::map<std::string, std::int64_t> openSince;
    std::int64_t total = 0;
    for (const auto& r : records) {
        const auto open = openSince.find(r.DevId);
        if (r.Type == model::kPowerEnter) {
            if (open == openSince.end()) openSince.emplace(r.DevId, r.Timestamp);
        } else if (open != openSince.end()) {
            total += r.Timestamp - open->second;
            openSince.erase(open);
        }
    }
    for (const auto& [device, since] : openSince) total += end - since;
    return total;
}

}  // namespace

Status NewPowerRecord(const model::Power& record) { return insertFresh(kPowerCollection, record); }

Status NewOfflineRecord(const model::Offline& record) { return insertFresh(kOfflineCollection, record); }

Status StatisticPowerTime(std::int64_t start, std::int64_t end) {
    if (start < 0 || start >= end) return {};
    // One deadline for the whole sum, the read and the store together.
    const auto deadline = std::chrono::steady_clock::now() + db::SelectTimeout;
    const db::D filter{{"type", db::D{{"$in", db::A{model::kPowerEnter, model::kPowerExit}}}},
                       {"timestamp", db::D{{"$gte", start}, {"$lte", end}}}};
    // Three workers store events side by side, so the store's own order is not the time order.
    auto records = db::Collection(kPowerCollection, deadline)
                       .Find<model::Power>(filter, {.sort = db::D{{"timestamp", 1}, {"_id", 1}}});
    if (!records) return std::unexpected(records.error());

    const model::PowerTime day{common::utils::FormatDate(common::utils::LocalDate(start), '-'),
                               poweredSeconds(*records, end), start};
    auto stored =
        db::Collection(kRuntimeCollection, deadline).ReplaceOne(db::D{{"_id", day.Id}}, day, {.upsert = true});
    if (!stored) return std::unexpected(stored.error());
    return {};
}

}  // namespace nv::nvserver::api
