// The task group tree against FerretDB: the build at start, the changes of its shape and
// the cached task list.
#include "common/json/json.hpp"
#include "store_fixture.hpp"
#include "task/group.hpp"

#include <algorithm>

namespace nv::task {
namespace {

using common::db::Collection;
using common::db::D;

std::vector<std::string> namesOf(const std::vector<std::shared_ptr<mTask>>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t->Name);
    // Sorted because the order of tasks is not under test. The comparison is by bytes, so "Morning
    // bell" comes before "evening bell".
    std::ranges::sort(out);
    return out;
}

std::vector<std::string> namesOf(const std::vector<mTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.Name);
    std::ranges::sort(out);
    return out;
}

// Not sorted, unlike namesOf: the order of the children is part of what the tests check.
std::vector<std::string> childNames(const taskGroup& group) {
    std::vector<std::string> out;
    for (const auto& c : group.Children) out.push_back(c->Name);
    return out;
}

// Each test works on stored tasks and on a tree that init() builds from the store, as a start
// would. Calling init() again stands for a restart. Assigning its result to the same root lets go
// of the old tree, and references into that tree must not be used afterwards; the tests keep ids
// instead.
class GroupTree : public testing::StoredTasks {
protected:
    std::shared_ptr<taskGroup> init() {
        auto root = initTaskGroup();
        EXPECT_TRUE(root) << root.error().msg;
        // Null after a failed start, so each test asserts the root before it uses it.
        return root.value_or(nullptr);
    }
    // The tree as stored, written as JSON.
    static std::string storedTree() {
        auto tree = dbGetGroupTree();
        EXPECT_TRUE(tree && *tree);
        return tree && *tree ? common::json::Marshal(**tree) : "";
    }
    // A failed count becomes -1, which matches no count a test expects.
    static std::int64_t storedTreeCount() { return Collection(kGroupCollection).CountDocuments(D{}).value_or(-1); }

    // A new group under `parent`, found by its name.
    static taskGroup& addGroup(taskGroup& root, taskGroup& parent, const std::string& name) {
        // Relies on new groups being appended, and on `parent` being part of `root`: an unknown
        // parent would send the group to the root, and back() would name something else. The
        // returned reference stays good while the group lives, because Children holds pointers and
        // may grow without moving the groups.
        NewTaskGroup(root, parent.ID, name);
        return *parent.Children.back();
    }
};

TEST_F(GroupTree, FirstStartMakesARootAndFilesOrphansThere) {
    const std::string noParent = store(task("no parent"));
    const std::string emptyParent = store(task("empty parent"));
    const std::string gone = store(task("gone group", "0123456789abcdef01234567"));
    const std::string caller = store(task("呼叫台", "", "caller"));
    // Removes the field altogether, so that a missing parent is tested beside an empty one and one
    // that names no group.
    for (const auto& id : {noParent, caller})
        ASSERT_TRUE(Collection(kBroadcastCollection)
                        .UpdateOne(D{{"_id", common::db::Oid{id}}}, D{{"$unset", D{{"parent", ""}}}}));

    auto root = init();
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->Root);
    EXPECT_EQ(root->Name, "");
    EXPECT_EQ(root->Type, "section");
    EXPECT_TRUE(common::db::IsOidHex(root->ID));
    EXPECT_EQ(storedTreeCount(), 1);
    // Compared as JSON, so names, ids and the order of children in memory and in the store must
    // all agree.
    EXPECT_EQ(storedTree(), common::json::Marshal(*root));

    EXPECT_EQ(namesOf(root->GetTasks(true)), (std::vector<std::string>{"empty parent", "gone group", "no parent"}));
    // Filing an orphan changes two places, the record in memory and the one in the store. Were
    // only the first updated, the task would be an orphan again at the next start.
    for (const auto& id : {noParent, emptyParent, gone}) {
        EXPECT_EQ(root->Tasks.at(id)->Parent, root->ID);
        EXPECT_EQ(storedParent(id), root->ID);
    }
    // A task of type "caller" stays out of the tree, and its stored record is not given a parent
    // either.
    EXPECT_EQ(storedParent(caller), "<none>");
    EXPECT_EQ(root->Tasks.count(caller), 0u);

    // The next start finds the same root and makes no other.
    auto again = init();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ID, root->ID);
    EXPECT_EQ(storedTreeCount(), 1);
}

