// Storage of tasks, paging-console playlists and the group tree against FerretDB.
#include "store_fixture.hpp"

#include <algorithm>

namespace nv::task {
namespace {

using common::db::Collection;
using common::db::D;
using common::db::Oid;

// Text expected both for an id that matches no document and for a string that is no id at all, so
// the tests compare the whole message, not just the failure.
constexpr const char* kNoDocuments = "mongo: no documents in result";

// The stored form of task() with one playlist item.
constexpr const char* kTaskShape =
    R"({"_id":"ObjectId","name":"str","receiver":["str"],)"
    R"("playlist":[{"start":"int","type":"str","id":"ObjectId","duration":"int","force":"bool","note":"str"}],)"
    R"("playsetting":{"execute_type":"int","execute_time":"str","execute_date":["str","str","str","str","str","str","str"]},)"
    R"("creator":"str","priority":"Int64","create_time":"Int64","type":"str","volume":"int","mute":"bool",)"
    R"("random":"bool","duration":"Int64","parent":"str"})";

// Sorted so that expected lists don't depend on the order the store returns. The sort goes by
// bytes, so "A.B" comes before "a*b", and "a*b" before "aXb" and "ab". Duplicates stay, so a task
// returned twice would show up.
std::vector<std::string> namesOf(const std::vector<mTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.Name);
    std::ranges::sort(out);
    return out;
}

// Gives the inherited fixture the suite name that TEST_F needs here; it adds no state or set-up of
// its own.
class TaskStore : public testing::StoredTasks {};

// Checks three views of one insert: what dbNewTask writes back into its argument, the key order
// and types in the stored document, and what dbGetBroadcastById returns after looking up the
// playlist items.
TEST_F(TaskStore, NewTaskStoresThePartsKeysAndReadsBackResolved) {
    mTask t = task("morning", "g1");
    taskItem bell;
    bell.Start = 300;
    bell.Type = kItemControl;
    bell.Id = kScene;
    bell.Duration = 10;
    bell.Force = true;
    bell.Note = "bell";
    t.Playlist.push_back(bell);
    // The hour is given with one digit on purpose: the store pads it to "08:05:00", both in the
    // caller's object and in the document.
    t.PlaySetting.ExecuteTime = "8:05:00";
    t.Priority = 3;
    t.CreateTime = 1'700'000'000;
    t.Volume = 40;
    ASSERT_TRUE(dbNewTask(t));
    // The task went in without an id, so the hex id found here was filled in by dbNewTask. The
    // reads below depend on it.
    ASSERT_TRUE(common::db::IsOidHex(t.Id));
    EXPECT_EQ(t.PlaySetting.ExecuteTime, "08:05:00");

    std::string twoItems = kTaskShape;
    const std::string item = R"({"start":"int","type":"str","id":"ObjectId","duration":"int","force":"bool","note":"str"})";
    // Doubles the single playlist entry of kTaskShape, because the bell was added to the item
    // task() already has. The text of item must match the one in kTaskShape exactly: if find
    // misses, replace throws std::out_of_range.
    twoItems.replace(twoItems.find(item), item.size(), item + "," + item);
    EXPECT_EQ(shapeOfTask(t.Id), "[" + twoItems + "]");

    auto got = dbGetBroadcastById(t.Id);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(got->Name, "morning");
    EXPECT_EQ(got->Parent, "g1");
    EXPECT_EQ(got->Priority, 3u);
    EXPECT_EQ(got->Volume, 40);
    EXPECT_EQ(got->PlaySetting.ExecuteTime, "08:05:00");
    EXPECT_EQ(got->PlaySetting.ExecuteDate, t.PlaySetting.ExecuteDate);
    ASSERT_EQ(got->Playlist.size(), 2u);
    // The stored item has no name key, as the shape above shows, so this name comes from looking
    // up the item's id during the read.
    EXPECT_EQ(got->Playlist[0].Name, "A");
    // Schedule values count in nanoseconds: 180'500'000'000 is 180.5 seconds.
    EXPECT_EQ(got->Playlist[0].ScheDuration, 180'500'000'000);
    EXPECT_EQ(got->Playlist[1].Name, "上课");
    // The bell went in with a duration of 10, yet a control item reads back with 0. Force and Note
    // do come back as given.
    EXPECT_EQ(got->Playlist[1].Duration, 0);
    EXPECT_TRUE(got->Playlist[1].Force);
    EXPECT_EQ(got->Playlist[1].Note, "bell");
    // The bell's Start of 300 seconds, times 1'000'000'000.
    EXPECT_EQ(got->Playlist[1].ScheTime, 300'000'000'000);

    EXPECT_EQ(dbGetBroadcastById("0123456789abcdef01234567").error().msg, kNoDocuments);
    // A malformed id gives the same error as an unknown one, so callers can't tell the two apart
    // by the message.
    EXPECT_EQ(dbGetBroadcastById("not an id").error().msg, kNoDocuments);
}

TEST_F(TaskStore, NewTaskKeepsAGivenIdAndLeavesOutAnEmptyPlaylist) {
    mTask t = task("given");
    t.Id = "0123456789abcdef01234567";
    t.Playlist.clear();
    ASSERT_TRUE(dbNewTask(t));
    EXPECT_EQ(t.Id, "0123456789abcdef01234567");
    std::string shape = kTaskShape;
    // Must equal that part of kTaskShape to the byte, with the trailing comma, so that cutting it
    // out leaves a well-formed shape. An empty playlist is stored as no key rather than as an
    // empty array.
    const std::string playlist =
        R"("playlist":[{"start":"int","type":"str","id":"ObjectId","duration":"int","force":"bool","note":"str"}],)";
    shape.erase(shape.find(playlist), playlist.size());
    EXPECT_EQ(shapeOfTask(t.Id), "[" + shape + "]");
    EXPECT_FALSE(dbNewTask(t));  // the id is taken
}

TEST_F(TaskStore, ModifyReplacesEveryStoredKey) {
    const std::string id = store(task("before", "g1"));
    // Stores a list of play settings first, so that the check at the end of this test can show
    // that the whole-task update removes it.
    ASSERT_TRUE(dbUpdateTaskTime({{ExecuteWeekType, "09:00:00", {"loop"}}, {ExecuteWeekType, "10:00:00", {"loop"}}}, id));

    mTask changed = task("after", "g2");
    changed.Id = id;
    changed.Playlist.clear();  // no key sent: the stored playlist stays
    changed.Receiver = {"dev-2", "dev-3"};
    // Switches from a weekly to a dated setting, with a single date instead of seven weekday
    // slots, and again with an hour that needs padding.
    changed.PlaySetting = {ExecuteDateType, "7:30:00", {"2030-01-05"}};
    changed.Mute = true;
    changed.Random = true;
    changed.Duration = 600;
    changed.Creator = "bob";
    ASSERT_TRUE(dbModifyBroadcast(changed));
    EXPECT_EQ(changed.PlaySetting.ExecuteTime, "07:30:00");

    auto got = dbGetBroadcastById(id);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(got->Name, "after");
    EXPECT_EQ(got->Parent, "g2");
    EXPECT_EQ(got->Receiver, (std::vector<std::string>{"dev-2", "dev-3"}));
    EXPECT_EQ(got->PlaySetting.ExecuteType, ExecuteDateType);
    EXPECT_EQ(got->PlaySetting.ExecuteTime, "07:30:00");
    EXPECT_TRUE(got->Mute);
    EXPECT_TRUE(got->Random);
    EXPECT_EQ(got->Duration, 600);
    EXPECT_EQ(got->Creator, "bob");
    ASSERT_EQ(got->Playlist.size(), 1u);
    // The item of the first store survives, and its name is still looked up on reading.
    EXPECT_EQ(got->Playlist[0].Name, "A");
    // The whole-task update replaced the list of play settings with its one.
    EXPECT_EQ(shapes(kBroadcastCollection).find(kPlaySettingsKey), std::string::npos);

    mTask unknown = task("ghost");
    unknown.Id = "0123456789abcdef01234567";
    // Updating an id that isn't stored succeeds but must not insert anything; the list below still
    // holds "after" alone.
    EXPECT_TRUE(dbModifyBroadcast(unknown));
    auto all = dbGetBroadcastList("");
    ASSERT_TRUE(all);
    EXPECT_EQ(namesOf(*all), (std::vector<std::string>{"after"}));
}

TEST_F(TaskStore, PlaySettingsListKeepsTheFirstAsTheOneSetting) {
    const std::string id = store(task("bells"));
    // The first two entries differ only in the padding of the hour and in their days. Once padded,
    // both are 08:00:00, so the second is dropped with its days and the first one's days are kept.
    const std::vector<playSetting> settings{{ExecuteWeekType, "8:00:00", {"loop", "", "", "", "", "", ""}},
                                            {ExecuteWeekType, "08:00:00", {"", "loop", "", "", "", "", ""}},
                                            {ExecuteWeekType, "09:00:00", {"", "", "loop", "", "", "", ""}}};
    ASSERT_TRUE(dbUpdateTaskTime(settings, id));

    auto got = dbGetBroadcastById(id);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(got->PlaySetting.ExecuteTime, "08:00:00");
    EXPECT_EQ(got->PlaySetting.ExecuteDate, settings[0].ExecuteDate);

    // Reads the raw document, since the check is about the list stored under kPlaySettingsKey,
    // next to the single setting.
    auto doc = Collection(kBroadcastCollection).FindOne<common::json::Value>(D{{"_id", Oid{id}}});
    ASSERT_TRUE(doc);
    std::vector<playSetting> all;
    ASSERT_TRUE(common::json::FromValue(doc->at(kPlaySettingsKey), all));
    ASSERT_EQ(all.size(), 2u);  // 8:00:00 and 08:00:00 are one time
    EXPECT_EQ(all[0].ExecuteTime, "08:00:00");
    EXPECT_EQ(all[0].ExecuteDate, settings[0].ExecuteDate);
    EXPECT_EQ(all[1].ExecuteTime, "09:00:00");
    const std::string setting = R"({"execute_type":"int","execute_time":"str","execute_date":["str","str","str","str","str","str","str"]})";
    // The list sits directly behind "parent", and the single setting stays in its own place. Two
    // entries are expected, not three, because of the merged time.
    EXPECT_NE(shapeOfTask(id).find(R"("parent":"str","playsettings":[)" + setting + "," + setting + "]"), std::string::npos);

    // An empty list is refused before anything changes: the read below still finds 08:00:00.
    EXPECT_EQ(dbUpdateTaskTime({}, id).error().msg, kErrPlaySettingsEmpty);
    got = dbGetBroadcastById(id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->PlaySetting.ExecuteTime, "08:00:00");
}

TEST_F(TaskStore, ListShowsOrdinaryKindsAndSearchesNamesLiterally) {
    for (const auto& [name, type] : std::initializer_list<std::pair<const char*, const char*>>{
             {"A.B", ""}, {"xa.bx", "timely"}, {"aXb", ""}, {"f(x", ""}, {"a*b", ""}, {"ab", ""},
             {"back\\slash", ""}, {"a.b caller", "caller"}, {"a.b other", "other"}})
        store(task(name, "", type));

    struct Case {
        const char* search;
        std::vector<std::string> names;
    };
    // Each search is a plain substring, compared without regard to case. As a pattern, "a.b" would
    // also match "aXb", and "(" or "[" would not even be valid. The "caller" and "other" tasks
    // contain "a.b" too but are left out because of their type. "AB" finds only "ab", since "a*b"
    // and "A.B" have a character in between.
    const Case kCases[] = {
        {"a.b", {"A.B", "xa.bx"}},
        {"(", {"f(x"}},
        {"*", {"a*b"}},
        {"\\", {"back\\slash"}},
        {"AB", {"ab"}},
        {"", {"A.B", "a*b", "aXb", "ab", "back\\slash", "f(x", "xa.bx"}},
        {"[", {}},
    };
    for (const auto& c : kCases) {
        auto list = dbGetBroadcastList(c.search);
        ASSERT_TRUE(list) << c.search << ": " << list.error().msg;
        EXPECT_EQ(namesOf(*list), c.names) << c.search;
    }
    auto all = dbGetBroadcastList("");
    ASSERT_TRUE(all);
    for (const auto& t : *all) EXPECT_EQ(t.Playlist.at(0).Name, "A") << t.Name;  // resolved
}

TEST_F(TaskStore, CallerAndUserTasksComeUnresolved) {
    const std::string bobCaller = store(task("呼叫台", "", "caller"));
    // Writes the creator straight into the stored document, so that the lookup by user below has a
    // caller task to find.
    ASSERT_TRUE(Collection(kBroadcastCollection).UpdateOne(D{{"_id", Oid{bobCaller}}}, D{{"$set", D{{"creator", "bob"}}}}));
    mTask own = task("own");
    own.Creator = "bob";
    mTask foreign = task("foreign");
    foreign.Creator = "carol";
    const std::string ownId = store(own), foreignId = store(foreign);

    auto caller = dbGetCallerTask("bob");
    ASSERT_TRUE(caller) << caller.error().msg;
    EXPECT_EQ(caller->Id, bobCaller);
    // The item is there, as at(0) would throw otherwise, but its name is blank because this read
    // does no lookup.
    EXPECT_EQ(caller->Playlist.at(0).Name, "");
    EXPECT_EQ(dbGetCallerTask("carol").error().msg, kNoDocuments);

    // Of the three ids, one is bob's, one is carol's and one doesn't exist. Those not his are
    // skipped without an error.
    auto mine = dbGetUserTaskByIds("bob", {ownId, foreignId, "0123456789abcdef01234567"});
    ASSERT_TRUE(mine) << mine.error().msg;
    ASSERT_EQ(mine->size(), 1u);
    EXPECT_EQ((*mine)[0].Id, ownId);
    EXPECT_EQ((*mine)[0].Playlist.at(0).Name, "");
    auto none = dbGetUserTaskByIds("bob", {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(TaskStore, DeleteIgnoresIdsOfNoTask) {
    const std::string a = store(task("a")), b = store(task("b")), c = store(task("c"));
    // The unknown id stands between two real ones, to show that it neither fails the call nor
    // stops the deletion of c after it.
    ASSERT_TRUE(dbDeleteTask({a, "0123456789abcdef01234567", c}));
    auto left = dbGetBroadcastList("");
    ASSERT_TRUE(left);
    EXPECT_EQ(namesOf(*left), (std::vector<std::string>{"b"}));
    // An empty id list must delete nothing; it must not turn into a filter that matches every
    // task.
    ASSERT_TRUE(dbDeleteTask({}));
    EXPECT_EQ(dbGetBroadcastList("")->size(), 1u);
}

TEST_F(TaskStore, DeviceTaskListNamesTheTasksThatReachTheDevice) {
    mTask first = task("first");
    first.Receiver = {"dev-1", "dev-2"};
    first.PlaySetting.ExecuteTime = "9:00:00";
    mTask other = task("other");
    other.Receiver = {"dev-3"};
    mTask caller = task("呼叫台", "", "caller");
    caller.Receiver = {"dev-2"};
    mTask second = task("second");
    second.Receiver = {"dev-2"};
    // The order matters, as the result is compared unsorted: "first" at 09:00:00 is expected
    // before "second" at 08:00:00, so the list isn't ordered by time. The caller task also has
    // dev-2 as a receiver but must not appear.
    for (const auto& t : {first, other, caller, second}) store(t);

    auto list = dbGetDeviceTaskList("dev-2");
    ASSERT_TRUE(list) << list.error().msg;
    using Entry = std::map<std::string, std::string>;
    EXPECT_EQ(*list, (std::vector<Entry>{{{"name", "first"}, {"execute_time", "09:00:00"}},
                                         {{"name", "second"}, {"execute_time", "08:00:00"}}}));
    EXPECT_TRUE(dbGetDeviceTaskList("dev-9")->empty());
}

TEST_F(TaskStore, UpdateTaskParentMovesOrdinaryTasksOnly) {
    const std::string old = store(task("old")), inG1 = store(task("in g1", "g1")), inG2 = store(task("in g2", "g2"));
    const std::string caller = store(task("呼叫台", "", "caller"));
    // Removes the parent key from one ordinary and one caller task, to set up documents that lack
    // it.
    for (const auto& id : {old, caller})
        ASSERT_TRUE(Collection(kBroadcastCollection).UpdateOne(D{{"_id", Oid{id}}}, D{{"$unset", D{{"parent", ""}}}}));

    ASSERT_TRUE(dbUpdateTaskParent("g1", "root"));
    EXPECT_EQ(storedParent(old), "");
    EXPECT_EQ(storedParent(inG1), "root");
    EXPECT_EQ(storedParent(inG2), "g2");
    EXPECT_EQ(storedParent(caller), "<none>");

    // An empty source group now finds "old", because the earlier call left it with an empty parent
    // rather than no key.
    ASSERT_TRUE(dbUpdateTaskParent("", "root"));
    EXPECT_EQ(storedParent(old), "root");
    EXPECT_EQ(storedParent(caller), "<none>");
}

TEST_F(TaskStore, PlayLists) {
    // Covers the keys that may be missing: an empty user and an empty media list are each left out
    // of the document, as the shapes below show.
    ASSERT_TRUE(dbNewPlayList({"", "bob", "morning", {kSongA, kSongB}}));
    ASSERT_TRUE(dbNewPlayList({"", "bob", "empty", {}}));
    ASSERT_TRUE(dbNewPlayList({"", "carol", "hers", {kSongB}}));
    ASSERT_TRUE(dbNewPlayList({"", "", "nobody's", {}}));
    EXPECT_EQ(shapes(kPlayListCollection), R"([{"_id":"ObjectId","user":"str","name":"str","medias":["ObjectId","ObjectId"]},)"
                                           R"({"_id":"ObjectId","user":"str","name":"str"},)"
                                           R"({"_id":"ObjectId","user":"str","name":"str","medias":["ObjectId"]},)"
                                           R"({"_id":"ObjectId","name":"str"}])");

    auto bobs = dbGetPlayLists("bob");
    ASSERT_TRUE(bobs) << bobs.error().msg;
    ASSERT_EQ(bobs->size(), 2u);
    // Copies, so the ids and old values stay usable while the stored playlists change below.
    const mPlayList morning = (*bobs)[0], empty = (*bobs)[1];
    EXPECT_EQ(morning.Name, "morning");
    EXPECT_EQ(morning.Medias, (std::vector<std::string>{kSongA, kSongB}));
    auto hers = dbGetPlayLists("carol");
    ASSERT_TRUE(hers);
    ASSERT_EQ(hers->size(), 1u);

    auto byId = dbGetPlayListById(morning.Id);
    ASSERT_TRUE(byId) << byId.error().msg;
    EXPECT_EQ(byId->User, "bob");
    EXPECT_EQ(dbGetPlayListById("0123456789abcdef01234567").error().msg, kNoDocuments);

    // Only name and medias change; an emptied list leaves no "medias" key.
    ASSERT_TRUE(dbUpdatePlayList({morning.Id, "carol", "renamed", {kSongB}}));
    // This playlist was stored without a "medias" key, so the update has to add the key, not just
    // replace its value.
    ASSERT_TRUE(dbUpdatePlayList({empty.Id, "bob", "filled", {kSongA}}));
    byId = dbGetPlayListById(morning.Id);
    EXPECT_EQ(byId->Name, "renamed");
    EXPECT_EQ(byId->User, "bob");
    EXPECT_EQ(byId->Medias, (std::vector<std::string>{kSongB}));
    ASSERT_TRUE(dbUpdatePlayList({morning.Id, "bob", "renamed", {}}));
    EXPECT_EQ(shapes(kPlayListCollection, R"({"_id":{"$oid":")" + morning.Id + R"("}})"),
              R"([{"_id":"ObjectId","user":"str","name":"str"}])");
    EXPECT_EQ(dbGetPlayListById(empty.Id)->Medias, (std::vector<std::string>{kSongA}));

    // The second id is carol's playlist, so only the one owned by bob may come back.
    auto mine = dbGetUserPlayListByIds("bob", {morning.Id, (*hers)[0].Id});
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->size(), 1u);
    EXPECT_EQ((*mine)[0].Id, morning.Id);

    ASSERT_TRUE(dbDeletePlayList({morning.Id, "0123456789abcdef01234567"}));
    // Bob had two playlists; the one first named "empty" remains, and carol's is untouched.
    EXPECT_EQ(dbGetPlayLists("bob")->size(), 1u);
    EXPECT_EQ(dbGetPlayLists("carol")->size(), 1u);
}

TEST_F(TaskStore, GroupTreeIsOneDocumentKeyedByTheRootsId) {
    // No tree yet is a success holding an empty pointer, so callers must check the result first
    // and then the pointer.
    auto none = dbGetGroupTree();
    ASSERT_TRUE(none) << none.error().msg;
    EXPECT_FALSE(*none);

    taskGroup root;
    root.ID = common::db::NewOid();
    root.Root = true;
    ASSERT_TRUE(dbSetGroupTree(root));
    // An upsert's "$set" adds new top-level keys in name order; nested documents keep theirs.
    EXPECT_EQ(shapes(kGroupCollection), R"([{"_id":"str","children":[],"name":"str","root":"bool","type":"str"}])");

    // Children are held by shared pointer, so each group is made on the heap with its own id.
    const auto group = [](const std::string& name) {
        auto g = std::make_shared<taskGroup>();
        g->ID = common::db::NewOid();
        g->Name = name;
        return g;
    };
    auto sub = group("一年级");
    sub->Children.push_back(group("1班"));
    root.Children.push_back(sub);
    root.Name = "school";
    // Same root id as the first save, so the existing document is updated: the shape below still
    // shows one document, now with the nested groups.
    ASSERT_TRUE(dbSetGroupTree(root));
    EXPECT_EQ(shapes(kGroupCollection),
              R"([{"_id":"str","children":[{"_id":"str","name":"str","children":[)"
              R"({"_id":"str","name":"str","children":[],"type":"str","root":"bool"}],"type":"str","root":"bool"}],)"
              R"("name":"str","root":"bool","type":"str"}])");

    auto tree = dbGetGroupTree();
    ASSERT_TRUE(tree) << tree.error().msg;
    ASSERT_TRUE(*tree);
    // Comparing the JSON of both trees covers each nested group at once; the checks after it pin
    // down single values.
    EXPECT_EQ(common::json::Marshal(**tree), common::json::Marshal(root));
    EXPECT_EQ((*tree)->ID, root.ID);
    EXPECT_TRUE((*tree)->Root);
    ASSERT_EQ((*tree)->Children.size(), 1u);
    EXPECT_EQ((*tree)->Children[0]->Children[0]->Name, "1班");
    // The test never sets Type, so "section" is what a group gets by default.
    EXPECT_EQ((*tree)->Children[0]->Type, "section");

    // A stored tree that can't be read is an error, not an empty collection.
    ASSERT_TRUE(Collection(kGroupCollection).DeleteMany(D{}));
    // "root" holds a string where the tree has a bool, so the document exists but can't be
    // decoded.
    ASSERT_TRUE(Collection(kGroupCollection).InsertOne(D{{"_id", "x"}, {"root", "yes"}}));
    auto bad = dbGetGroupTree();
    EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace nv::task
