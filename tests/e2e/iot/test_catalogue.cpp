// The catalogue's records, lists and trees through the built server: a real HTTPS
// client for the routes, pymongo for what is stored.
#include "iot_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace nv::testsupport {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The keys in stored order: the comparison with keysOf() is one of vectors, so a key too few, a
// key too many and a changed order all fail. The id is stored as "_id" and not as "id".
const std::vector<std::string> kStoredKeys{"_id",         "class",    "name",    "group",    "groupName",
                                           "manufacturer", "version", "description", "resource", "handler",
                                           "states",      "event",    "control", "properities", "children"};

// Expected replies are compared as parsed values, so spacing and the order of keys don't matter.
// Invalid text throws.
value parse(const std::string& text) { return boost::json::parse(text); }

// The search goes on behind the inserted text, so a replacement that contains `from` isn't
// replaced again: "a-a" with "a" to "aa" gives "aa-aa" and ends.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The group goes into "groupName"; the separate field "group" is left out and so comes back empty.
std::string modelBody(const std::string& cls, const std::string& name, const std::string& group,
                      const std::string& manufacturer, const std::string& version) {
    object m{{"class", cls}, {"name", name}, {"groupName", group}, {"manufacturer", manufacturer}, {"version", version}};
    return boost::json::serialize(m);
}

std::string oidOf(const value& doc) { return std::string(doc.at("_id").at("$oid").as_string()); }

// The id of the one stored model named `name`.
std::string idOf(const std::string& name) {
    // Reads the whole collection on each call, so the answer reflects the changes made so far. If
    // two models share the name, the first one found is returned.
    for (const auto& doc : StoredModels())
        if (doc.at("name") == name.c_str()) return oidOf(doc);
    throw std::runtime_error("no model " + name);
}

// Boost.JSON keeps the keys of a parsed object in the order of the text, so this is the order in
// the stored document.
std::vector<std::string> keysOf(const value& v) {
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    return keys;
}

class Catalogue : public ::testing::Test {
protected:
    // Each test begins with an empty collection and so doesn't depend on the ones before it. The
    // server itself starts with the first call of Iot() and then stays, along with its settings.
    void SetUp() override {
        Iot();
        ClearModels();
    }
    static value call(const std::string& method, const std::string& path, const std::string& body = "") {
        return Iot().Call(method, path, body);
    }
    // Checks the complete reply. A failed ASSERT leaves just this helper, and the calling test
    // goes on.
    static void add(const std::string& body) {
        auto reply = call("POST", "/iot/model/new", body);
        ASSERT_EQ(reply, parse(R"({"status":0,"msg":"","data":null})")) << body;
    }
    static void add(const std::string& cls, const std::string& name, const std::string& group,
                    const std::string& manufacturer, const std::string& version) {
        add(modelBody(cls, name, group, manufacturer, version));
    }
    // Returns the "data" of a reply that is expected to succeed. A status other than 0 is recorded
    // but doesn't stop the test, and a reply without "data" makes at() throw.
    static value data(const std::string& method, const std::string& path, const std::string& body = "") {
        auto reply = call(method, path, body);
        EXPECT_EQ(reply.at("status"), 0) << path << " " << reply;
        return reply.at("data");
    }
};

