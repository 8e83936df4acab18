// The scenario service against the real test server, with a stand-in device service.
#include "common/db/db.hpp"
#include "common/json/json.hpp"
#include "common/model/scenario.hpp"
#include "common/websrv/context.hpp"
#include "devsrv_fake.hpp"
#include "servers.hpp"
#include "system/scenario/scenario.hpp"
#include "system/scenario/scenario_internal.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace nv::system::scenario {
namespace {

namespace db = common::db;
namespace json = common::json;
namespace model = common::model;
using db::D;

// Keys under which start() stores the built-in scenarios 上课, 禁用 and 启用. They stay the same across
// restarts and renames, while the hex ids are made anew whenever the store was empty.
const std::string kActive = "default_active_scenario";
const std::string kDisable = "default_standby_disable_scenario";
const std::string kEnable = "default_standby_enable_scenario";

// The initial status -1 is neither of the two values the routes answer, 0 and 1, so a default
// Reply cannot pass for a real one.
struct Reply {
    int status = -1;
    std::string msg;
    json::Value data;
};

// Every test begins with just the three built-in scenarios, known to the service and present in
// the store. Changes go through the routes or the bus, and stored() shows what reached the
// database.
class Scenarios : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::ConnectSharedDb();
        // Emptied here as well as before each test, so that nothing from an earlier run is present
        // when the service is initialised.
        ASSERT_TRUE(db::Collection(model::kScenarioCollection).DeleteMany(D{}));
        system::Init();
        Init();
    }

    void SetUp() override {
        fake_ = testsupport::DevSrvFake::Install();
        // Must come before start(), which works from what the store holds: scenarios left by the
        // previous test would otherwise be taken over.
        ASSERT_TRUE(db::Collection(model::kScenarioCollection).DeleteMany(D{}));
        gScnSrv()->start();
    }

    // Runs the route `path` of Routes() in-process.
    static Reply call(const std::string& path, const std::string& body = "") {
        // Kept in a local because row points into it until the handler has returned.
        const auto routes = Routes();
        auto row = std::ranges::find(routes, path, &srvmagn::RouteHandler::Path);
        EXPECT_NE(row, routes.end()) << path;
        // EXPECT_NE does not stop the function, so this return prevents the end iterator from
        // being dereferenced.
        if (row == routes.end()) return {};
        common::websrv::Request req;
        req.Method = row->Method == "post" ? "POST" : "GET";
        req.Path = req.Target = "/api" + path;
        req.Body = body;
        common::websrv::Context c(std::move(req));
        // The handler is called directly, with no login step before it, so the caller's alias is
        // put into the context by hand.
        c.Set("alias", std::string("admin"));
        row->Handler(c);
        // Refused requests also come back as HTTP 200; success or failure is told by "status" in
        // the body.
        EXPECT_EQ(c.Rep().Status, 200);
        auto v = json::Parse(c.Rep().Body);
        EXPECT_TRUE(v) << c.Rep().Body;
        const auto& o = v->as_object();
        return {static_cast<int>(o.at("status").as_int64()), std::string(o.at("msg").as_string()), o.at("data")};
    }

    static Reply newScn(const std::string& alterId, const std::string& name, bool standby) {
        // The id is sent empty, as the service chooses it; the request can only influence it
        // through the alter id.
        return call("/scenario/new", json::Marshal(srvmagn::Scenario{"", alterId, name, standby}));
    }
    static Reply del(const std::string& key) { return call("/scenario/delete", json::Write(boost::json::object{{"id", key}})); }
    static Reply rename(const std::string& id, const std::string& name) {
        return call("/scenario/update", json::Write(boost::json::object{{"id", id}, {"name", name}}));
    }

    static std::vector<srvmagn::Scenario> list() {
        auto r = call("/scenario/list");
        EXPECT_EQ(r.status, 0) << r.msg;
        // Looked for in the raw JSON, because the converted struct has an AlterId member whether
        // or not the reply carried one.
        for (const auto& row : r.data.as_array()) EXPECT_FALSE(row.as_object().contains("alterid")) << json::Write(row);
        std::vector<srvmagn::Scenario> rows;
        EXPECT_TRUE(json::FromValue(r.data, rows));
        return rows;
    }

    // Asks over the bus instead of a route and passes a bus error on. An answer of another type
    // makes any_cast throw, which fails the test.
    static Result<srvmagn::Scenario> get(const std::string& key) {
        auto r = srvmagn::CallServiceApi(srvmagn::SystemSrv, "scenario/get", key);
        if (!r) return std::unexpected(r.error());
        return std::any_cast<srvmagn::Scenario>(*r);
    }

    // An unknown name is recorded as a failure and gives "", but the calling test continues.
    static std::string idOf(const std::string& name) {
        for (const auto& s : list())
            if (s.Name == name) return s.Id;
        ADD_FAILURE() << "no scenario " << name;
        return "";
    }

    // Reads the database without going through the service, so tests can tell a change kept in
    // memory from one that was also stored.
    static std::vector<model::Scenario> stored() {
        auto all = model::DbGetScenario();
        EXPECT_TRUE(all) << all.error().msg;
        return all.value_or(std::vector<model::Scenario>{});
    }

    std::shared_ptr<testsupport::DevSrvFake> fake_;
};

