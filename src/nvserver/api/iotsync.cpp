/*
 * Writes a batch of model texts to the catalogue in two passes, first parsing them all, then
 * upserting those that parsed. One bad text or failed update is counted and does not stop the
 * rest.
 */
#include "nvserver/api/iot_internal.hpp"
#include "nvserver/api/iotmodel.hpp"

#include <chrono>

namespace nv::nvserver::api {

namespace db = common::db;

Result<SyncCounts> SyncModel(const std::vector<std::string>& contents) {
    if (auto client = db::GetClient(); !client) return std::unexpected(client.error());
    // The deadline is fixed before parsing starts, so parsing uses up part of it.
    const db::Collection store(kModelCollection, std::chrono::steady_clock::now() + db::SelectTimeout);
    SyncCounts counts;
    std::vector<model::IotModel> parsed;
    parsed.reserve(contents.size());
    for (const auto& text : contents) {
        auto m = common::json::Unmarshal<model::IotModel>(text);
        if (m) parsed.push_back(std::move(*m));
        else ++counts.Invalid;
    }
    for (const auto& m : parsed) {
        // A model without an id lands on the zero id, as Oid makes of "".
        const auto updated = store.UpdateOne(db::D{{"_id", db::Oid{m.Id}}}, db::D{{"$set", m}}, {.upsert = true});
        ++(updated ? counts.Updated : counts.Failed);
    }
    return counts;
}

}  // namespace nv::nvserver::api