TEST_F(Catalogue, RoutesAnswerWithTheirTextsAndEnvelopes) {
    add("cam", "c1", "G", "M", "1");
    add("cam", "c2", "G", "M", "2");
    const std::string id1 = idOf("c1"), id2 = idOf("c2");
    // A well-formed id that no model has, which separates "not found" from "not a valid id" in the
    // cases below.
    const std::string nobody = "0123456789abcdef01234567";
    // A list fills in the id, class and name and leaves the rest blank: the group, manufacturer
    // and version are empty here although both models have them stored. "states" and "event" are
    // absent altogether.
    const std::string listed = R"({"id":"$ID","class":"cam","name":"$NAME","group":"","groupName":"","manufacturer":"",
        "version":"","description":"","resource":null,"handler":"","control":null,"properities":null,"children":null})";
    // "$ID" would also match the start of "$ID1" and "$ID2", so this is applied to the template
    // alone and not to a request.
    auto listedAs = [&](const std::string& id, const std::string& name) {
        return replaceAll(replaceAll(listed, "$ID", id), "$NAME", name);
    };
    // The cases run in order against the same two models. Whether "data" is null or absent is part
    // of the expected reply: an update without an id leaves it out, one that clashes in name has
    // it as null. A clash rests on class, name, manufacturer and version, so the group "other"
    // doesn't make a second "c1" acceptable.
    const struct {
        std::string method, path, body, reply;
    } kCases[] = {
        {"POST", "/iot/model/new", R"({"name":"x"})", R"({"status":1,"msg":"未指定模型类别","data":null})"},
        {"POST", "/iot/model/new", R"({"class":"","name":""})", R"({"status":1,"msg":"未指定模型类别","data":null})"},
        {"POST", "/iot/model/new", R"({"class":"cam"})", R"({"status":1,"msg":"模型名不能为空","data":null})"},
        {"POST", "/iot/model/new", modelBody("cam", "c1", "other", "M", "1"),
         R"({"status":1,"msg":"模型名相同不能添加","data":null})"},
        {"POST", "/iot/model/new", R"({"class":"cam","name":"c9","id":"zz"})",
         R"({"status":1,"msg":"the provided hex string is not a valid ObjectID","data":null})"},
        {"POST", "/iot/model/new", "{bad", R"({"status":1,"msg":"invalid JSON: syntax error","data":null})"},
        {"POST", "/iot/model/list", "", R"({"status":1,"msg":"unexpected end of JSON input","data":null})"},
        {"POST", "/iot/model/update", "{}", R"({"status":1,"msg":"模型ID不能为空"})"},
        {"POST", "/iot/model/update", R"({"id":null,"class":"cam","name":"c1"})", R"({"status":1,"msg":"模型ID不能为空"})"},
        {"POST", "/iot/model/update", R"({"id":"","class":"cam","name":"c1"})", R"({"status":1,"msg":"模型ID不能为空"})"},
        {"POST", "/iot/model/update", R"({"id":"$ID2","class":"cam","name":"c1","manufacturer":"M","version":"1"})",
         R"({"status":1,"msg":"模型名相同不能修改","data":null})"},
        {"POST", "/iot/model/update", R"({"id":"$ID1","class":"cam","name":"c1","groupName":"G","manufacturer":"M","version":"1"})",
         R"({"status":0,"msg":"","data":null})"},
        {"POST", "/iot/model/update", R"({"id":"$NOBODY","class":"cam","name":"c7"})",
         R"({"status":0,"msg":"","data":null})"},
        {"POST", "/iot/model/detail", "{}", R"({"status":1,"msg":"mongo: no documents in result","data":null})"},
        {"POST", "/iot/model/detail", R"({"id":""})", R"({"status":1,"msg":"mongo: no documents in result","data":null})"},
        {"POST", "/iot/model/detail", R"({"id":"$NOBODY"})",
         R"({"status":1,"msg":"mongo: no documents in result","data":null})"},
        {"POST", "/iot/model/detail", R"({"id":"12345"})",
         R"({"status":1,"msg":"the provided hex string is not a valid ObjectID","data":null})"},
        {"POST", "/iot/model/delete", R"({"ids":"x"})",
         R"({"status":1,"msg":"json: cannot unmarshal string into field ids of type array","data":null})"},
        {"POST", "/iot/model/delete", R"({"ids":["bad","$NOBODY"]})", R"({"status":0,"msg":"操作成功"})"},
        {"POST", "/iot/model/delete", "{}", R"({"status":0,"msg":"操作成功"})"},
        {"POST", "/iot/model/sync", "", R"({"status":1,"msg":"no repository address is set","data":null})"},
        {"GET", "/iot/model/class/list", "", R"({"status":0,"msg":"","data":["cam"]})"},
        {"POST", "/iot/model/list", R"({"name":"C1"})", R"({"status":0,"msg":"","data":[)" + listedAs(id1, "c1") + "]}"},
        {"POST", "/iot/model/group/list", R"({"name":"G"})",
         R"({"status":0,"msg":"","data":[)" + listedAs(id1, "c1") + "," + listedAs(id2, "c2") + "]}"},
        {"DELETE", "/iot/model/group", R"({"name":"none"})", R"({"status":0,"msg":"","data":null})"},
        {"DELETE", "/iot/model/group", R"({"name":1})",
         R"({"status":1,"msg":"json: cannot unmarshal number 1 into field name of type string","data":null})"},
    };
    // The setting outlives a test, so it is cleared here; the sync case expects the error for an
    // address that isn't set.
    Iot().SetModelRepo("");
    // Saving c1 with its own values isn't a clash with itself. An update or a delete of an unknown
    // id reports success, so the reply alone can't show that nothing was stored; the checks after
    // the loop do.
    for (const auto& c : kCases) {
        const std::string body = replaceAll(replaceAll(replaceAll(c.body, "$ID1", id1), "$ID2", id2), "$NOBODY", nobody);
        EXPECT_EQ(call(c.method, c.path, body), parse(c.reply)) << c.method << " " << c.path << " " << body;
    }
    // Nothing above changed the two models' four values or added one.
    EXPECT_EQ(StoredModels().size(), 2u);
    EXPECT_EQ(idOf("c1"), id1);
}

