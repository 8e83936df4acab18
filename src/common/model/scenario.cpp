#include "common/model/scenario.hpp"

#include "common/db/db.hpp"

namespace nv::common::model {
namespace {

using db::D;

db::Collection scenarios(common::db::Deadline deadline = common::db::CallDeadline()) {
    return db::Collection(kScenarioCollection, deadline);
}

}  // namespace

Status DbInitScnIndex() {
    return scenarios().CreateIndexes({{.keys = D{{"name", 1}}, .unique = true, .sparse = true},
                                      {.keys = D{{"alter_id", 1}}, .unique = true, .sparse = true}});
}

Result<std::vector<Scenario>> DbGetScenario() { return scenarios().Find<Scenario>(D{}); }

Status DbNewScenario(const Scenario& scn, common::db::Deadline deadline) {
    auto id = scenarios(deadline).InsertOne(scn);
    if (!id) return std::unexpected(id.error());
    return {};
}

Status DbDeleteScenario(const std::string& id, common::db::Deadline deadline) {
    const D filter = db::IsOidHex(id) ? D{{"_id", db::Oid{id}}} : D{{"alter_id", id}};
    auto n = scenarios(deadline).DeleteOne(filter);
    if (!n) return std::unexpected(n.error());
    return {};
}

Status DbUpdateScenario(const Scenario& scn, common::db::Deadline deadline) {
    auto r = scenarios(deadline).UpdateOne(D{{"_id", db::Oid{scn.Id}}}, D{{"$set", D{{"name", scn.Name}}}});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace nv::common::model
