#pragma once
// The IoT device model of the catalogue (collection "model"). Its free-form parts are
// value trees, stored as the nested documents they came as and given back unchanged.
#include "common/json/json.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nv::nvserver::model {

// A free-form JSON object: only the browser and the devices read it.
using FreeObject = std::map<std::string, common::json::Value>;
using FreeObjects = std::optional<std::vector<FreeObject>>;  // null (absent) differs from []

struct IotModelProperty {
    std::string Key;
    std::string Type;
    std::string Name;
    common::json::Value Value;
    FreeObjects Options;
    std::string Description;
    bool Force = false;
};
constexpr auto NvFields(std::type_identity<IotModelProperty>) {
    using common::json::Field;
    return std::tuple{Field("key", &IotModelProperty::Key),
                      Field("type", &IotModelProperty::Type),
                      Field("name", &IotModelProperty::Name),
                      Field("value", &IotModelProperty::Value),
                      Field("options", &IotModelProperty::Options),
                      Field("description", &IotModelProperty::Description),
                      Field("force", &IotModelProperty::Force)};
}

// Every field is stored, absent lists and objects as null; "_id" only when the id is set.
struct IotModel {
    // Object id, 24 hex digits; the zero id too, where a sync files models without one. "" is none.
    std::string Id;
    std::string Class;
    std::string Name;
    std::string Group;
    std::string GroupName;
    std::string Manufacturer;
    std::string Version;
    std::string Description;
    FreeObjects Resource;
    std::string Handler;
    std::optional<FreeObject> States;
    FreeObjects Event;
    std::optional<std::vector<std::string>> Control;
    std::optional<std::vector<IotModelProperty>> Proterty;
    FreeObjects Children;
};
constexpr auto NvFields(std::type_identity<IotModel>) {
    using common::json::Field;
    return std::tuple{Field("id", &IotModel::Id).Bson("_id").Oid().ZeroId(),
                      Field("class", &IotModel::Class),
                      Field("name", &IotModel::Name),
                      Field("group", &IotModel::Group),
                      Field("groupName", &IotModel::GroupName),
                      Field("manufacturer", &IotModel::Manufacturer),
                      Field("version", &IotModel::Version),
                      Field("description", &IotModel::Description),
                      Field("resource", &IotModel::Resource),
                      Field("handler", &IotModel::Handler),
                      Field("states", &IotModel::States).OmitEmpty(),
                      Field("event", &IotModel::Event).OmitEmpty(),
                      Field("control", &IotModel::Control),
                      Field("properities", &IotModel::Proterty),
                      Field("children", &IotModel::Children)};
}

// The grouping keys every model must carry before a tree is built, in this order.
inline constexpr const char* ModelColAddWhenUpdate[] = {"groupName", "version", "manufacturer"};

}  // namespace nv::nvserver::model
