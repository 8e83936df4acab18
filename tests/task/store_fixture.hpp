#pragma once
// Empty task collections in the shared FerretDB, a media library on the bus, and a view
// of the stored documents as a real MongoDB client (pymongo) reads them.
#include "common/db/db.hpp"
#include "common/utils/exec.hpp"
#include "library_fake.hpp"
#include "servers.hpp"
#include "task/store.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nv::task::testing {

// Per document its keys in stored order, each with the type pymongo gives its value
// ("ObjectId", "str", "int" for 32 bits, "Int64", "bool"), nested documents and arrays alike.
inline constexpr const char* kShapeScript = R"(
import json, sys
import pymongo
from bson import json_util
def shape(v):
    if isinstance(v, dict): return {k: shape(x) for k, x in v.items()}
    if isinstance(v, list): return [shape(x) for x in v]
    return type(v).__name__
client = pymongo.MongoClient("127.0.0.1", int(sys.argv[1]), serverSelectionTimeoutMS=5000)
docs = client["nvctrl"][sys.argv[2]].find(json_util.loads(sys.argv[3]))
print(json.dumps([shape(d) for d in docs], separators=(",", ":")))
)";

class StoredTasks : public ::testing::Test {
protected:
    static constexpr const char* kSongA = "a00000000000000000000001";
    static constexpr const char* kSongB = "a00000000000000000000002";
    static constexpr const char* kScene = "b00000000000000000000001";

    static void SetUpTestSuite() { testsupport::ConnectSharedDb(); }

    void SetUp() override {
        for (const char* name : {kBroadcastCollection, kPlayListCollection, kGroupCollection})
            ASSERT_TRUE(common::db::Collection(name).DeleteMany(common::db::D{}));
        library_ = LibraryFake::Install();
        library_->AddMedia(kSongA, "A", 180.5);
        library_->AddMedia(kSongB, "B", 20);
        library_->AddScenario(kScene, "上课");
    }
    void TearDown() override { srvmagn::RegisterMicroService(srvmagn::SystemSrv, nullptr); }

    static mTask task(const std::string& name, const std::string& parent = "", const std::string& type = "") {
        mTask t;
        t.Name = name;
        t.Parent = parent;
        t.Type = type;
        t.Receiver = {"dev-1"};
        t.PlaySetting = {ExecuteWeekType, "08:00:00", {"loop", "", "", "", "", "", ""}};
        taskItem song;
        song.Type = kItemMedia;
        song.Id = kSongA;
        t.Playlist = {song};
        return t;
    }
    // Stores the task and returns its id.
    static std::string store(mTask t) {
        auto st = dbNewTask(t);
        EXPECT_TRUE(st) << st.error().msg;
        return t.Id;
    }

    static std::string shapes(const std::string& collection, const std::string& filter = "{}") {
        // Debian's interpreter, the one python3-pymongo is installed for.
        auto out = common::utils::ExecCmdWithResult(
            "/usr/bin/python3", {"-c", kShapeScript, std::to_string(testsupport::SharedFerretDb().Port()), collection, filter},
            std::chrono::seconds(30));
        EXPECT_TRUE(out) << out.error().msg;
        std::string text = out.value_or("");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    static std::string shapeOfTask(const std::string& id) {
        return shapes(kBroadcastCollection, R"({"_id":{"$oid":")" + id + R"("}})");
    }

    // The stored "parent" of a task; "<none>" when the key is missing.
    static std::string storedParent(const std::string& id) {
        auto doc = common::db::Collection(kBroadcastCollection)
                       .FindOne<common::json::Value>(common::db::D{{"_id", common::db::Oid{id}}});
        EXPECT_TRUE(doc) << doc.error().msg;
        if (!doc) return "";
        const auto* parent = doc->as_object().if_contains("parent");
        return parent ? std::string(parent->as_string()) : "<none>";
    }

    std::shared_ptr<LibraryFake> library_;
};

}  // namespace nv::task::testing