// Where a sync files models without an id.
TEST_F(Catalogue, TheModelOnTheZeroIdCanBeListedOpenedChangedAndDeleted) {
    // Twenty-four zeros are a well-formed id. The test fails if a route takes this id for "no id
    // given", as it does an empty one.
    const std::string zero(24, '0');
    // Written straight into the collection, past the checks and defaults of the routes, so the
    // document lacks the keys it doesn't name here.
    InsertModels(R"([{"_id":")" + zero + R"(","class":"cam","name":"noid","groupName":"G","manufacturer":"M","version":"1"}])");
    EXPECT_EQ(data("POST", "/iot/model/list", "{}").at(0).at("id"), value(zero));
    EXPECT_EQ(data("POST", "/iot/model/group/list", R"({"name":"G"})").at(0).at("id"), value(zero));
    const value detail = data("POST", "/iot/model/detail", R"({"id":")" + zero + "\"}");
    EXPECT_EQ(detail.at("id"), value(zero));
    EXPECT_EQ(detail.at("name"), "noid");
    EXPECT_EQ(call("POST", "/iot/model/update",
                   R"({"id":")" + zero + R"(","class":"cam","name":"named","groupName":"G","manufacturer":"M","version":"1"})"),
              parse(R"({"status":0,"msg":"","data":null})"));
    // One document with the same id and the new name: the update changed the model and didn't add
    // a second one.
    ASSERT_EQ(StoredModels().size(), 1u);
    EXPECT_EQ(idOf("named"), zero);
    // A single "id" is enough for a delete; the list "ids" may be left out.
    EXPECT_EQ(call("POST", "/iot/model/delete", R"({"id":")" + zero + "\"}"), parse(R"({"status":0,"msg":"操作成功"})"));
    EXPECT_TRUE(StoredModels().empty());
}