TEST_F(Scenarios, FreshStartStoresBuiltInsAndARestartKeepsThem) {
    // The list puts the active scenario ahead of the two standby ones; the checks below rely on
    // that position.
    const auto first = list();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].Name, "上课");
    EXPECT_FALSE(first[0].Standby);
    EXPECT_TRUE(first[1].Standby);
    EXPECT_TRUE(first[2].Standby);

    auto docs = stored();
    ASSERT_EQ(docs.size(), 3u);
    std::vector<std::string> names;
    for (const auto& d : docs) names.push_back(d.AlterId + "=" + d.Name);
    // The order of the stored documents is not part of the test. Once sorted, the alter ids run
    // active, standby_disable, standby_enable.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{kActive + "=上课", kDisable + "=禁用", kEnable + "=启用"}));

    // A second start over a filled store must find the built-ins by what is stored and keep their
    // ids. Both lists are sorted by id, so a different order after the restart does not matter.
    gScnSrv()->start();
    auto again = list();
    auto byId = [](const srvmagn::Scenario& a, const srvmagn::Scenario& b) { return a.Id < b.Id; };
    auto expect = first;
    std::ranges::sort(expect, byId);
    std::ranges::sort(again, byId);
    ASSERT_EQ(again.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again[i].Id, expect[i].Id);
        EXPECT_EQ(again[i].Name, expect[i].Name);
    }
    EXPECT_EQ(stored().size(), 3u);
}

TEST_F(Scenarios, BuiltInUnderATakenNameGetsAFreeSuffix) {
    struct Case {
        std::vector<std::string> taken;
        std::string name;
    };
    // The suffix is tried as _copy, then _copy2, then _copy3, without a _copy1. In the last case
    // the plain name and the first two suffixes are taken, which leaves 启用_copy3.
    const Case kCases[] = {
        {{"启用"}, "启用_copy"},
        {{"启用", "启用_copy"}, "启用_copy2"},
        {{"启用", "启用_copy", "启用_copy2"}, "启用_copy3"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db::Collection(model::kScenarioCollection).DeleteMany(D{}));
        // Written straight to the store, so the service learns of these names only in the start()
        // that follows, at the moment it has to name its built-ins.
        for (const auto& n : c.taken) ASSERT_TRUE(model::DbNewScenario({"", "", n, false}));
        gScnSrv()->start();

        auto builtIn = get(kEnable);
        ASSERT_TRUE(builtIn) << builtIn.error().msg;
        EXPECT_EQ(builtIn->Name, c.name);
        EXPECT_EQ(get(kActive)->Name, "上课");
        // The suffixed name must also be stored, under the same id the service answers with;
        // otherwise the next start would not find it.
        auto doc = db::Collection(model::kScenarioCollection).FindOne<model::Scenario>(D{{"alter_id", kEnable}});
        ASSERT_TRUE(doc) << doc.error().msg;
        EXPECT_EQ(doc->Name, c.name);
        EXPECT_EQ(doc->Id, builtIn->Id);

        gScnSrv()->start();  // stored: the next start makes nothing new
        EXPECT_EQ(get(kEnable)->Id, builtIn->Id);
        // The taken names plus three built-ins: six documents in the last case, even after the
        // second start.
        EXPECT_EQ(stored().size(), c.taken.size() + 3);
    }
}

