// The two trees of the catalogue. Each level is one aggregation over the models below
// its parent, grouped by the level's key in ascending order; a level below the top
// that fails leaves its parent without children (null).
#include "nvserver/api/iot_internal.hpp"
#include "nvserver/api/iotmodel.hpp"

#include <algorithm>
#include <optional>

namespace nv::nvserver::api {
namespace {

namespace db = common::db;
namespace json = common::json;
using boost::json::array;
using boost::json::object;

constexpr const char* kNoGroupName = "无名分组";     // group tree
constexpr const char* kNoGroup = "无分组";           // group-version tree
constexpr const char* kNoManufacturer = "无厂商";
constexpr const char* kNoVersion = "无版本";

// One row of an aggregation: its fields as a value tree, the kind of its "_id", and the
// document itself for filters on its values.
struct Row {
    object fields;
    bson_type_t idType = BSON_TYPE_EOD;
    db::BsonDoc raw;

    bool IdIsText() const { return idType == BSON_TYPE_UTF8; }
    std::string IdText() const { return IdIsText() ? std::string(fields.at("_id").as_string()) : std::string(); }
};

Result<Row> readRow(db::BsonDoc doc) {
    Row row;
    bson_iter_t it;
    if (!bson_iter_init(&it, doc.get())) return Fail("corrupt BSON document");
    while (bson_iter_next(&it)) {
        json::Value v;
        if (auto st = db::ReadValue(&it, v); !st) return std::unexpected(st.error());
        if (std::string_view(bson_iter_key(&it)) == "_id") row.idType = bson_iter_type(&it);
        row.fields[bson_iter_key(&it)] = std::move(v);
    }
    row.raw = std::move(doc);
    return row;
}

Result<std::vector<Row>> run(const std::vector<db::BsonDoc>& pipeline) {
    auto docs = models().Aggregate<db::BsonDoc>(pipeline);
    if (!docs) return std::unexpected(docs.error());
    std::vector<Row> rows;
    rows.reserve(docs->size());
    for (auto& d : *docs) {
        auto row = readRow(std::move(d));
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

db::D sortById() { return db::D{{"$sort", db::D{{"_id", 1}}}}; }

// The rows of the matching models grouped by `key`, with their number as "count".
Result<std::vector<Row>> groupBy(const db::D& match, const std::string& key) {
    return run({db::D{{"$match", match}},
                db::D{{"$group", db::D{{"_id", "$" + key}, {"count", db::D{{"$sum", 1}}}}}}, sortById()});
}

// The level's conditions: the equalities, then the class and name filters when set.
db::D conditions(std::initializer_list<std::pair<const char*, std::string_view>> equal, const std::string& cls,
                 const std::string& name) {
    db::D match;
    for (const auto& [key, value] : equal) match.Add(key, value);
    if (!cls.empty()) match.Add("class", cls);
    if (!name.empty()) match.Add("name", db::ContainsFold(name));
    return match;
}

json::Value countOf(const Row& row) {
    const json::Value* count = row.fields.if_contains("count");
    return count ? *count : json::Value(nullptr);
}

// The grouping text a row stands for, or nullopt when it is missing, not a text or empty.
std::optional<std::string> groupingText(const Row& row) {
    if (!row.IdIsText() || row.fields.at("_id").as_string().empty()) return std::nullopt;
    return row.IdText();
}

// "name" and "id" both the grouping text, or `fallback` for the empty one.
object named(const Row& row, const char* fallback, const char* type, json::Value children) {
    object node = row.fields;
    const std::string name = groupingText(row).value_or(fallback);
    node["name"] = name;
    node["id"] = name;
    node["type"] = type;
    node["children"] = std::move(children);
    return node;
}

template <class Fn>
json::Value nodes(const Result<std::vector<Row>>& rows, Fn toNode) {
    if (!rows) return nullptr;
    array out;
    for (const auto& row : *rows) out.push_back(toNode(row));
    return out;
}

// A model-name row: its text as "_id", "id" and "name"; any other row as it came.
template <class ChildrenFn>
json::Value modelNameNode(const Row& row, const char* type, ChildrenFn children) {
    if (!row.IdIsText()) return row.fields;
    object node;
    const std::string text = row.IdText();
    node["_id"] = text;
    node["id"] = text;
    node["name"] = text;
    node["count"] = countOf(row);
    node["type"] = type;
    node["children"] = children(text);
    return node;
}

}  // namespace

// --- group tree

Result<json::Value> GetModelGroup() {
    if (auto st = modelUpdateCol(); !st) return std::unexpected(st.error());
    auto rows = groupBy(db::D{}, "groupName");
    if (!rows) return std::unexpected(rows.error());
    return nodes(rows, [](const Row& row) {
        const std::string group = groupingText(row).value_or("");
        return named(row, kNoGroupName, "groupName", GetModelManufacturerByGroup(group, "", ""));
    });
}

json::Value GetModelManufacturerByGroup(const std::string& groupName, const std::string& cls, const std::string& name) {
    if (!modelUpdateCol()) return nullptr;
    auto rows = groupBy(conditions({{"groupName", groupName}}, cls, name), "manufacturer");
    json::Value level = nodes(rows, [&](const Row& row) {
        const std::string manufacturer = groupingText(row).value_or("");
        return named(row, kNoManufacturer, "groupName", GetModelByFactoryAndGroup(groupName, manufacturer, cls, name));
    });
    if (level.is_array()) {
        auto& list = level.as_array();
        // Manufacturers in descending byte order of their names.
        std::stable_sort(list.begin(), list.end(), [](const json::Value& a, const json::Value& b) {
            const auto& x = a.as_object();
            const auto& y = b.as_object();
            if (x.at("type").as_string() != y.at("type").as_string())
                return x.at("type").as_string() > y.at("type").as_string();
            return x.at("name").as_string() > y.at("name").as_string();
        });
    }
    return level;
}

json::Value GetModelByFactoryAndGroup(const std::string& groupName, const std::string& manufacturer,
                                      const std::string& cls, const std::string& name) {
    auto rows = groupBy(conditions({{"groupName", groupName}, {"manufacturer", manufacturer}}, cls, name), "name");
    return nodes(rows, [&](const Row& row) {
        return modelNameNode(row, "groupName", [&](const std::string& modelName) {
            return GetModelVersion(groupName, manufacturer, cls, modelName);
        });
    });
}

json::Value GetModelVersion(const std::string& groupName, const std::string& manufacturer, const std::string& cls,
                            const std::string& modelName) {
    const db::D match =
        conditions({{"groupName", groupName}, {"manufacturer", manufacturer}, {"name", modelName}}, cls, "");
    auto rows = run({db::D{{"$match", match}}, sortById()});
    return nodes(rows, [](const Row& row) -> json::Value {
        if (row.idType != BSON_TYPE_OID) return row.fields;
        object node = row.fields;
        node["id"] = node.at("_id");
        const json::Value* version = row.fields.if_contains("version");
        if (!version) node["name"] = nullptr;
        else if (version->is_string() && version->as_string().empty()) node["name"] = kNoVersion;
        else node["name"] = *version;
        return node;
    });
}

// --- group-version tree

Result<json::Value> GetModelGroupVersion(const std::string& cls, const std::string& name) {
    if (auto st = modelUpdateCol(); !st) return std::unexpected(st.error());
    auto rows = groupBy(conditions({}, cls, name), "groupName");
    if (!rows) return std::unexpected(rows.error());
    return nodes(rows, [&](const Row& row) {
        const std::string group = groupingText(row).value_or("");
        return named(row, kNoGroup, "groupName", GetGroupManufacturerByGroup(group, cls, name));
    });
}

json::Value GetGroupManufacturerByGroup(const std::string& groupName, const std::string& cls, const std::string& name) {
    if (!modelUpdateCol()) return nullptr;
    auto rows = groupBy(conditions({{"groupName", groupName}}, cls, name), "manufacturer");
    return nodes(rows, [&](const Row& row) {
        const std::string manufacturer = groupingText(row).value_or("");
        return named(row, kNoManufacturer, "manufacturer",
                     GetModelListByGroupVersion(groupName, manufacturer, cls, name));
    });
}

json::Value GetModelListByGroupVersion(const std::string& groupName, const std::string& manufacturer,
                                       const std::string& cls, const std::string& name) {
    auto rows = groupBy(conditions({{"groupName", groupName}, {"manufacturer", manufacturer}}, cls, name), "name");
    return nodes(rows, [&](const Row& row) {
        return modelNameNode(row, "model", [&](const std::string& modelName) {
            return GetVersionByNameAndFactory(cls, modelName, groupName, manufacturer);
        });
    });
}

// The test server computes only a $group's first accumulator, so the id of the first
// model of each version is read with a find in store order, the order $first meets them.
json::Value GetVersionByNameAndFactory(const std::string& cls, const std::string& modelName,
                                       const std::string& groupName, const std::string& manufacturer) {
    const db::D match =
        conditions({{"groupName", groupName}, {"manufacturer", manufacturer}, {"name", modelName}}, cls, "");
    auto rows = groupBy(match, "version");
    if (!rows) return nullptr;
    array out;
    for (const auto& row : *rows) {
        db::D first = match;
        db::D equal;
        bson_iter_t it;
        if (bson_iter_init_find(&it, row.raw.get(), "_id")) bson_append_iter(equal.get(), "$eq", 3, &it);
        first.Add("version", equal);
        auto model = models().FindOne<json::Value>(first, {db::BsonDoc{}, db::D{{"_id", 1}}});
        if (!model) return nullptr;
        const std::string version = groupingText(row).value_or(kNoVersion);
        object node;
        node["_id"] = version;
        node["name"] = version;
        node["version"] = version;
        node["id"] = model->as_object().at("_id");
        node["count"] = countOf(row);
        node["type"] = "version";
        out.push_back(std::move(node));
    }
    return out;
}

}  // namespace nv::nvserver::api