TEST_F(Catalogue, EveryRouteNeedsTheLoginToken) {
    // The refusal of another route serves as the pattern, so the test requires the same answer
    // everywhere without fixing its wording.
    const auto refused = Fetch(Iot().api.Https(), {"GET", "/api/refresh"}).body;
    const std::pair<std::string, std::string> kRoutes[] = {
        {"GET", "/iot/model/group"},      {"POST", "/iot/model/group/list"}, {"GET", "/iot/model/groupvserion"},
        {"POST", "/iot/model/groupvserion"}, {"DELETE", "/iot/model/group"}, {"POST", "/iot/model/new"},
        {"POST", "/iot/model/list"},      {"POST", "/iot/model/detail"},     {"POST", "/iot/model/delete"},
        {"POST", "/iot/model/update"},    {"POST", "/iot/model/sync"},       {"GET", "/iot/model/class/list"},
    };
    for (const auto& [method, path] : kRoutes) {
        // Called through Fetch() because Iot().Call() would add the token. The refusal still comes
        // with HTTP 200, so the body has to be compared.
        auto reply = Fetch(Iot().api.Https(), {method, "/api" + path, {{"Content-Type", "application/json"}}, "{}"});
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(parse(reply.body), parse(refused)) << method << " " << path;
    }
}

TEST_F(Catalogue, AnEmptyCatalogueGivesEmptyLists) {
    // Status 0 is checked in data(); comparing with array() then requires an empty list, which
    // null would not satisfy.
    for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/iot/model/group", ""},
             {"GET", "/iot/model/groupvserion", ""},
             {"POST", "/iot/model/groupvserion", R"({"class":"cam","name":"x"})"},
             {"POST", "/iot/model/list", "{}"},
             {"POST", "/iot/model/group/list", "{}"},
             {"GET", "/iot/model/class/list", ""}})
        EXPECT_EQ(data(method, path, body), array()) << method << " " << path;
}

TEST_F(Catalogue, StoredDocumentsHoldEveryKeyAndFreeFormValuesComeBackUnchanged) {
    // Holds the free-form fields in mixed shapes: "states" as an object, "event" as a list, nested
    // objects, a fraction, a null and text outside ASCII. A conversion that forces one type on
    // them would show in the reply.
    const std::string full = R"({"class":"sensor","name":"t1","group":"g-author","groupName":"G","manufacturer":"M",
        "version":"2.1","description":"温度","handler":"h.js",
        "resource":[{"url":"a.png","size":{"w":1.5,"h":180}},{"list":[1,"two",null,true]}],
        "states":{"on":{"label":"开","code":1},"off":[]},
        "event":[{"name":"alarm","args":{"level":3}}],
        "control":["reset","on"],
        "properities":[{"key":"temp","type":"number","name":"温度","value":{"min":-20,"max":45.5},
                        "options":[{"k":"v"}],"description":"d","force":true},
                       {"key":"mode","type":"enum","name":"模式","value":"auto","options":null,"description":"","force":false}],
        "children":[{"class":"sub","nested":{"deep":[{"x":1}]}}]})";
    add(full);
    // The second model names just the two required fields, and the third gives its free-form
    // fields as empty. Together they separate absent from empty.
    add(R"({"class":"sensor","name":"bare"})");
    add(R"({"class":"sensor","name":"empties","states":{},"event":[],"resource":[],"control":[]})");

    const array stored = StoredModels();
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& doc : stored) EXPECT_EQ(keysOf(doc), kStoredKeys) << doc;
    // Points into `stored`, which stays unchanged to the end of the test.
    const value* bare = nullptr;
    for (const auto& doc : stored)
        if (doc.at("name") == "bare") bare = &doc;
    ASSERT_NE(bare, nullptr);
    // Keys left out of the request are stored all the same: the structured ones as null, the texts
    // as "".
    for (const char* key : {"resource", "states", "event", "control", "properities", "children"})
        EXPECT_TRUE(bare->at(key).is_null()) << key;
    for (const char* key : {"group", "groupName", "manufacturer", "version", "description", "handler"})
        EXPECT_EQ(bare->at(key), "") << key;
    // Free-form parts are stored as documents and lists, not as text.
    const value& fullDoc = stored[0];
    // Relies on the models being returned in the order in which they were added.
    EXPECT_EQ(fullDoc.at("states").at("on").at("label"), "开");
    EXPECT_EQ(fullDoc.at("resource").at(0).at("size").at("h"), 180);

    // The reply has to be the request plus the id and nothing else; "_id" in it would fail the
    // comparison.
    object expected = parse(full).as_object();
    expected["id"] = idOf("t1");
    EXPECT_EQ(data("POST", "/iot/model/detail", R"({"id":")" + idOf("t1") + R"("})"), expected);
    EXPECT_EQ(data("POST", "/iot/model/detail", R"({"id":")" + idOf("bare") + R"("})"),
              parse(R"({"id":")" + idOf("bare") + R"(","class":"sensor","name":"bare","group":"","groupName":"",
                  "manufacturer":"","version":"","description":"","resource":null,"handler":"","control":null,
                  "properities":null,"children":null})"));
    // Empty states and events are stored as they came and left out of the reply.
    const value empties = data("POST", "/iot/model/detail", R"({"id":")" + idOf("empties") + R"("})");
    EXPECT_FALSE(empties.as_object().contains("states"));
    EXPECT_FALSE(empties.as_object().contains("event"));
    // These two keep empty and absent apart in the reply: an empty list here, null for the model
    // "bare".
    EXPECT_EQ(empties.at("resource"), array());
    EXPECT_EQ(empties.at("control"), array());
    for (const auto& doc : StoredModels())
        if (doc.at("name") == "empties") {
            EXPECT_EQ(doc.at("states"), object());
            EXPECT_EQ(doc.at("event"), array());
        }
}