TEST_F(GroupTree, UnreadableStoredTreeFailsTheStartAndIsKept) {
    // A text where the flag belongs makes the document unreadable as a group.
    ASSERT_TRUE(Collection(kGroupCollection).InsertOne(D{{"_id", "old-root"}, {"root", "yes"}}));
    const std::string before = shapes(kGroupCollection);
    auto root = initTaskGroup();
    // A fresh root in place of the unreadable one would lose the stored groups, so the start must
    // fail and leave the collection as it was.
    EXPECT_FALSE(root);
    EXPECT_EQ(storedTreeCount(), 1);
    EXPECT_EQ(shapes(kGroupCollection), before);
}

TEST_F(GroupTree, NewAndRenameFallBackToTheRoot) {
    auto root = init();
    ASSERT_TRUE(root);
    // An empty parent and an unknown one both lead to the root, in the order of the calls.
    NewTaskGroup(*root, "", "一年级");
    NewTaskGroup(*root, "0123456789abcdef01234567", "二年级");
    taskGroup& first = *root->Children.at(0);
    NewTaskGroup(*root, first.ID, "1班");
    EXPECT_EQ(childNames(*root), (std::vector<std::string>{"一年级", "二年级"}));
    EXPECT_EQ(childNames(first), (std::vector<std::string>{"1班"}));
    EXPECT_FALSE(first.Root);
    EXPECT_EQ(first.Type, "section");
    EXPECT_NE(first.ID, root->Children.at(1)->ID);

    // For a rename the empty id means the root, but an unknown id has no such fallback: "nobody"
    // must not turn up anywhere, the root included.
    UpdateTaskGroup(*root, "", "学校");
    UpdateTaskGroup(*root, first.Children.at(0)->ID, "一班");
    UpdateTaskGroup(*root, "0123456789abcdef01234567", "nobody");
    EXPECT_EQ(root->Name, "学校");
    EXPECT_EQ(first.Children.at(0)->Name, "一班");
    EXPECT_EQ(storedTree(), common::json::Marshal(*root));
    EXPECT_EQ(storedTree().find("nobody"), std::string::npos);
}

TEST_F(GroupTree, MoveRules) {
    auto root = init();
    ASSERT_TRUE(root);
    taskGroup& a = addGroup(*root, *root, "A");
    taskGroup& a1 = addGroup(*root, a, "A1");
    taskGroup& a2 = addGroup(*root, a1, "A2");
    taskGroup& b = addGroup(*root, *root, "B");
    // Copied because the init() below replaces the tree, after which a, a1, a2 and b refer to
    // groups that are gone.
    const std::string aId = a.ID, a1Id = a1.ID, a2Id = a2.ID, bId = b.ID;
    const std::string inA1 = store(task("in A1", a1Id));
    root = init();  // files the task
    ASSERT_TRUE(root);
    const std::string shape = storedTree();

    struct Refused {
        std::string id, pid, error;
    };
    // The first three rows would put a group into itself or its own subtree and so cut it off from
    // the root. In the last two the group to move is unknown or is the root, which has no parent
    // to be taken from.
    const Refused kRefused[] = {
        {aId, a2Id, "can not remove"},
        {aId, aId, "can not remove"},
        {a1Id, a2Id, "can not remove"},
        {"0123456789abcdef01234567", bId, "no valid group found"},
        {root->ID, bId, "no valid group found"},
    };
    for (const auto& c : kRefused) {
        auto st = MoveGroup(*root, c.id, c.pid);
        ASSERT_FALSE(st) << c.id << " to " << c.pid;
        EXPECT_EQ(st.error().msg, c.error);
        // Checked after each refusal, so a move that detaches the group first and only then fails
        // is caught at the row that caused it.
        EXPECT_EQ(common::json::Marshal(*root), shape);
    }
    EXPECT_EQ(storedTree(), shape);

    // To its current parent: success, and nothing is saved.
    root->Name = "unsaved";
    // The name set above exists only in memory and acts as a probe: had this move saved the tree,
    // the stored JSON would now contain "unsaved".
    ASSERT_TRUE(MoveGroup(*root, a1Id, aId));
    EXPECT_EQ(storedTree(), shape);
    root->Name = "";

    // A1 with A2 and its task to B, after B's children.
    ASSERT_TRUE(MoveGroup(*root, a1Id, bId));
    // Looked up again by id from the root, which also shows that the moved group can be reached at
    // its new place.
    taskGroup* movedA1 = root->FindGroup(a1Id);
    ASSERT_TRUE(movedA1);
    EXPECT_TRUE(root->FindGroup(aId)->Children.empty());
    EXPECT_EQ(childNames(*root->FindGroup(bId)), (std::vector<std::string>{"A1"}));
    EXPECT_EQ(childNames(*movedA1), (std::vector<std::string>{"A2"}));
    // The task names A1 as its parent, which the move does not alter, so it stays in A1 wherever
    // A1 goes.
    EXPECT_EQ(movedA1->Tasks.count(inA1), 1u);
    EXPECT_EQ(storedTree(), common::json::Marshal(*root));

    // An unknown target is the root: A2 goes to the end of the root's children.
    ASSERT_TRUE(MoveGroup(*root, a2Id, "0123456789abcdef01234567"));
    // A2 comes from two levels down and lands behind the existing children, so the others keep
    // their order.
    EXPECT_EQ(childNames(*root), (std::vector<std::string>{"A", "B", "A2"}));
    EXPECT_EQ(storedTree(), common::json::Marshal(*root));
}

