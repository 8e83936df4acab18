#include "common/json/json.hpp"
#include "common/websrv/context.hpp"
#include "nvserver/model/reply.hpp"
#include "system/scenario/scenario.hpp"
#include "system/scenario/scenario_internal.hpp"

namespace nv::system::scenario {
namespace {

using common::websrv::Context;
using nvserver::model::Reply;

// The body of a delete: one key, a hex id or an alter id.
struct scenarioKey {
    std::string Id;
};
constexpr auto NvFields(std::type_identity<scenarioKey>) {
    using common::json::Field;
    return std::tuple{Field("id", &scenarioKey::Id)};
}

// "id" is not read: the id comes from "alterid" or is made here.
void newScenario(Context& c) {
    srvmagn::Scenario req;
    if (auto st = c.BindJSON(req); !st) return Reply(c, st);
    Reply(c, gScnSrv()->add(req));
}

void deleteScenario(Context& c) {
    scenarioKey req;
    if (auto st = c.BindJSON(req); !st) return Reply(c, st);
    Reply(c, gScnSrv()->remove(req.Id));
}

void scenariosList(Context& c) { Reply(c, {}, common::json::ToValue(gScnSrv()->list())); }

// Only the name changes; "alterid" and "standby" are not read.
void updateScenario(Context& c) {
    srvmagn::Scenario req;
    if (auto st = c.BindJSON(req); !st) return Reply(c, st);
    Reply(c, gScnSrv()->rename(req.Id, req.Name));
}

}  // namespace

std::vector<srvmagn::RouteHandler> Routes() {
    return {
        {"post", "/scenario/new", "scenario", newScenario},
        {"post", "/scenario/delete", "scenario", deleteScenario},
        {"get", "/scenario/list", "", scenariosList},
        {"post", "/scenario/update", "scenario", updateScenario},
    };
}

}  // namespace nv::system::scenario