TEST_F(Catalogue, UpdateSetsEveryFieldOfTheRequest) {
    add(R"({"class":"sensor","name":"t1","version":"1","control":["a"],"states":{"s":1}})");
    const std::string id = idOf("t1");
    // Leaves out "control" and "states", which the stored model has, to show that an update
    // replaces the fields instead of merging them.
    const std::string changed = R"({"id":")" + id + R"(","class":"sensor","name":"t1","version":"2",
        "groupName":"G","children":[{"c":true}]})";
    ASSERT_EQ(call("POST", "/iot/model/update", changed), parse(R"({"status":0,"msg":"","data":null})"));
    const value got = data("POST", "/iot/model/detail", R"({"id":")" + id + R"("})");
    EXPECT_EQ(got.at("version"), "2");
    EXPECT_EQ(got.at("groupName"), "G");
    EXPECT_EQ(got.at("children"), parse(R"([{"c":true}])"));
    EXPECT_TRUE(got.at("control").is_null());  // fields the request left out are set too
    // The detail reply omits states that are null, so their absence means that the old value
    // {"s":1} is gone.
    EXPECT_FALSE(got.as_object().contains("states"));
}

TEST_F(Catalogue, DeleteTakesTheValidIdsAndPassesOverTheRest) {
    add("cam", "keep", "", "", "");
    add("cam", "gone1", "", "", "");
    add("cam", "gone2", "", "", "");
    // Uses "id" and "ids" together. The invalid id stands before gone2 in the list, so giving up
    // at the first bad one would leave gone2 stored.
    const std::string body = R"({"id":")" + idOf("gone1") + R"(","ids":["not-an-id",")" + idOf("gone2") + R"("]})";
    EXPECT_EQ(call("POST", "/iot/model/delete", body), parse(R"({"status":0,"msg":"操作成功"})"));
    const array left = StoredModels();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].at("name"), "keep");
}

