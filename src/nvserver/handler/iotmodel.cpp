// The catalogue's routes. Bodies are read into the records by their field tables.
#include "common/db/collection.hpp"
#include "common/db/doc.hpp"
#include "common/httputils/httputils.hpp"
#include "nvserver/api/iotmodel.hpp"
#include "nvserver/handler/handler.hpp"
#include "nvserver/handler/modelsync.hpp"
#include "nvserver/model/reply.hpp"

namespace nv::nvserver::handler {
namespace {

using common::websrv::Context;
using model::IotModel;

struct groupBody {
    std::string Name;
};
// Has to stay in the namespace of its struct: the library finds the table by argument-dependent
// lookup through the type_identity tag. The same goes for the tables below.
constexpr auto NvFields(std::type_identity<groupBody>) {
    using common::json::Field;
    return std::tuple{Field("name", &groupBody::Name)};
}

struct filterBody {
    std::string Class;
    std::string Name;
};
constexpr auto NvFields(std::type_identity<filterBody>) {
    using common::json::Field;
    return std::tuple{Field("class", &filterBody::Class), Field("name", &filterBody::Name)};
}

struct idBody {
    std::string Id;
};
constexpr auto NvFields(std::type_identity<idBody>) {
    using common::json::Field;
    return std::tuple{Field("id", &idBody::Id).Oid().ZeroId()};
}

// Plain texts: a text that is no object id is passed over, not refused.
struct deleteBody {
    std::string Id;
    std::vector<std::string> Ids;
};
constexpr auto NvFields(std::type_identity<deleteBody>) {
    using common::json::Field;
    return std::tuple{Field("id", &deleteBody::Id), Field("ids", &deleteBody::Ids)};
}

void GetModelGroup(Context& c) { model::Reply(c, api::GetModelGroup()); }

void GetModelGroupList(Context& c) {
    model::BindAndReply<groupBody>(c, [](const groupBody& b) { return api::GetModelListByGroup("", "", b.Name); });
}

// The same query as the POST form below, with both filters left empty.
void GetModelGroupVersion(Context& c) { model::Reply(c, api::GetModelGroupVersion("", "")); }

void FilterModelGroupVersion(Context& c) {
    model::BindAndReply<filterBody>(c, [](const filterBody& b) { return api::GetModelGroupVersion(b.Class, b.Name); });
}

void DelModelGroupVersion(Context& c) {
    model::BindAndReply<groupBody>(c, [](const groupBody& b) { return api::DelModelGroupVersion(b.Name); });
}

void NewModel(Context& c) {
    // Takes the record by value, since it is changed and then moved on. Both checks come before
    // the store is reached, so a refused model leaves no trace.
    model::BindAndReply<IotModel>(c, [](IotModel m) -> Status {
        if (m.Class.empty()) return Fail("未指定模型类别");
        if (m.Name.empty()) return Fail("模型名不能为空");
        // An id sent by the client is dropped here, so it cannot decide under which id the new
        // model is stored.
        m.Id.clear();
        return api::NewModel(std::move(m));
    });
}

void GetModelList(Context& c) {
    model::BindAndReply<filterBody>(c, [](const filterBody& b) { return api::GetModelList(b.Class, b.Name); });
}

void GetModelInfo(Context& c) {
    model::BindAndReply<idBody>(c, [](const idBody& b) -> Result<IotModel> {
        // An empty id gets the "no documents" error at once, without a query.
        if (b.Id.empty()) return Fail(common::db::kErrNoDocuments);
        return api::GetModelInfo(b.Id);
    });
}

// Accepts a single "id", a list "ids", or both, and merges them into one list for one call of
// api::DeleteModel.
void DeleteModel(Context& c) {
    deleteBody b;
    if (auto st = c.BindJSON(b); !st) return model::Reply(c, st);
    if (!b.Id.empty()) b.Ids.push_back(b.Id);
    // Runs after the merge, so the single id passes the same filter. With id "abc" and one
    // well-formed entry in "ids", only that entry is left.
    std::erase_if(b.Ids, [](const std::string& id) { return !common::db::IsOidHex(id); });
    // When the filter leaves nothing, the store is not called and the request still succeeds with
    // status 0.
    if (!b.Ids.empty())
        if (auto st = api::DeleteModel(b.Ids); !st) return model::Reply(c, st);
    common::httputils::Response(c, 0);
}

void UpdateModel(Context& c) {
    IotModel m;
    if (auto st = c.BindJSON(m); !st) return model::Reply(c, st);
    // The id names the record to change, so an update without one is refused before the store is
    // called.
    if (m.Id.empty()) return common::httputils::Response(c, 1, "模型ID不能为空");
    model::Reply(c, api::UpdateModel(m));
}

void GetModelClassList(Context& c) { model::Reply(c, api::GetModelClassList()); }

}  // namespace

// The handlers above have internal linkage, so this table is the way to reach them; SyncModel
// comes from modelsync.hpp. Method and path together tell rows apart, as with the GET and DELETE
// rows of "/iot/model/group". Clients send the paths letter for letter, so a changed spelling
// breaks them. The sync row alone leaves the default Storage class.
std::vector<Route> IotModelRoutes() {
    return {
        {"GET", "/iot/model/group", GetModelGroup},
        {"POST", "/iot/model/group/list", GetModelGroupList},
        {"GET", "/iot/model/groupvserion", GetModelGroupVersion},
        {"POST", "/iot/model/groupvserion", FilterModelGroupVersion},
        {"DELETE", "/iot/model/group", DelModelGroupVersion},
        {"POST", "/iot/model/new", NewModel},
        {"POST", "/iot/model/list", GetModelList},
        {"POST", "/iot/model/detail", GetModelInfo},
        {"POST", "/iot/model/delete", DeleteModel},
        {"POST", "/iot/model/update", UpdateModel},
        {"POST", "/iot/model/sync", SyncModel, common::websrv::RouteClass::LongJob},
        {"GET", "/iot/model/class/list", GetModelClassList},
    };
}

}  // namespace nv::nvserver::handler