TEST_F(GroupTree, RemoveSendsTheSubtreesTasksToTheRoot) {
    auto root = init();
    ASSERT_TRUE(root);
    taskGroup& a = addGroup(*root, *root, "A");
    taskGroup& a1 = addGroup(*root, a, "A1");
    taskGroup& a2 = addGroup(*root, a1, "A2");
    taskGroup& b = addGroup(*root, *root, "B");
    addGroup(*root, *root, "C");
    const std::string aId = a.ID, bId = b.ID;
    // Stored directly, so the tree in memory does not know these tasks until the init() below
    // reads them. The order matters later: the first three belong to the subtree of A, the fourth
    // to B.
    const std::vector<std::string> ids{store(task("in A", a.ID)), store(task("in A1", a1.ID)),
                                       store(task("in A2", a2.ID)), store(task("in B", b.ID))};
    root = init();
    ASSERT_TRUE(root);
    // With false only the group's own tasks are listed, with true those of the groups below it as
    // well.
    EXPECT_EQ(namesOf(root->FindGroup(aId)->GetTasks(false)), (std::vector<std::string>{"in A"}));
    EXPECT_EQ(namesOf(root->FindGroup(aId)->GetTasks(true)), (std::vector<std::string>{"in A", "in A1", "in A2"}));

    // The root is refused with the same error as an unknown id.
    EXPECT_EQ(RemoveGroup(*root, root->ID).error().msg, "no valid group found");
    EXPECT_EQ(RemoveGroup(*root, "0123456789abcdef01234567").error().msg, "no valid group found");
    ASSERT_TRUE(RemoveGroup(*root, aId));

    EXPECT_EQ(childNames(*root), (std::vector<std::string>{"B", "C"}));
    // Tasks of all three removed levels end up directly in the root, not just those of A itself.
    EXPECT_EQ(namesOf(root->GetTasks(false)), (std::vector<std::string>{"in A", "in A1", "in A2"}));
    // Both the record in memory and the stored one must name the root; the task of B, at index 3,
    // keeps its parent.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(root->Tasks.at(ids[i])->Parent, root->ID);
        EXPECT_EQ(storedParent(ids[i]), root->ID);
    }
    EXPECT_EQ(storedParent(ids[3]), bId);
    EXPECT_EQ(storedTree(), common::json::Marshal(*root));

    // After a restart the tree and the tasks are where they were left.
    auto again = init();
    ASSERT_TRUE(again);
    // A rebuild from the store gives the same JSON, so the removal left nothing that exists only
    // in memory.
    EXPECT_EQ(common::json::Marshal(*again), common::json::Marshal(*root));
    EXPECT_EQ(namesOf(again->GetTasks(false)), (std::vector<std::string>{"in A", "in A1", "in A2"}));
    EXPECT_EQ(namesOf(again->FindGroup(bId)->GetTasks(false)), (std::vector<std::string>{"in B"}));
}