// The example of two models of group A: X with the empty version, Y with 1.0.
TEST_F(Catalogue, TheGroupTreeOrdersManufacturersDownwardsAndNamesVersions) {
    add("cam", "m", "A", "X", "");
    add("cam", "m", "A", "Y", "1.0");
    std::string x, y;
    // Two models, so whatever isn't from X is from Y. The ids are needed because the leaves of the
    // tree carry them.
    for (const auto& doc : StoredModels()) (doc.at("manufacturer") == "X" ? x : y) = oidOf(doc);
    // A leaf is the whole model with its name replaced by its version, or by the default text if
    // the version is empty. Unlike the detail reply it has "_id" beside "id" and shows "states"
    // and "event" as null.
    auto modelNode = [](const std::string& id, const std::string& manufacturer, const std::string& version,
                        const std::string& name) {
        return R"({"_id":")" + id + R"(","id":")" + id + R"(","class":"cam","name":")" + name +
               R"(","group":"","groupName":"A","manufacturer":")" + manufacturer + R"(","version":")" + version +
               R"(","description":"","resource":null,"handler":"","states":null,"event":null,"control":null,
                  "properities":null,"children":null})";
    };
    // A manufacturer's node holds one node for the model name "m", which holds the leaf. Both
    // inner levels have the type "groupName" too, so the type doesn't tell the levels of this tree
    // apart.
    auto maker = [&](const std::string& m, const std::string& model) {
        return R"({"_id":")" + m + R"(","count":1,"name":")" + m + R"(","id":")" + m +
               R"(","type":"groupName","children":[{"_id":"m","id":"m","name":"m","count":1,"type":"groupName",
                  "children":[)" + model + "]}]}";
    };
    // Y stands before X, as manufacturers go downwards. The group counts both models, and the
    // nodes below it count one each.
    const std::string tree = R"([{"_id":"A","count":2,"name":"A","id":"A","type":"groupName","children":[)" +
                             maker("Y", modelNode(y, "Y", "1.0", "1.0")) + "," +
                             maker("X", modelNode(x, "X", "", "无版本")) + "]}]";
    EXPECT_EQ(data("GET", "/iot/model/group"), parse(tree));
}

TEST_F(Catalogue, MissingGroupingKeysGetTheEmptyTextAndTheDefaultNames) {
    // The first model lacks the group, version and manufacturer altogether; the second has a
    // version that is present but null. The ids come back in the same order and are used at the
    // end.
    const auto ids = InsertModels(R"([{"class":"cam","name":"bare"},
        {"class":"cam","name":"nullv","groupName":"B","manufacturer":"M","version":null}])");
    // This request has to come before the documents are read: building the tree also writes the
    // empty text into stored models that lack a grouping key, which the loop then checks.
    const value groupTree = data("GET", "/iot/model/group");
    for (const auto& doc : StoredModels()) {
        if (doc.at("name") == "bare")
            for (const char* key : {"groupName", "version", "manufacturer"}) EXPECT_EQ(doc.at(key), "") << key;
        else
            EXPECT_TRUE(doc.at("version").is_null());  // present as null: left alone
    }
    // The empty group sorts first.
    ASSERT_EQ(groupTree.as_array().size(), 2u) << groupTree;
    // "_id" keeps the real value "", while "name" and "id" show the default text, so "_id" is what
    // still tells an empty group from one really named that way.
    const value& empty = groupTree.at(0);
    EXPECT_EQ(empty.at("_id"), "");
    EXPECT_EQ(empty.at("name"), "无名分组");
    EXPECT_EQ(empty.at("id"), "无名分组");
    const value& maker = empty.at("children").at(0);
    EXPECT_EQ(maker.at("name"), "无厂商");
    EXPECT_EQ(maker.at("_id"), "");
    EXPECT_EQ(maker.at("children").at(0).at("children").at(0).at("name"), "无版本");
    // The path goes from the second group (B) through its manufacturer and its model name down to
    // the leaf.
    const value& nullModel = groupTree.at(1).at("children").at(0).at("children").at(0).at("children").at(0);
    EXPECT_TRUE(nullModel.at("name").is_null()) << nullModel;  // a version that is no text stays as it is

    // This tree differs from the other in more than its node types. The empty group has another
    // default name, and a null version gets the default text here, where the group tree leaves it
    // null.
    const value versionTree = data("GET", "/iot/model/groupvserion");
    const std::string expected = R"([
        {"_id":"","count":1,"type":"groupName","name":"无分组","id":"无分组","children":[
          {"_id":"","count":1,"name":"无厂商","id":"无厂商","type":"manufacturer","children":[
            {"_id":"bare","id":"bare","name":"bare","count":1,"type":"model","children":[
              {"_id":"无版本","name":"无版本","version":"无版本","id":"$BARE","count":1,"type":"version"}]}]}]},
        {"_id":"B","count":1,"type":"groupName","name":"B","id":"B","children":[
          {"_id":"M","count":1,"name":"M","id":"M","type":"manufacturer","children":[
            {"_id":"nullv","id":"nullv","name":"nullv","count":1,"type":"model","children":[
              {"_id":"无版本","name":"无版本","version":"无版本","id":"$NULLV","count":1,"type":"version"}]}]}]}])";
    // A version node carries the id of a model, so the ids returned by the insert are filled in.
    // The levels above use their names as ids.
    EXPECT_EQ(versionTree, parse(replaceAll(replaceAll(expected, "$BARE", ids[0]), "$NULLV", ids[1])));
}