TEST_F(Scenarios, NewTakesAHexAlterIdAsItsId) {
    const std::string hex = "65a1b2c3d4e5f60718293a4b";
    // It differs from the first id in its last digit, not only in case, so the two remain separate
    // once lower-cased.
    std::string upper = "65A1B2C3D4E5F60718293A4C";
    ASSERT_EQ(newScn(hex, "自习", true).status, 0);
    ASSERT_EQ(newScn(upper, "午休", false).status, 0);
    auto byHex = get(hex);
    ASSERT_TRUE(byHex) << byHex.error().msg;
    EXPECT_EQ(byHex->Id, hex);
    // A hex alter id is used up as the id, and no second key remains.
    EXPECT_EQ(byHex->AlterId, "");
    EXPECT_EQ(idOf("自习"), hex);
    // From here on upper holds the lower-case form, which is what the service must have used as
    // the id.
    std::ranges::transform(upper, upper.begin(), ::tolower);
    EXPECT_EQ(idOf("午休"), upper);

    // Any other alter id is a second key beside a fresh id.
    ASSERT_EQ(newScn("room-7", "考试", false).status, 0);
    auto byAlter = get("room-7");
    ASSERT_TRUE(byAlter) << byAlter.error().msg;
    EXPECT_TRUE(db::IsOidHex(byAlter->Id));
    // Both keys lead to the same scenario, and over the bus the alter id is visible, unlike in the
    // list route's reply.
    EXPECT_EQ(get(byAlter->Id)->AlterId, "room-7");
    EXPECT_EQ(idOf("考试"), byAlter->Id);

    // In turn: a name held by a built-in, an alter id held by 考试, a name that is not text, and
    // malformed JSON.
    for (const char* body : {R"({"name":"上课"})", R"({"alterid":"room-7","name":"另一个"})", R"({"name":5})", "{bad"}) {
        SCOPED_TRACE(body);
        auto r = call("/scenario/new", body);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.msg.empty());
        EXPECT_TRUE(r.data.is_null());
    }
    // Three built-ins and the three accepted scenarios; none of the refused requests left anything
    // behind.
    EXPECT_EQ(list().size(), 6u);
}

TEST_F(Scenarios, DeleteAsksTheDeviceServiceAndKeepsBuiltIns) {
    ASSERT_EQ(newScn("room-7", "考试", false).status, 0);
    const std::string exam = idOf("考试");
    const std::string active = idOf("上课");
    std::string activeUpper = active;
    std::ranges::transform(activeUpper, activeUpper.begin(), ::toupper);

    // uses is what the device service answers when asked about the scenario, held as std::any so
    // that each row can choose its own integer type.
    struct Case {
        const char* name;
        std::string key;
        std::any uses;
        int status;
        std::string msg;
    };
    // Built-ins are refused even with no uses. A use count must be recognised in whichever integer
    // type it arrives, since std::any matches types exactly. Deleting an unknown key counts as
    // success.
    const Case kCases[] = {
        {"built-in by alter id", kActive, 0, 1, kErrBuiltIn},
        {"built-in by hex id", active, std::int64_t{0}, 1, kErrBuiltIn},
        {"built-in by upper-case hex id", activeUpper, 0, 1, kErrBuiltIn},
        {"used (int)", exam, 2, 1, kErrInUse},
        {"used (int64)", "room-7", std::int64_t{1}, 1, kErrInUse},
        {"used (long long)", exam, 3LL, 1, kErrInUse},
        {"used (size_t)", exam, std::size_t{1}, 1, kErrInUse},
        {"used (unsigned)", exam, 1u, 1, kErrInUse},
        {"unknown hex id", "ffffffffffffffffffffffff", 0, 0, ""},
        {"unknown alter id", "no-such", 0, 0, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        fake_->SetAnswer(srvmagn::devsrv::kScenarioReference, [&](const srvmagn::Args&) -> Result<std::any> { return c.uses; });
        auto r = del(c.key);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.msg, c.msg);
        // The device service is asked in every row, including those for built-ins and unknown
        // keys, so the latest call belongs to this deletion.
        const auto call = fake_->Calls().back();
        EXPECT_EQ(call.action, srvmagn::devsrv::kScenarioReference);
        // An upper-case hex id is passed on in lower case. An alter id goes out as given and is
        // not translated into the hex id.
        EXPECT_EQ(std::any_cast<std::string>(call.args.at(0)), c.key == activeUpper ? active : c.key);
    }
    // Three built-ins and 考试: the refused deletions removed nothing.
    EXPECT_EQ(list().size(), 4u);
    EXPECT_EQ(stored().size(), 4u);

    // With no device service on the bus the uses cannot be looked up, so the deletion is refused
    // and the bus's own error reaches the caller.
    srvmagn::RegisterMicroService(srvmagn::DeviceSrv, nullptr);
    auto none = del(exam);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.msg, "micro services not found");
    fake_ = testsupport::DevSrvFake::Install();

    // A non-integer answer counts as no use; the scenario goes from the maps and the store.
    ASSERT_EQ(del("room-7").status, 0);
    // Deleted by its alter id, the scenario must be gone under its hex id too.
    for (const auto& key : {exam, std::string("room-7")}) {
        auto gone = get(key);
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().msg, kErrNotFound);
    }
    EXPECT_EQ(list().size(), 3u);
    EXPECT_EQ(stored().size(), 3u);
}

