#pragma once
// Storage queries of the IoT device model catalogue (collection "model"): the records
// and their lists, the two trees the browser shows, and the update from model files.
// Every operation runs under the storage deadline and passes the driver's error on.
#include "common/json/json.hpp"
#include "common/utils/error.hpp"
#include "nvserver/model/iotmodel.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nv::nvserver::api {

// --- records and lists
// Refuses a model whose name, version, class and manufacturer another has; the new
// model gets a fresh id.
Status NewModel(model::IotModel m);
// The number of models with exactly these four values.
Result<std::int64_t> JudgeModelName(const std::string& name, const std::string& version, const std::string& cls,
                                    const std::string& manufacturer);
// The first model with exactly these four values; an empty model when there is none.
Result<model::IotModel> GetUniqueModel(const std::string& name, const std::string& version, const std::string& cls,
                                       const std::string& manufacturer);
// Sets every field on the model with m's id, unless another model has its four values.
Status UpdateModel(const model::IotModel& m);
Status DeleteModel(const std::vector<std::string>& ids);
Result<model::IotModel> GetModelInfo(const std::string& id);
// Models with only id, class and name filled; the name is matched as a literal part,
// letter case ignored, the class exactly when it is not empty.
Result<std::vector<model::IotModel>> GetModelList(const std::string& cls, const std::string& name);
// As GetModelList within one group (also the empty one), sorted by class.
Result<std::vector<model::IotModel>> GetModelListByGroup(const std::string& cls, const std::string& name,
                                                         const std::string& groupName);
Result<std::vector<std::string>> GetModelClassList();
// Deletes every model of the group.
Status DelModelGroupVersion(const std::string& groupName);

// --- trees: lists of nodes; a level below the top that fails gives null
// group -> manufacturer -> model name -> model
Result<common::json::Value> GetModelGroup();
common::json::Value GetModelManufacturerByGroup(const std::string& groupName, const std::string& cls,
                                                const std::string& name);
common::json::Value GetModelByFactoryAndGroup(const std::string& groupName, const std::string& manufacturer,
                                              const std::string& cls, const std::string& name);
common::json::Value GetModelVersion(const std::string& groupName, const std::string& manufacturer,
                                    const std::string& cls, const std::string& modelName);
// group -> manufacturer -> model name -> version, with the class and name filters at every level
Result<common::json::Value> GetModelGroupVersion(const std::string& cls, const std::string& name);
common::json::Value GetGroupManufacturerByGroup(const std::string& groupName, const std::string& cls,
                                                const std::string& name);
common::json::Value GetModelListByGroupVersion(const std::string& groupName, const std::string& manufacturer,
                                               const std::string& cls, const std::string& name);
common::json::Value GetVersionByNameAndFactory(const std::string& cls, const std::string& modelName,
                                               const std::string& groupName, const std::string& manufacturer);

// --- the update from model files
struct SyncCounts {
    int Invalid = 0;
    int Updated = 0;
    int Failed = 0;
};
// Parses each text as a model and sets it, with upsert, on the model with its id (a
// model without one on the zero id); texts that don't parse are invalid. The updates
// share one storage deadline, and those begun after it count as failed.
Result<SyncCounts> SyncModel(const std::vector<std::string>& contents);

}  // namespace nv::nvserver::api