// Every node name of the tree's model level, with the group and manufacturer above it.
std::multiset<std::string> modelNames(const value& tree) {
    // A multiset, so a name found under two manufacturers counts twice. Several versions of one
    // model under one manufacturer still give a single name.
    std::multiset<std::string> names;
    for (const auto& group : tree.as_array())
        for (const auto& maker : group.at("children").as_array())
            for (const auto& model : maker.at("children").as_array())
                names.insert(std::string(model.at("name").as_string()));
    return names;
}

TEST_F(Catalogue, NameFiltersAreLiteralPartsWithoutLetterCase) {
    // The names hold "cam" at the start, at the end and in capitals. "a.b" and "axb" are a pair: a
    // dot read as a pattern would match both, a literal one matches the first alone.
    add("cam", "Camera", "G1", "M", "1");
    add("cam", "webcam", "G2", "N", "1");
    add("ipc", "CAM-2", "G1", "N", "1");
    add("lock", "door", "G1", "M", "1");
    add("x", "a.b", "G3", "M", "1");
    add("x", "axb", "G3", "M", "1");
    const struct {
        std::string body;
        std::multiset<std::string> names;
    } kCases[] = {
        {R"({"name":"cam"})", {"Camera", "webcam", "CAM-2"}},
        {R"({"class":"cam","name":"CAM"})", {"Camera", "webcam"}},
        {R"({"name":"a.b"})", {"a.b"}},
        {R"({"name":".*"})", {}},
        {R"({"class":"lock"})", {"door"}},
        {R"({"class":"","name":""})", {"Camera", "webcam", "CAM-2", "door", "a.b", "axb"}},
    };
    // The list and the version tree have to apply the same filter, so each body goes to both.
    // Empty texts don't filter: the last case expects the six models.
    for (const auto& c : kCases) {
        std::multiset<std::string> listed;
        // Kept in a variable of its own: looping over data(...).as_array() directly would refer
        // into a reply that is already destroyed.
        const value list = data("POST", "/iot/model/list", c.body);
        for (const auto& m : list.as_array())
            listed.insert(std::string(m.at("name").as_string()));
        EXPECT_EQ(listed, c.names) << "list " << c.body;
        const value tree = data("POST", "/iot/model/groupvserion", c.body);
        EXPECT_EQ(modelNames(tree), c.names) << "tree " << c.body;
        // Counts at every level are of the filtered models only.
        std::size_t counted = 0;
        // The filter "cam" leaves two models in G1 (Camera, CAM-2) and one in G2 (webcam), so the
        // counts add up to 3. A count taken before filtering would bring in "door" and give 4.
        for (const auto& group : tree.as_array()) counted += group.at("count").as_int64();
        EXPECT_EQ(counted, c.names.size()) << c.body;
    }
    EXPECT_EQ(data("POST", "/iot/model/list", R"({"class":"cam","name":"cam"})").as_array().size(), 2u);
    EXPECT_EQ(modelNames(data("GET", "/iot/model/groupvserion")).size(), 6u);
}

