#pragma once
// The device scenarios of the collection "scenario": the stored record, its indexes
// (unique and sparse on "name" and on "alter_id") and the five storage functions.
#include "common/db/deadline.hpp"
#include "common/json/fields.hpp"
#include "common/utils/error.hpp"

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace nv::common::model {

inline constexpr const char* kScenarioCollection = "scenario";

struct Scenario {
    std::string Id;       // object id; the zero id is left out, so the store assigns one
    std::string AlterId;  // the alternative id of a built-in scenario
    std::string Name;
    bool Standby = false;
};

constexpr auto NvFields(std::type_identity<Scenario>) {
    using json::Field;
    return std::tuple{Field("Id", &Scenario::Id).Bson("_id").Oid(),
                      Field("AlterId", &Scenario::AlterId).Bson("alter_id").BsonOmitEmpty(),
                      Field("Name", &Scenario::Name).Bson("name"), Field("Standby", &Scenario::Standby).Bson("standby")};
}

// Creates both indexes in one request; existing ones are no error.
Status DbInitScnIndex();
// Every stored scenario, in the store's order.
Result<std::vector<Scenario>> DbGetScenario();
// Inserts one; a name or alternative id already taken fails with the store's duplicate-key error.
Status DbNewScenario(const Scenario& scn, common::db::Deadline deadline = common::db::CallDeadline());
// By "_id" when `id` is 24 hex digits, else by "alter_id"; at most one; no match is no error.
Status DbDeleteScenario(const std::string& id, common::db::Deadline deadline = common::db::CallDeadline());
// Sets only "name" of the scenario with the record's id; no match is no error.
Status DbUpdateScenario(const Scenario& scn, common::db::Deadline deadline = common::db::CallDeadline());

}  // namespace nv::common::model