TEST_F(GroupTree, TasksInAndOutOfGroups) {
    auto root = init();
    ASSERT_TRUE(root);
    taskGroup& a = addGroup(*root, *root, "A");
    taskGroup& a1 = addGroup(*root, a, "A1");

    auto inA1 = std::make_shared<mTask>(task("in A1", a1.ID));
    // The id is known only once the task is stored, and the tree keeps its tasks by id, so it is
    // set before the task is added.
    inA1->Id = store(*inA1);
    EXPECT_TRUE(addTaskToTree(*root, inA1));
    EXPECT_EQ(a1.Tasks.count(inA1->Id), 1u);

    // A task replaced under the same id: the new record counts.
    auto renamed = std::make_shared<mTask>(*inA1);
    renamed->Name = "renamed";
    EXPECT_TRUE(root->AddTask(renamed));
    // One name and not two: the second record took the place of the first.
    EXPECT_EQ(namesOf(root->GetTasks(true)), (std::vector<std::string>{"renamed"}));

    // AddTask alone finds no group for an unknown or empty parent; the tree files such a task in the root.
    auto lost = std::make_shared<mTask>(task("lost", "0123456789abcdef01234567"));
    lost->Id = store(*lost);
    EXPECT_FALSE(root->AddTask(lost));
    EXPECT_FALSE(a.AddTask(std::make_shared<mTask>(task("no parent"))));
    // Unlike AddTask this changes the task: its parent becomes the root's id, in memory and in the
    // store.
    EXPECT_TRUE(addTaskToTree(*root, lost));
    EXPECT_EQ(lost->Parent, root->ID);
    EXPECT_EQ(root->Tasks.count(lost->Id), 1u);
    EXPECT_EQ(storedParent(lost->Id), root->ID);

    // Its parent is valid, so the type alone is the reason for the refusal. The two tasks counted
    // below are "renamed" and "lost".
    auto caller = std::make_shared<mTask>(task("呼叫台", root->ID, "caller"));
    EXPECT_FALSE(addTaskToTree(*root, caller));
    EXPECT_EQ(root->GetTasks(true).size(), 2u);

    EXPECT_TRUE(root->RemoveTaskByID(inA1->Id));
    // A second removal finds nothing and says so, which lets a caller tell the two cases apart.
    EXPECT_FALSE(root->RemoveTaskByID(inA1->Id));
    EXPECT_TRUE(a1.Tasks.empty());
    EXPECT_FALSE(a.RemoveTask(*lost));  // not in A's subtree
    EXPECT_TRUE(root->RemoveTask(*lost));
    EXPECT_TRUE(GetTaskListFromCache(*root, "", "", -1, nullptr).empty());
}