TEST_F(Catalogue, AVersionNodeCountsItsModelsAndNamesOneOfThem) {
    // The classes differ, so the three models aren't refused as duplicates, yet they share group,
    // manufacturer, name and version and fall into one version node.
    for (const char* cls : {"c1", "c2", "c3"}) add(cls, "m", "G", "M", "2.0");
    add("c1", "m", "G", "M", "1.0");
    std::set<std::string> twoZero;
    std::string oneZero;
    for (const auto& doc : StoredModels()) {
        if (doc.at("version") == "2.0") twoZero.insert(oidOf(doc));
        else oneZero = oidOf(doc);
    }
    // Goes down through the group G, the manufacturer M and the model m to the list of its
    // versions, which is in ascending order.
    const value versions = data("GET", "/iot/model/groupvserion").at(0).at("children").at(0).at("children").at(0).at("children");
    ASSERT_EQ(versions.as_array().size(), 2u) << versions;
    EXPECT_EQ(versions.at(0).at("version"), "1.0");
    EXPECT_EQ(versions.at(0).at("count"), 1);
    EXPECT_EQ(versions.at(0).at("id"), oneZero.c_str());
    EXPECT_EQ(versions.at(1).at("version"), "2.0");
    EXPECT_EQ(versions.at(1).at("count"), 3);
    // The node stands for three models but has one id. Which of the three it is isn't fixed, so
    // belonging to the set is enough.
    EXPECT_TRUE(twoZero.contains(std::string(versions.at(1).at("id").as_string()))) << versions;
    // The class filter reaches the version level.
    const value c2 = data("POST", "/iot/model/groupvserion", R"({"class":"c2"})");
    // Class c2 has one model, of version 2.0. The count falls from 3 to 1, and the node for 1.0,
    // which belongs to c1, is gone.
    const value only = c2.at(0).at("children").at(0).at("children").at(0).at("children");
    ASSERT_EQ(only.as_array().size(), 1u);
    EXPECT_EQ(only.at(0).at("count"), 1);
}

TEST_F(Catalogue, DeletingAGroupRemovesAllItsModels) {
    // The two models of group A come from different manufacturers, so a delete that stopped at one
    // of them would leave a model behind.
    add("cam", "a1", "A", "M", "1");
    add("cam", "a2", "A", "N", "1");
    add("cam", "b1", "B", "M", "1");
    EXPECT_EQ(call("DELETE", "/iot/model/group", R"({"name":"A"})"), parse(R"({"status":0,"msg":"","data":null})"));
    const value tree = data("GET", "/iot/model/group");
    ASSERT_EQ(tree.as_array().size(), 1u);
    EXPECT_EQ(tree.at(0).at("name"), "B");
    // The tree shows what the server reports; this checks that the documents are really gone from
    // the collection.
    EXPECT_EQ(StoredModels().size(), 1u);
}

TEST_F(Catalogue, AGroupListIsSortedByClass) {
    // Added in the order b, c, a, so that neither the order of insertion nor its reverse passes
    // for sorting by class.
    add("b", "m1", "G", "M", "1");
    add("c", "m2", "G", "M", "1");
    add("a", "m3", "G", "M", "1");
    add("a", "other", "", "M", "1");
    std::vector<std::string> classes;
    const value group = data("POST", "/iot/model/group/list", R"({"name":"G"})");
    for (const auto& m : group.as_array())
        classes.emplace_back(m.at("class").as_string());
    EXPECT_EQ(classes, (std::vector<std::string>{"a", "b", "c"}));
    // An empty name asks for the models whose group is empty, not for those of every group: one of
    // the four comes back.
    const value empty = data("POST", "/iot/model/group/list", R"({"name":""})");
    ASSERT_EQ(empty.as_array().size(), 1u);
    EXPECT_EQ(empty.at(0).at("name"), "other");
}

}  // namespace
}  // namespace nv::testsupport
