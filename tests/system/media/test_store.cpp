// The item record, the storage walk, the checked delete, move and rename, listings and
// the functions of the user service, against the real test server.
#include "fixture.hpp"

#include "common/json/json.hpp"

#include <functional>
#include <optional>

namespace nv::system::media::testing {
namespace {

using common::db::D;

// Exercises the media records from their serialized form up to the service's checked operations.
// Apart from the record test, everything runs on the Library fixture, whose tree is addressed by
// short names that idList turns into ids. Changes are judged by comparing snapshots, maps from a
// fixture name to parent, owner and shown name, so an unexpected change elsewhere in the tree
// fails a case as surely as a missing one. After deletes, moves and renames the stored files are
// checked against the records too.
TEST(MediaRecord, HiddenFieldsNeverCrossJsonAndEmptyValuesStayOutOfTheStore) {
    MediaT m{.Id = "0123456789abcdef01234567", .Pid = "", .Name = "n", .Type = "audio", .Track = 0,
             .Channels = 0, .Url = "stored", .Owner = "bob", .Shared = true};
    auto text = common::json::Marshal(m);
    EXPECT_EQ(text, R"({"id":"0123456789abcdef01234567","pid":"","name":"n","type":"audio","size":0,)"
                    R"("create_time":0,"sample_rate":0,"duration":0,"bit_rate":0,"title":"","artist":"",)"
                    R"("album":"","track":0,"channels":0,"genre":""})");

    // The reading direction: name is taken from the body, while url, owner and shared keep their
    // defaults without an error, so a request body cannot choose a record's file, owner or
    // sharing.
    MediaT bound;
    ASSERT_TRUE(common::json::Unmarshal(R"({"name":"x","url":"../../etc/passwd","owner":"admin","shared":true})", bound));
    EXPECT_EQ(bound.Name, "x");
    EXPECT_EQ(bound.Url, "");
    EXPECT_EQ(bound.Owner, "");
    EXPECT_FALSE(bound.Shared);

    // A folder keeps pid, name, type, channels, owner and shared; the zero id is left to the store.
    MediaT folder{.Pid = "", .Name = "bob", .Type = "folder", .Owner = "bob"};
    EXPECT_EQ(common::db::ToBson(folder).ToJson(),
              R"({ "pid" : "", "name" : "bob", "type" : "folder", "channels" : 0, "owner" : "bob", "shared" : false })");
}

TEST_F(Library, UserServiceFunctions) {
    for (const auto& [alias, want] : {std::pair{"bob", true}, {"carol", true}, {"dave", false}}) {
        auto got = IsUserDirExisted(alias);
        ASSERT_TRUE(got) << got.error().msg;
        EXPECT_EQ(*got, want) << alias;
    }

    // A folder with an empty parent, named after and owned by the user, is enough to turn the
    // answer for dave from false to true.
    MediaT root{.Pid = "", .Name = "dave", .Type = kTypeFolder, .Owner = "dave"};
    ASSERT_TRUE(CreateMedia(root));
    auto dave = IsUserDirExisted("dave");
    ASSERT_TRUE(dave);
    EXPECT_TRUE(*dave);

    // This removes bob's whole tree including his user-level folder B0, which deleteMedia refuses
    // to touch with kErrDeleteUserDir. The items of the other users must survive.
    ASSERT_TRUE(DeleteUsersMedia("bob"));
    auto left = snapshot();
    for (const char* n : {"B0", "B1", "B2", "b3", "b4", "b5", "bs"}) EXPECT_EQ(left.count(n), 0u) << n;
    for (const char* n : {"A0", "C0", "C1", "c2"}) EXPECT_EQ(left.count(n), 1u) << n;
    expectFilesFollowRecords();
    auto bob = IsUserDirExisted("bob");
    ASSERT_TRUE(bob);
    EXPECT_FALSE(*bob);
    // An alias that no item in these tests belongs to is still a success, so callers need not
    // check for a folder first.
    EXPECT_TRUE(DeleteUsersMedia("nobody"));
}

TEST_F(Library, WalkGoesLevelByLevel) {
    auto start = dbGetMediaByIds(idList({"B0"}));
    ASSERT_TRUE(start) << start.error().msg;
    auto walked = dbGetMediaRecursive(*start);
    ASSERT_TRUE(walked) << walked.error().msg;
    auto names = namesOf(*walked);
    // Stops the test unless all seven names are there, because the iterator offsets and names[6]
    // below rely on that length.
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names[0], "B0");
    // B0's children, then B1's, then B2's.
    EXPECT_EQ(std::set<std::string>(names.begin() + 1, names.begin() + 4), (std::set<std::string>{"B1", "b5", "bs"}));
    // Slots 1 to 3 hold the first level below B0, slots 4 and 5 the second, slot 6 the third. Sets
    // are compared because the order inside a level is left open.
    EXPECT_EQ(std::set<std::string>(names.begin() + 4, names.begin() + 6), (std::set<std::string>{"B2", "b4"}));
    EXPECT_EQ(names[6], "b3");
}

enum class Op { Delete, Move, Rename };

// One row of the rules table. An empty err means the operation must succeed, and empty changes
// mean the library must look exactly as before, which is what the refused rows demand.
struct OpCase {
    const char* what;
    Op op;
    std::string alias;
    std::vector<std::string> items;  // names of the fixture, or raw ids
    std::string target;              // a move's destination, a rename's new name
    std::string err;
    // Expected changes: name -> (parent, owner, shown name), or nullopt when deleted.
    std::map<std::string, std::optional<std::tuple<std::string, std::string, std::string>>> changes;
};

// Batches are all or nothing: deleting b5 together with B0 or c2 is refused and b5 stays as well.
// A move rewrites the parent of the moved item only, but the owner of everything below it: when B1
// goes into C1, B2, b3 and b4 keep their parents and become carol's.
const OpCase kOps[] = {
    {"delete a folder with its subtree", Op::Delete, "bob", {"B1"}, "", "",
     {{"B1", std::nullopt}, {"B2", std::nullopt}, {"b3", std::nullopt}, {"b4", std::nullopt}}},
    {"delete nothing", Op::Delete, "bob", {}, "", "", {}},
    {"delete ids without records", Op::Delete, "bob", {"0123456789abcdef01234567"}, "", "", {}},
    {"delete reaching a user-level folder", Op::Delete, "bob", {"b5", "B0"}, "", kErrDeleteUserDir, {}},
    {"delete another user's item", Op::Delete, "bob", {"b5", "c2"}, "", kErrNoPermission, {}},
    {"admin deletes items of two users", Op::Delete, "admin", {"c2", "b4"}, "", "",
     {{"c2", std::nullopt}, {"b4", std::nullopt}}},
    {"move within own tree", Op::Move, "bob", {"b4", "b5"}, "B2", "",
     {{"b4", std::tuple{"B2", "bob", "b4"}}, {"b5", std::tuple{"B2", "bob", "b5"}}}},
    {"move a folder into its subfolder", Op::Move, "bob", {"B1"}, "B2", kErrMoveIntoSelf, {}},
    {"move a folder into itself", Op::Move, "bob", {"b5", "B1"}, "B1", kErrMoveIntoSelf, {}},
    {"move into an audio item", Op::Move, "bob", {"b5"}, "b3", kErrNoTargetDir, {}},
    {"move into a malformed id", Op::Move, "bob", {"b5"}, "xyz", kErrNoTargetDir, {}},
    {"move into another user's folder", Op::Move, "bob", {"b5"}, "C1", kErrNoPermission, {}},
    {"move another user's item", Op::Move, "carol", {"b5"}, "C1", kErrNoPermission, {}},
    {"admin moves one user's folder into another's", Op::Move, "admin", {"B1"}, "C1", "",
     {{"B1", std::tuple{"C1", "carol", "B1"}},
      {"B2", std::tuple{"B1", "carol", "B2"}},
      {"b3", std::tuple{"B2", "carol", "b3"}},
      {"b4", std::tuple{"B1", "carol", "b4"}}}},
    {"a user-level folder moves like any other", Op::Move, "admin", {"C0"}, "B2", "",
     {{"C0", std::tuple{"B2", "bob", "C0"}}, {"C1", std::tuple{"C0", "bob", "C1"}}, {"c2", std::tuple{"C1", "bob", "c2"}}}},
    {"rename own item", Op::Rename, "bob", {"B1"}, "新名", "", {{"B1", std::tuple{"B0", "bob", "新名"}}}},
    {"admin renames to the empty name", Op::Rename, "admin", {"c2"}, "", "", {{"c2", std::tuple{"C1", "carol", ""}}}},
    {"rename a user-level folder", Op::Rename, "bob", {"B0"}, "x", kErrRenameUserDir, {}},
    {"rename an id without a record", Op::Rename, "admin", {"0123456789abcdef01234567"}, "x", kErrRenameUserDir, {}},
    {"rename another user's item", Op::Rename, "carol", {"b5"}, "x", kErrNoPermission, {}},
};

TEST_F(Library, DeleteMoveRenameRules) {
    // Taken once and used as the baseline for every row, so each SetUp must bring back this same
    // library.
    const Snapshot before = snapshot();
    for (const auto& tc : kOps) {
        SCOPED_TRACE(tc.what);
        // Called by hand because gtest runs it once per test, not per row; without it, one row's
        // deletions would leak into the next.
        SetUp();
        auto& srv = *gMediaSrv();
        const auto items = idList(tc.items);
        Status st;
        switch (tc.op) {
            case Op::Delete: st = srv.deleteMedia(tc.alias, items); break;
            case Op::Move: st = srv.moveMedia(tc.alias, items, idList({tc.target})[0]); break;
            // Here target is the new name itself, so it bypasses idList, and only the first item
            // is used.
            case Op::Rename: st = srv.modifyMedia(tc.alias, tc.target, items[0]); break;
        }
        // Success is mapped to the empty string, so one comparison covers both an unexpected error
        // and a missing one.
        EXPECT_EQ(st ? "" : st.error().msg, tc.err);
        Snapshot want = before;
        // Keys are fixture names, not shown names: after its rename B1 is still looked up as "B1"
        // and only the third part of its tuple differs. A row therefore spells out parent and
        // owner even where they stay the same.
        for (const auto& [name, change] : tc.changes) {
            if (change) want[name] = *change;
            else want.erase(name);
        }
        EXPECT_EQ(snapshot(), want);
        // Runs for refused rows too, so a refusal that had already removed a file would be
        // noticed.
        expectFilesFollowRecords();
    }
}

TEST_F(Library, Listings) {
    struct Case {
        std::string alias, folder;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"admin", "B0", {"bs", "b5"}},  // newest first
        {"bob", "B0", {"bs", "b5"}},
        {"carol", "B0", {"bs"}},  // only the shared one
        {"carol", "B1", {}},
        {"admin", "B1", {"b4"}},  // folders are not listed
        {"admin", "0123456789abcdef01234567", {}},
        {"admin", "", {}},
    };
    for (const auto& tc : cases) {
        // The empty folder is passed on as it is, not through idList. Like the id without a
        // record, it must give an empty list rather than an error.
        auto got = gMediaSrv()->getMediaList(tc.alias, tc.folder.empty() ? "" : idList({tc.folder})[0]);
        ASSERT_TRUE(got) << got.error().msg;
        // Compares vectors, so the order counts here, unlike in the folder check below.
        EXPECT_EQ(namesOf(*got), tc.want) << tc.alias << " " << tc.folder;
    }

    // The six folders of all users. Both admin and the empty alias get the full set, bob only his
    // own three, and dave, who has none, an empty set instead of an error.
    const std::set<std::string> all{"A0", "B0", "B1", "B2", "C0", "C1"};
    for (const auto& [alias, want] : {std::pair{std::string("admin"), all},
                                      {"", all},
                                      {"bob", std::set<std::string>{"B0", "B1", "B2"}},
                                      {"dave", std::set<std::string>{}}}) {
        auto dirs = gMediaSrv()->getAllMediaDirs(alias);
        ASSERT_TRUE(dirs) << dirs.error().msg;
        auto names = namesOf(*dirs);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want) << alias;
    }

    // A malformed id succeeds with a blank record, so a caller has to look at Id to tell whether
    // anything was found.
    auto info = gMediaSrv()->getMediaInfo("not an id");
    ASSERT_TRUE(info) << info.error().msg;
    EXPECT_EQ(info->Id, "");
    EXPECT_EQ(info->Type, "");
}

}  // namespace
}  // namespace nv::system::media::testing
