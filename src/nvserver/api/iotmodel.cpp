/*
 * Stores, changes, deletes and lists the catalogue's model records, and supplies the collection
 * handle and the name filter that its other queries share. Name, version, class and manufacturer
 * together identify a model: sameFour builds that filter, NewModel counts its matches before
 * inserting, and UpdateModel looks up the match before writing. Storage errors are handed to the
 * caller, except that GetUniqueModel turns "no document" into an empty model.
 */
#include "nvserver/api/iotmodel.hpp"

#include "nvserver/api/iot_internal.hpp"

namespace nv::nvserver::api {
namespace {

namespace db = common::db;
using model::IotModel;

db::D sameFour(const std::string& name, const std::string& version, const std::string& cls,
               const std::string& manufacturer) {
    return db::D{{"name", name}, {"version", version}, {"class", cls}, {"manufacturer", manufacturer}};
}

// The projection limits each record to three fields; the default empty sort asks for no particular
// order.
db::FindOpts idClassName(db::BsonDoc sort = {}) {
    return {std::move(sort), db::D{{"_id", 1}, {"class", 1}, {"name", 1}}};
}

}  // namespace

const db::Collection& models() {
    static const db::Collection coll(kModelCollection);
    return coll;
}

db::D nameContains(const std::string& name) { return db::D{{"name", db::ContainsFold(name)}}; }

Status modelUpdateCol() {
    // One update per key, stopping at the first failure. Keys already done stay filled, and a
    // repeated run no longer matches them, so calling this again is harmless.
    for (const char* key : model::ModelColAddWhenUpdate) {
        auto done = models().UpdateMany(db::D{{key, db::D{{"$exists", false}}}}, db::D{{"$set", db::D{{key, ""}}}});
        if (!done) return std::unexpected(done.error());
    }
    return {};
}

Result<std::int64_t> JudgeModelName(const std::string& name, const std::string& version, const std::string& cls,
                                    const std::string& manufacturer) {
    return models().CountDocuments(sameFour(name, version, cls, manufacturer));
}

Result<IotModel> GetUniqueModel(const std::string& name, const std::string& version, const std::string& cls,
                                const std::string& manufacturer) {
    auto found = models().FindOne<IotModel>(sameFour(name, version, cls, manufacturer));
    if (!found && db::IsNoDocuments(found.error())) return IotModel{};
    return found;
}

Status NewModel(IotModel m) {
    auto twins = JudgeModelName(m.Name, m.Version, m.Class, m.Manufacturer);
    if (!twins) return std::unexpected(twins.error());
    if (*twins > 0) return Fail("模型名相同不能添加");
    // Drops any id the caller sent, so the insert cannot reuse that of an existing model.
    m.Id.clear();
    auto inserted = models().InsertOne(m);
    if (!inserted) return std::unexpected(inserted.error());
    return {};
}

Status UpdateModel(const IotModel& m) {
    auto twin = GetUniqueModel(m.Name, m.Version, m.Class, m.Manufacturer);
    if (!twin) return std::unexpected(twin.error());
    // An empty id means no twin was found, and a twin with m's own id is the model itself. Saving
    // "a" with its four values unchanged finds "a" and passes; finding "b" is refused.
    if (!twin->Id.empty() && twin->Id != m.Id) return Fail("模型名相同不能修改");
    auto done = models().UpdateOne(db::D{{"_id", db::Oid{m.Id}}}, db::D{{"$set", m}});
    if (!done) return std::unexpected(done.error());
    return {};
}

Status DeleteModel(const std::vector<std::string>& ids) {
    auto done = models().DeleteMany(db::D{{"_id", db::D{{"$in", db::Oids(ids)}}}});
    if (!done) return std::unexpected(done.error());
    return {};
}

Result<IotModel> GetModelInfo(const std::string& id) { return models().FindOne<IotModel>(db::D{{"_id", db::Oid{id}}}); }

Result<std::vector<IotModel>> GetModelList(const std::string& cls, const std::string& name) {
    db::A conditions;
    if (!cls.empty()) conditions.Add(db::D{{"class", cls}});
    // Added even for an empty name, so the array has at least one condition; MongoDB rejects an
    // empty $and.
    conditions.Add(nameContains(name));
    return models().Find<IotModel>(db::D{{"$and", conditions}}, idClassName());
}

Result<std::vector<IotModel>> GetModelListByGroup(const std::string& cls, const std::string& name,
                                                  const std::string& groupName) {
    db::A conditions;
    // Unlike class and name, the group is not skipped when empty: "" selects the models whose
    // group is the empty text.
    conditions.Add(db::D{{"groupName", groupName}});
    if (!cls.empty()) conditions.Add(db::D{{"class", cls}});
    if (!name.empty()) conditions.Add(nameContains(name));
    return models().Find<IotModel>(db::D{{"$and", conditions}}, idClassName(db::D{{"class", 1}}));
}

Result<std::vector<std::string>> GetModelClassList() { return models().Distinct("class", db::D{}); }

Status DelModelGroupVersion(const std::string& groupName) {
    auto done = models().DeleteMany(db::D{{"groupName", groupName}});
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace nv::nvserver::api
