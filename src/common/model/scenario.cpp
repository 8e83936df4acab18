#include "common/model/scenario.hpp"

#include "common/db/db.hpp"

namespace nv::common::model {
namespace {

using db::D;

const db::Collection& scenarios() {
    static const db::Collection coll(kScenarioCollection);
    return coll;
}

}  // namespace

Status DbInitScnIndex() {
    return scenarios().CreateIndexes({{.keys = D{{"name", 1}}, .unique = true, .sparse = true},
                                      {.keys = D{{"alter_id", 1}}, .unique = true, .sparse = true}});
}

Result<std::vector<Scenario>> DbGetScenario() { return scenarios().Find<Scenario>(D{}); }

Status DbNewScenario(const Scenario& scn) {
    auto id = scenarios().InsertOne(scn);
    if (!id) return std::unexpected(id.error());
    return {};
}

Status DbDeleteScenario(const std::string& id) {
    const D filter = db::IsOidHex(id) ? D{{"_id", db::Oid{id}}} : D{{"alter_id", id}};
    auto n = scenarios().DeleteOne(filter);
    if (!n) return std::unexpected(n.error());
    return {};
}

Status DbUpdateScenario(const Scenario& scn) {
    auto r = scenarios().UpdateOne(D{{"_id", db::Oid{scn.Id}}}, D{{"$set", D{{"name", scn.Name}}}});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace nv::common::model