TEST_F(Scenarios, RenameKeepsNamesUniqueAndAnnouncesTheChange) {
    ASSERT_EQ(newScn("", "自习", true).status, 0);
    const std::string id = idOf("自习");

    // 禁用 is the name of a built-in. After the refusal the scenario must still be found under its
    // old name.
    auto taken = rename(id, "禁用");
    EXPECT_EQ(taken.status, 1);
    EXPECT_FALSE(taken.msg.empty());
    EXPECT_EQ(idOf("自习"), id);

    auto missing = rename("ffffffffffffffffffffffff", "无此");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.msg, kErrNoSuchScenario);

    ASSERT_EQ(rename(id, "晚自习").status, 0);
    auto msg = fake_->NextMessage("system:scenario/changed");
    ASSERT_TRUE(msg);
    // The message carries only the id, so a receiver has to fetch the new name itself.
    EXPECT_EQ(std::any_cast<std::string>(msg->Payload), id);
    EXPECT_EQ(idOf("晚自习"), id);
    // The rename request does not mention standby, so the stored value must survive it.
    EXPECT_TRUE(get(id)->Standby);

    // A built-in keeps its alter id, and its alter-id entry carries the new name too.
    const std::string enable = idOf("启用");
    ASSERT_EQ(rename(enable, "开启").status, 0);
    auto byAlter = get(kEnable);
    ASSERT_TRUE(byAlter);
    EXPECT_EQ(byAlter->Id, enable);
    EXPECT_EQ(byAlter->Name, "开启");
    EXPECT_EQ(stored().size(), 4u);
    // The restart must recognise the renamed built-in by its alter id. Matching by name would
    // store a second 启用 beside it.
    gScnSrv()->start();
    EXPECT_EQ(get(kEnable)->Name, "开启");
}

TEST_F(Scenarios, BusActions) {
    for (const char* action : {"scenario/defaultActive", "scenario/defaultStandby"}) {
        SCOPED_TRACE(action);
        auto id = srvmagn::CallServiceApi(srvmagn::SystemSrv, action);
        ASSERT_TRUE(id) << id.error().msg;
        auto scn = get(std::any_cast<std::string>(*id));
        ASSERT_TRUE(scn) << scn.error().msg;
        // The action's own name gives the expected value: defaultStandby must lead to a standby
        // scenario, defaultActive to one that is not.
        EXPECT_EQ(scn->Standby, std::string(action).ends_with("Standby"));
    }

    struct Case {
        const char* name;
        std::string action;
        srvmagn::Args args;
        std::string error;
    };
    // A null const char* has an accepted type but no text, so it must be refused as a bad
    // argument. List exists as a route but is not an action on the bus.
    const Case kCases[] = {
        {"no args", "scenario/get", {}, kErrArgs},
        {"two args", "scenario/get", {std::string(kActive), std::string(kActive)}, kErrArgs},
        {"not text", "scenario/get", {42}, kErrArgs},
        {"null text", "scenario/get", {static_cast<const char*>(nullptr)}, kErrArgs},
        {"unknown key", "scenario/get", {std::string("nothing")}, kErrNotFound},
        {"other action", "scenario/list", {}, kErrAction},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto r = srvmagn::CallServiceApiArgs(srvmagn::SystemSrv, c.action, c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().msg, c.error);
    }
}

TEST_F(Scenarios, GetTakesTheKeyAsAnyKindOfText) {
    const std::string active = get(kActive)->Id;
    // The rows hold a const char* from a literal, a string_view and a const char* from c_str();
    // get() covers std::string. The last one points into active, which must therefore outlive the
    // array.
    const srvmagn::Args kArgs[] = {{"default_active_scenario"}, {std::string_view(kActive)}, {active.c_str()}};
    for (const auto& args : kArgs) {
        auto r = srvmagn::CallServiceApiArgs(srvmagn::SystemSrv, "scenario/get", args);
        ASSERT_TRUE(r) << r.error().msg;
        EXPECT_EQ(std::any_cast<srvmagn::Scenario>(*r).Id, active);
    }
}

TEST_F(Scenarios, GetLooksInActiveThenStandbyThenAlterIds) {
    // Stored directly: alter ids that equal other scenarios' ids show the order.
    const std::string a = "0000000000000000000000a1", s = "0000000000000000000000b2";
    // The first pair shares key a: 甲 is active and has it as id, 乙 has it as alter id, so the
    // active id must win. In the second pair 丙 is standby with id s and must win over 丁, whose
    // alter id is s. The new route could not build this, as it turns a hex alter id into the id.
    ASSERT_TRUE(model::DbNewScenario({a, "", "甲", false}));
    ASSERT_TRUE(model::DbNewScenario({"", a, "乙", true}));
    ASSERT_TRUE(model::DbNewScenario({s, "", "丙", true}));
    ASSERT_TRUE(model::DbNewScenario({"", s, "丁", false}));
    gScnSrv()->start();
    EXPECT_EQ(get(a)->Name, "甲");
    EXPECT_EQ(get(s)->Name, "丙");
    // This key is no scenario's id, so the lookup has to go on to the alter ids.
    EXPECT_EQ(get(kDisable)->Name, "禁用");
}

}  // namespace
}  // namespace nv::system::scenario