TEST_F(GroupTree, CachedListFiltersAndShowsLiveState) {
    auto root = init();
    ASSERT_TRUE(root);
    taskGroup& a = addGroup(*root, *root, "A");
    taskGroup& a1 = addGroup(*root, a, "A1");
    mTask dated = task("Morning dated", a1.ID);
    // The type that kind 1 selects in the cases below. The volume and mute set here are there to
    // show later that they do not leak into the play state.
    dated.PlaySetting.ExecuteType = ExecuteDateType;
    dated.Volume = 50;
    dated.Mute = true;
    const std::string morning = store(task("Morning bell", a.ID));
    const std::string datedId = store(dated);
    store(task("evening bell"));
    // Expected in none of the lists below, although its group exists.
    store(task("呼叫台", a.ID, "caller"));
    const std::string aId = a.ID, a1Id = a1.ID;
    root = init();
    ASSERT_TRUE(root);

    struct Case {
        std::string group, name;
        int kind;
        std::vector<std::string> names;
    };
    // Kind -1 takes all tasks, 0 those without a date and 1 the dated ones. The name matches
    // anywhere in the text and is case-sensitive, so "bell" finds two tasks and "morning" none. A
    // group brings its subtree along, and an unknown group counts as the whole tree. Expected
    // names are in the sorted order of namesOf.
    const Case kCases[] = {
        {"", "", -1, {"Morning bell", "Morning dated", "evening bell"}},
        {"", "", 0, {"Morning bell", "evening bell"}},
        {"", "", 1, {"Morning dated"}},
        {"", "Morning", -1, {"Morning bell", "Morning dated"}},
        {"", "morning", -1, {}},
        {"", "bell", 0, {"Morning bell", "evening bell"}},
        {aId, "", -1, {"Morning bell", "Morning dated"}},
        {a1Id, "", -1, {"Morning dated"}},
        {"0123456789abcdef01234567", "", -1, {"Morning bell", "Morning dated", "evening bell"}},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(namesOf(GetTaskListFromCache(*root, c.group, c.name, c.kind, nullptr)), c.names)
            << c.group << " " << c.name << " " << c.kind;

    // Stands in for the running players: an empty answer means that the task is not running, and
    // the list must then show "stop" with volume 0 and no mute.
    const StateLookup running = [&](const std::string& id) -> std::optional<playStateT> {
        if (id == morning) return playStateT{"play", "A", 30, true};
        return std::nullopt;
    };
    auto list = GetTaskListFromCache(*root, "", "", -1, running);
    ASSERT_EQ(list.size(), 3u);
    for (auto& t : list) {
        SCOPED_TRACE(t.Name);
        const playStateT want = t.Id == morning ? playStateT{"play", "A", 30, true} : playStateT{"stop", "", 0, false};
        EXPECT_EQ(common::json::Marshal(t.PlayState), common::json::Marshal(want));
        // Written to on purpose, to show below that the list shares nothing with the cached
        // records.
        t.Name = "changed by the reader";
        t.PlayState.State = "changed";
    }
    // Copies: the cached records keep their own values.
    EXPECT_EQ(namesOf(root->GetTasks(true)), (std::vector<std::string>{"Morning bell", "Morning dated", "evening bell"}));
    // Still empty even for the running task, so the looked-up state is put into the copies only.
    EXPECT_EQ(root->FindGroup(aId)->Tasks.at(morning)->PlayState.State, "");

    // A task that does not run shows no volume or mute of its own record.
    const mTask stopped = GetTaskListFromCache(*root, a1Id, "", -1, running).at(0);
    EXPECT_EQ(stopped.Id, datedId);
    EXPECT_EQ(stopped.Volume, 50);
    EXPECT_EQ(stopped.PlayState.Volume, 0);
    EXPECT_FALSE(stopped.PlayState.Mute);
}

// Needs no store: the nodes are linked by hand into root -> a -> b -> c, with d as a second child
// of the root.
TEST(GroupNodes, LoopCheckCoversTheWholeSubtree) {
    auto node = [](const std::string& id) {
        auto g = std::make_shared<taskGroup>();
        g->ID = id;
        return g;
    };
    taskGroup root;
    root.ID = "r";
    root.Root = true;
    auto a = node("a"), b = node("b"), c = node("c");
    a->Children = {b};
    b->Children = {c};
    root.Children = {a, node("d")};
    // The group itself counts as part of its subtree, as do the children of its children.
    for (const auto& id : {"a", "b", "c"}) EXPECT_TRUE(checkDevGroupLoop(*a, id)) << id;
    // A sibling, the parent and the empty id are all outside the subtree of a.
    for (const auto& id : {"d", "r", ""}) EXPECT_FALSE(checkDevGroupLoop(*a, id)) << id;

    EXPECT_EQ(root.FindGroup(""), &root);
    EXPECT_EQ(a->FindGroup(""), nullptr);  // only the root answers the empty id
    EXPECT_EQ(root.FindGroup("c"), c.get());
    EXPECT_EQ(root.FindGroup("x"), nullptr);
    // The result pairs the parent with the child's index in its Children: c is the first child of
    // b, index 0, and d the second of the root, index 1.
    auto parent = root.FindGroupParent("c");
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->first, b.get());
    EXPECT_EQ(parent->second, 0u);
    parent = root.FindGroupParent("d");
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->first, &root);
    EXPECT_EQ(parent->second, 1u);
    // The root has no parent, so it gives the same empty result as an unknown id.
    EXPECT_FALSE(root.FindGroupParent("r"));
    EXPECT_FALSE(root.FindGroupParent("x"));
}

}  // namespace
}  // namespace nv::task
