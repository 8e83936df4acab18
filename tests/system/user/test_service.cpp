// The user service through the bus, its operations and the card lists it publishes.
#include "common/websrv/context.hpp"
#include "common/websrv/token/token.hpp"
#include "fixture.hpp"
#include "nvserver/model/model.hpp"
#include "system/media/media.hpp"
#include "system/user/cards.hpp"

#include <condition_variable>

namespace nv::system::user::testing {
namespace {

namespace devsrv = srvmagn::devsrv;
using nvserver::model::CheckPassword;
using nvserver::model::LoginUser;
using nvserver::model::PasswordMatch;
using LoginPtr = std::shared_ptr<LoginUser>;
using Ids = std::vector<std::string>;

// Success becomes an empty text, so a table can hold the expected outcome in one field.
std::string errorOf(const Result<std::any>& r) { return r ? "" : r.error().msg; }

// The groups that still exist: all but "gone".
Result<std::any> filterGroups(const srvmagn::Args& args) {
    // Keeps the order of the arguments. The any_cast throws on anything but a std::string, so this
    // answer also relies on the service passing ids in that type.
    Ids out;
    for (const auto& a : args)
        if (auto id = std::any_cast<std::string>(a); id != "gone") out.push_back(id);
    return std::any(out);
}

class ServiceTest : public UserTest {
protected:
    // The zeros leave the login without an expiry, so it stays cached until something drops it.
    // EXPECT is used because an ASSERT cannot return from a function that has a result.
    LoginPtr LogIn(const std::string& token, const std::string& uid, const std::string& alias) {
        nvserver::model::User u;
        u.Uid = uid;
        u.Alias = alias;
        auto user = std::make_shared<LoginUser>(u, 0, 0, token);
        EXPECT_TRUE(Call("login", {user}));
        return user;
    }
    bool Cached(const std::string& token) { return Call("getLoginUser", {token}).has_value(); }
    // A failed lookup gives an empty text, the same as a user without a password.
    std::string StoredPwd(const std::string& alias) { return dbGetUser(alias).value_or(mUser{}).Pwd; }

    // Groups: g1 -> d1 d2, g2 -> d2 d3, g3 -> d4; "gone" no longer exists.
    void AnswerGroups() {
        devices_->SetList(devsrv::kAllGroupIdGet, {"g1", "g2", "g3"});
        devices_->SetAnswer(devsrv::kGroupIdFilter, filterGroups);
        // Collects in a set, so a device that sits in two groups comes back once and the ids are
        // sorted: g1 and g2 together give d1, d2, d3. Unknown groups add nothing.
        devices_->SetAnswer(devsrv::kDeviceIdGet, [](const srvmagn::Args& args) -> Result<std::any> {
            const std::map<std::string, Ids> devs{{"g1", {"d1", "d2"}}, {"g2", {"d2", "d3"}}, {"g3", {"d4"}}};
            std::set<std::string> out;
            for (const auto& a : args)
                if (auto it = devs.find(std::any_cast<std::string>(a)); it != devs.end())
                    out.insert(it->second.begin(), it->second.end());
            return std::any(Ids(out.begin(), out.end()));
        });
    }

    // Card users in store order; only Ann, Bob and Max can be listed.
    void InsertCardUsers() {
        // Cat's card has a letter, Dan's is empty and Eve's is one above the largest 32-bit
        // number, so none of the three has a usable card. Max has type 1 and no groups, yet is
        // expected on every device that is in a group.
        Insert(R"({"uname":"Ann","tid":2,"num":"n1","ic":"00042","phone":"","dep":"","group":["g1"]})");
        Insert(R"({"uname":"Bob","tid":2,"num":"n2","ic":"4294967295","phone":"","dep":"","group":["g2","gone"]})");
        Insert(R"({"uname":"Cat","tid":2,"num":"n3","ic":"12a","phone":"","dep":"","group":["g1"]})");
        Insert(R"({"uname":"Dan","tid":2,"num":"n4","ic":"","phone":"","dep":"","group":["g1"]})");
        Insert(R"({"uname":"Eve","tid":2,"num":"n5","ic":"4294967296","phone":"","dep":"","group":["g1"]})");
        Insert(R"({"uname":"Max","tid":1,"num":"n6","ic":"7","phone":"","dep":"","group":null})");
    }

    void SetTag(const std::string& tag, bool encrypt) {
        // The service's own threads may use these fields, so both are set under its lock and no
        // list is built from half a change.
        std::scoped_lock lk(gUserSrv()->lock);
        gUserSrv()->userTag = tag;
        gUserSrv()->encrypt = encrypt;
    }
};

// The card is a JSON number, so the stored "00042" turns up as 42. The userid comes from the
// user's num, not from the record's id.
constexpr const char* kAnn = R"({"icCard":42,"name":"Ann","userid":"n1"})";
constexpr const char* kBob = R"({"icCard":4294967295,"name":"Bob","userid":"n2"})";
constexpr const char* kMax = R"({"icCard":7,"name":"Max","userid":"n6"})";

// Builds the text by hand because the tests compare whole payloads: key order and spacing count
// too. Without entries it ends in an empty array.
std::string list(const std::string& tag, bool encrypt, const std::vector<std::string>& entries) {
    std::string out = R"({"tag":")" + tag + R"(","encrypt":)" + (encrypt ? "true" : "false") + R"(,"userList":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}";
}

TEST_F(ServiceTest, BusActionsCheckTheirArguments) {
    struct Case {
        std::string action;
        srvmagn::Args args;
        std::string err;
    };
    // An empty err means the call must succeed. A login with a null LoginPtr does, since count and
    // type are what is checked, and so does logging out a token that was never cached. A null C
    // string counts as a wrong type, not as an empty token.
    const Case cases[] = {
        {"login", {}, "invalid arg length when user login"},
        {"login", {LoginPtr(), LoginPtr()}, "invalid arg length when user login"},
        {"login", {std::string("tok")}, "invalid arg type when user login"},
        {"login", {LoginPtr()}, ""},
        {"logout", {}, "invalid arg length when user login"},
        {"logout", {7}, "invalid arg type when user login"},
        {"logout", {std::string("never-logged-in")}, ""},
        // A text is a text however the caller spelled it.
        {"logout", {"never-logged-in"}, ""},
        {"logout", {std::string_view("never-logged-in")}, ""},
        {"logout", {static_cast<const char*>(nullptr)}, "invalid arg type when user login"},
        {"getLoginUser", {"never-logged-in"}, "login user not found"},
        {"getIcUserByDev", {"d1"}, ""},
        {"getLoginUser", {}, "invalid arg length when get login user"},
        {"getLoginUser", {std::string("a"), std::string("b")}, "invalid arg length when get login user"},
        {"getLoginUser", {7}, "invalid arg type when get login user"},
        {"getLoginUser", {std::string("never-logged-in")}, "login user not found"},
        {"getIcUserByDev", {}, "invalid arg length when get ic user list by dev"},
        {"getIcUserByDev", {7}, "invalid arg type when get ic user list by dev"},
        {"getIcUserByDev", {std::string("d1")}, ""},
        {"getTag", {}, ""},
        {"getData", {}, ""},
        {"setUser", {}, "service:devices action not found"},
        {"", {}, "service:devices action not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(Call(c.action, c.args)), c.err) << c.action;
}

TEST_F(ServiceTest, LoginCacheGivesTheSameLoginUserUntilLogout) {
    auto user = LogIn("tok-a", std::string(24, 'b'), "bob");
    auto cached = Call("getLoginUser", {std::string("tok-a")});
    ASSERT_TRUE(cached) << cached.error().msg;
    // Compares the pointers, so the cache must hand back the same object and not an equal copy.
    EXPECT_EQ(std::any_cast<LoginPtr>(*cached), user);
    // The same lookup by its full route on the system service, with a plain literal as the token.
    cached = srvmagn::CallServiceApi(srvmagn::SystemSrv, "user/getLoginUser", "tok-a");
    ASSERT_TRUE(cached) << cached.error().msg;
    EXPECT_EQ(std::any_cast<LoginPtr>(*cached), user);
    ASSERT_TRUE(Call("logout", {"tok-a"}));
    EXPECT_EQ(errorOf(Call("getLoginUser", {std::string("tok-a")})), kErrLoginUserNotFound);
}

// An entry goes when its token expires; past the bound, the least recently used goes.
TEST_F(ServiceTest, LoginCacheDropsExpiredAndLeastRecentlyUsedLogins) {
    // Expiry times are whole seconds since the epoch, so now is cut to seconds as well.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    const auto logIn = [&](const std::string& token, std::int64_t expireAt) {
        EXPECT_TRUE(Call("login", {std::make_shared<LoginUser>(nvserver::model::User{}, 60, expireAt, token)}));
    };
    // Already past its time when it is cached: the login call succeeds, but the entry must not be
    // found afterwards.
    logIn("expired", now - 1);
    logIn("expiring", now + 2);
    EXPECT_FALSE(Cached("expired"));
    EXPECT_TRUE(Cached("expiring"));
    // Polls for up to ten seconds, although the entry has about two to live, so a slow machine
    // does not fail the test.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !Cached("expiring"); }, std::chrono::seconds(10)));

    logIn("oldest", now + 600);
    logIn("used", now + 600);
    // Starts at 2 because "oldest" and "used" already take two places. After the loop the cache is
    // exactly full, and an expiry of 0 keeps these entries from running out.
    for (std::size_t i = 2; i < kMaxLoginUsers; ++i) logIn("tok-" + std::to_string(i), 0);
    // The lookup itself counts as a use and moves "used" behind the others. From here "oldest" is
    // first to go and "tok-2" second.
    EXPECT_TRUE(Cached("used"));
    // Each of these two logins pushes out one entry. The checks below come after both, because
    // looking a token up would change the order again.
    logIn("newest", now + 600);
    logIn("newer still", now + 600);
    EXPECT_FALSE(Cached("oldest"));
    EXPECT_TRUE(Cached("used"));
    EXPECT_FALSE(Cached("tok-2"));
    EXPECT_TRUE(Cached("tok-3"));
    EXPECT_TRUE(Cached("newest"));
    // Two logins past the bound cost two entries, so the size ends at the bound.
    EXPECT_EQ(gUserSrv()->loginUserList.size(), kMaxLoginUsers);
}

TEST_F(ServiceTest, ChangedOrDeletedUserLosesItsCachedLogins) {
    devices_->SetList(devsrv::kGroupIdFilter, {"g1"});
    const std::string bob = Insert(R"({"uname":"Bob","alias":"bob","pwd":"x","tid":2,"phone":"","ic":"","dep":"",)"
                                   R"("permission":["media"],"group":["g1"]})");
    // The inserted "x" is no real hash. Setting the password here lets changePasswd below accept
    // "pw" as the old one.
    ASSERT_TRUE(dbChangePwd("bob", "pw"));
    const std::string other = Insert(R"({"uname":"O","alias":"olga","tid":2,"phone":"","ic":"","dep":""})");
    // A second user who is never changed, to show that only the changed user's logins are dropped.
    LogIn("tok-olga", other, "olga");

    LogIn("tok-1", bob, "bob");
    mUser change = Stored(bob);
    // Stored() brings the saved hash along. Cleared, it means that the password stays as it is, so
    // "pw" still works in the next step.
    change.Pwd.clear();
    change.Permission = std::vector<std::string>{"media", "user"};
    ASSERT_TRUE(gUserSrv()->updateUser(change, kAdmin));
    EXPECT_FALSE(Cached("tok-1"));

    // Every step logs in again under a new token, since the step before has emptied the cache for
    // bob.
    LogIn("tok-2", bob, "bob");
    ASSERT_TRUE(gUserSrv()->changePasswd("bob", "pw", "pw2"));
    EXPECT_FALSE(Cached("tok-2"));

    LogIn("tok-3", bob, "bob");
    ASSERT_TRUE(gUserSrv()->deleteUser({bob}));
    EXPECT_FALSE(Cached("tok-3"));
    EXPECT_TRUE(Cached("tok-olga"));
}

TEST_F(ServiceTest, LoginIsCachedAndTheUpgradedHashIsKept) {
    // The login handler issues a token, so the key it signs with has to be there first.
    ASSERT_TRUE(common::websrv::token::InitSignKey());
    // The two literals join into "carlold-pw", so the stored password starts out as the MD5 of
    // alias and password together.
    const std::string carl = Insert(R"({"uname":"Carl","alias":"carl","pwd":")" +
                                    common::utils::GetMd5Sum("carl" "old-pw") +
                                    R"(","tid":2,"phone":"","ic":"","dep":"","permission":[],"group":null})");
    common::websrv::Request req;
    req.Method = "POST";
    req.Body = R"({"username":"carl","password":"old-pw"})";
    common::websrv::Context c(std::move(req));
    common::websrv::token::login(c);
    auto reply = common::json::Parse(c.Rep().Body);
    // Checks the parse and the status first, because the token is read from the reply without
    // further tests.
    ASSERT_TRUE(reply && reply->at("status").as_int64() == 0) << c.Rep().Body;
    const std::string token(reply->at("data").at("token").as_string());

    auto cached = Call("getLoginUser", {token});
    ASSERT_TRUE(cached) << cached.error().msg;
    EXPECT_EQ(std::any_cast<LoginPtr>(*cached)->UserRecord().Alias, "carl");
    // The cached record must not carry the password hash around.
    EXPECT_TRUE(std::any_cast<LoginPtr>(*cached)->UserRecord().Pwd.empty());

    // Taken after the login, so it is the hash the login left behind. The update below clears Pwd
    // and changes only the phone, and this exact text must survive it.
    const std::string upgraded = StoredPwd("carl");
    EXPECT_EQ(CheckPassword(upgraded, "carl", "old-pw"), PasswordMatch::kYes);
    mUser change = Stored(carl);
    change.Pwd.clear();
    change.Phone = "555";
    ASSERT_TRUE(gUserSrv()->updateUser(change, kAdmin));
    EXPECT_EQ(StoredPwd("carl"), upgraded);
    EXPECT_FALSE(Cached(token));
}

TEST_F(ServiceTest, NewUserChecksAliasAndTypeThenRenewsTag) {
    struct Case {
        std::string alias;
        int tid;
        std::string err;
    };
    // The order matters for dora: types 0 and 5 are refused and must leave no user behind, 4 then
    // creates her, and 3 fails because the alias is taken by then.
    const Case cases[] = {
        {"admin", 2, kErrInvalidAlias}, {"debugger", 2, kErrInvalidAlias}, {"dora", 0, kErrInvalidType},
        {"dora", 5, kErrInvalidType},   {"dora", 4, ""},                    {"dora", 3, kErrUserExist},
    };
    for (const auto& c : cases) {
        mUser user;
        user.Alias = c.alias;
        user.Pwd = "pw";
        user.Tid = c.tid;
        auto st = gUserSrv()->newUser(user, kAdmin);
        EXPECT_EQ(st ? "" : st.error().msg, c.err) << c.alias << " " << c.tid;
    }
    const mUser dora = dbGetUser("dora").value_or(mUser{});
    // The request had no group list, and the stored record has an empty one instead of none.
    EXPECT_EQ(dora.Group, Ids{});
    EXPECT_TRUE(media::IsUserDirExisted("dora").value_or(false));
    // The tag is renewed with the new user. The store and the bus must give the same one, or
    // devices would compare against a stale tag.
    const std::string tag = dbGetUserTag().value_or("");
    EXPECT_EQ(tag.size(), 32u);
    EXPECT_EQ(std::any_cast<std::string>(*Call("getTag")), tag);
    {
        std::scoped_lock lk(gUserSrv()->lock);
        EXPECT_TRUE(gUserSrv()->userList.contains(dora.Uid));
    }
    auto sent = NextUserSet();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->DevUser.empty());  // no card users
    // Four of the calls before were refused ahead of the one that passed, and one more after it. A
    // single entry shows that refusals queue nothing.
    EXPECT_EQ(common::CloudSyncUserChan().Len(), 1u);
}

TEST_F(ServiceTest, UpdateRefusesSyncedUsersAndAliasChanges) {
    const std::string synced = Insert(R"({"uname":"S","tid":2,"phone":"","ic":"1","dep":"","sync":true})");
    const std::string eve = Insert(R"({"uname":"E","alias":"eve","tid":2,"phone":"","ic":"","dep":""})");
    struct Case {
        std::string uid, alias;
        int tid;
        std::string err;
    };
    // For a user with a login, an empty alias counts as a change just as "eva" does. The type is
    // not limited here: 9 is accepted, while newUser refuses 5. An unknown id gives the store's
    // own error.
    const Case cases[] = {
        {synced, "", 2, kErrCanNotModify},
        {eve, "eva", 2, kErrCanNotModify},
        {eve, "", 2, kErrCanNotModify},
        {eve, "eve", 9, ""},
        {std::string(24, 'c'), "", 2, db::kErrNoDocuments},
    };
    for (const auto& c : cases) {
        mUser user;
        user.Uid = c.uid;
        user.Alias = c.alias;
        user.Tid = c.tid;
        auto st = gUserSrv()->updateUser(user, kAdmin);
        EXPECT_EQ(st ? "" : st.error().msg, c.err) << c.alias << " " << c.tid;
    }
    // Shows that the one accepted row was really written.
    EXPECT_EQ(Stored(eve).Tid, 9);
}

TEST_F(ServiceTest, DeleteRemovesLoginUsersMediaAndNeverTheAdministrator) {
    ASSERT_TRUE(dbInitUser());
    mUser fay;
    fay.Alias = "fay";
    fay.Tid = 2;
    ASSERT_TRUE(gUserSrv()->newUser(fay, kAdmin));
    const std::string fayId = dbGetUser("fay")->Uid;
    media::MediaT song;
    song.Name = "a.mp3";
    song.Type = media::kTypeAudio;
    song.Url = "fay-song.mp3";
    song.Owner = "fay";
    ASSERT_TRUE(media::CreateMedia(song));
    const std::string file = common::paths::HomeFile("media") + "/fay-song.mp3";
    // The file is written where the media record's Url points, under the media directory, so
    // deleting fay has both a record and a file to clear away.
    testsupport::WriteFile(file, "mp3");

    // The administrator comes second on purpose. The whole call must be refused before anything is
    // removed, so fay and her file are still there afterwards.
    auto st = gUserSrv()->deleteUser({fayId, kAdminUid});
    EXPECT_EQ(st ? "" : st.error().msg, kErrDeleteAdmin);
    EXPECT_TRUE(dbGetUser("fay"));
    EXPECT_TRUE(std::filesystem::exists(file));

    ASSERT_TRUE(gUserSrv()->deleteUser({fayId}));
    EXPECT_TRUE(db::IsNoDocuments(dbGetUser("fay").error()));
    // Compared with false, not just tested, so a failed lookup does not pass for a missing
    // directory.
    EXPECT_EQ(media::IsUserDirExisted("fay"), false);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(media::IsUserDirExisted(kAdminAlias).value_or(false));
}

TEST_F(ServiceTest, PasswordChangeNeedsTheOldPassword) {
    mUser gus;
    gus.Alias = "gus";
    gus.Pwd = "old";
    gus.Tid = 2;
    ASSERT_TRUE(gUserSrv()->newUser(gus, kAdmin));
    const std::string before = StoredPwd("gus");
    // Creating gus has queued a cloud sync. Emptying the queue here lets the count below speak for
    // the password changes alone.
    DrainCloudQueue();
    auto st = gUserSrv()->changePasswd("gus", "wrong", "new");
    EXPECT_EQ(st ? "" : st.error().msg, kErrWrongPassword);
    EXPECT_EQ(StoredPwd("gus"), before);
    ASSERT_TRUE(gUserSrv()->changePasswd("gus", "old", "new"));
    EXPECT_EQ(CheckPassword(StoredPwd("gus"), "gus", "new"), PasswordMatch::kYes);
    // A password change, refused or accepted, asks for no cloud sync.
    EXPECT_EQ(common::CloudSyncUserChan().Len(), 0u);
    st = gUserSrv()->changePasswd("nobody", "old", "new");
    EXPECT_EQ(st ? "" : st.error().msg, db::kErrNoDocuments);
}

TEST_F(ServiceTest, GroupChangeStoresFilteredGroupsThenPublishesCardListsOnce) {
    AnswerGroups();
    InsertCardUsers();
    gUserSrv()->init();
    // Looks up by uname because these card users have no alias. A failed lookup gives no list at
    // all, which differs from an empty one.
    const auto groupOf = [](const std::string& name) {
        auto user = db::Collection(kUserCollection).FindOne<mUser>(db::D{{"uname", name}});
        return user ? user->Group : IdList{};
    };
    // Start-up filters the groups and stores them in the background, so the test has to wait. Bob
    // loses "gone", and Max's null becomes an empty list. Going on earlier could mix these stores
    // with the change below.
    ASSERT_TRUE(Eventually([&] { return groupOf("Bob") == Ids{"g2"} && groupOf("Max") == Ids{}; }));
    // The group change stores the cached lists, filtered again, over whatever the store holds.
    ASSERT_TRUE(db::Collection(kUserCollection)
                    .UpdateOne(db::D{{"uname", "Ann"}}, db::D{{"$set", db::D{{"group", db::A{"g3"}}}}}));
    // Sets a known tag and flag, so the published texts can be written out in full.
    SetTag("0123456789abcdef0123456789abcdef", true);
    // Starts before the group change, so the messages about unreadable cards are caught.
    LogCapture log;
    devices_->PublishGroupChange();

    auto sent = NextUserSet();
    ASSERT_TRUE(sent);
    const std::string tag = "0123456789abcdef0123456789abcdef";
    // d2 is in g1 and g2, so it gets Ann and Bob. Max is on all four, even on d4, whose group has
    // no other user. Ann is missing from d4 although the store now says g3, because the lists come
    // from the cached groups.
    const std::map<std::string, srvmagn::Bytes> want{
        {"d1", list(tag, true, {kAnn, kMax})},
        {"d2", list(tag, true, {kAnn, kBob, kMax})},
        {"d3", list(tag, true, {kBob, kMax})},
        {"d4", list(tag, true, {kMax})},
    };
    EXPECT_EQ(sent->DevUser, want);
    EXPECT_TRUE(sent->Devs.empty());
    EXPECT_TRUE(sent->User.empty());
    // One group change must publish once, so a second message within this time is a failure.
    EXPECT_FALSE(NextUserSet(std::chrono::milliseconds(300)));

    // The g3 written straight to the store is overwritten by the cached g1.
    EXPECT_EQ(groupOf("Ann"), Ids{"g1"});
    const std::string lines = log.All();
    EXPECT_NE(lines.find("error Cat parse ic card err"), std::string::npos) << lines;
    EXPECT_NE(lines.find("error Eve parse ic card err"), std::string::npos) << lines;
    // An empty card is normal for a user without one and is skipped silently. Only cards that hold
    // something unreadable are logged.
    EXPECT_EQ(lines.find("Dan"), std::string::npos) << lines;

    // The service also gets messages on other topics, and those must not start a pass.
    gUserSrv()->onServiceMessage({"devsrv:group/other", {}});
    EXPECT_FALSE(NextUserSet(std::chrono::milliseconds(300)));
}

// Holds the first group filter the device service is asked for until opened; the
// others are answered at once.
class FilterGate {
public:
    // Shared with the answer, which a late call may still run.
    static testsupport::DevSrvFake::Answer Answer(std::shared_ptr<FilterGate> gate) {
        // The lambda keeps its own shared pointer, so the gate lives as long as the answer is
        // installed, even after the fixture is gone.
        return [gate](const srvmagn::Args& args) {
            gate->hold();
            return filterGroups(args);
        };
    }
    bool WaitEntered() {
        std::unique_lock lk(mu_);
        // The predicate is tested before waiting, so it does not matter if the filter was entered
        // first. False means ten seconds went by without a call.
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return entered_; });
    }
    void Open() {
        {
            // The flag is set under the lock, so a holder cannot miss it between its test and its
            // wait. The inner scope lets go of the lock before the waiters wake.
            std::scoped_lock lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    void hold() {
        std::unique_lock lk(mu_);
        // Counts under the lock, so exactly one call is held and later ones pass even while it
        // waits.
        if (calls_++ > 0) return;
        entered_ = true;
        cv_.notify_all();
        // Waiting releases the lock, which lets other calls and Open() in. The time limit keeps a
        // test that failed before opening the gate from blocking the worker for good.
        cv_.wait_for(lk, std::chrono::seconds(10), [&] { return open_; });
    }
    std::mutex mu_;
    std::condition_variable cv_;
    int calls_ = 0;
    bool entered_ = false, open_ = false;
};

const srvmagn::Message kGroupChange{"devsrv:group/change", {}};

// Ann cached, and a group change's pass held while it asks for her groups.
class HeldPass : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        AnswerGroups();
        ann_ = Insert(R"({"uname":"Ann","alias":"ann","tid":2,"phone":"","ic":"","dep":"","group":["g1"]})");
        // Runs with the plain answer first. With the gate already in place, start-up's own filter
        // call would be the one held, not the group change's.
        gUserSrv()->init();
        devices_->SetAnswer(devsrv::kGroupIdFilter, FilterGate::Answer(gate_));
        devices_->PublishGroupChange();
        // Returns only once the pass is inside the filter, so whatever a test does next happens in
        // the middle of that pass.
        ASSERT_TRUE(gate_->WaitEntered());
    }
    // Ann's record as stored, with other groups, through the service.
    void changeAnn(Ids groups) {
        // Starts from the stored record, so nothing but the groups differs and the update is not
        // refused for a changed alias.
        mUser changed = Stored(ann_);
        changed.Group = std::move(groups);
        ASSERT_TRUE(gUserSrv()->updateUser(changed, kAdmin));
    }

    std::string ann_;
    std::shared_ptr<FilterGate> gate_ = std::make_shared<FilterGate>();
};

TEST_F(HeldPass, AGroupChangeNeverUndoesAChangeMadeMeanwhile) {
    // The update's filter call is the second one, so it is answered at once and "gone" is dropped.
    // The held pass still carries Ann's old g1.
    changeAnn({"g2", "gone"});
    ASSERT_TRUE(NextUserSet());  // the update's
    gate_->Open();
    ASSERT_TRUE(NextUserSet());  // the pass's
    EXPECT_EQ(Stored(ann_).Group, Ids{"g2"});
    // The cache is checked too, under its lock: a stale g1 there would reach the store with the
    // next group change.
    std::scoped_lock lk(gUserSrv()->lock);
    EXPECT_EQ(gUserSrv()->userList.at(ann_)->Group, Ids{"g2"});
}

// The held pass keeps the group worker, so the start-up's stores wait behind it.
TEST_F(HeldPass, AStartUpStoreNeverUndoesAChangeMadeMeanwhile) {
    // Bob is inserted after Ann, so start-up stores him after her. Seeing his groups filtered
    // tells that Ann's turn has passed.
    const std::string bob = Insert(R"({"uname":"Bob","tid":2,"phone":"","ic":"","dep":"","group":["g2","gone"]})");
    gUserSrv()->init();
    // Made after start-up worked out Ann's groups but before it could store them. Her waiting
    // store of g1 must now be skipped.
    changeAnn({"g3"});
    gate_->Open();
    // Bob's store comes after Ann's, which the change made moot.
    ASSERT_TRUE(Eventually([&] { return Stored(bob).Group == Ids{"g2"}; }));
    EXPECT_EQ(Stored(ann_).Group, Ids{"g3"});
}

TEST_F(HeldPass, GroupChangesWhileAPassRunsAreFoldedIntoOneMore) {
    // Five messages arrive while one pass is held. They need one further pass to see the newest
    // groups, so two lists are published in total and not six.
    for (int i = 0; i < 5; ++i) gUserSrv()->onServiceMessage(kGroupChange);
    gate_->Open();
    EXPECT_TRUE(NextUserSet());
    EXPECT_TRUE(NextUserSet());
    EXPECT_FALSE(NextUserSet(std::chrono::milliseconds(500)));
}

TEST_F(ServiceTest, CardListsForTheDeviceService) {
    AnswerGroups();
    InsertCardUsers();
    SetTag("t1", false);

    auto data = Call("getData");
    ASSERT_TRUE(data);
    // Without the lists in between, the reply has all usable cards once under userList and then
    // again by device. The whole text is compared, so the order of users and devices is fixed too.
    EXPECT_EQ(std::any_cast<srvmagn::Bytes>(*data),
              std::string(R"({"tag":"t1","encrypt":false,"userList":[)") + kAnn + "," + kBob + "," + kMax +
                  R"(],"devUserList":{"d1":[)" + kAnn + "," + kMax + R"(],"d2":[)" + kAnn + "," + kBob + "," + kMax +
                  R"(],"d3":[)" + kBob + "," + kMax + R"(],"d4":[)" + kMax + "]}}");
    struct Case {
        std::string device;
        std::vector<std::string> entries;
    };
    // d9 is in no group, so even Max is not listed for it, and the reply is an empty list, not an
    // error.
    const Case cases[] = {{"d2", {kAnn, kBob, kMax}}, {"d4", {kMax}}, {"d9", {}}};
    for (const auto& c : cases) {
        auto got = Call("getIcUserByDev", {c.device});
        ASSERT_TRUE(got);
        EXPECT_EQ(std::any_cast<srvmagn::Bytes>(*got), list("t1", false, c.entries)) << c.device;
    }
}

TEST_F(ServiceTest, IcCardsReadAsUnsigned32BitNumbers) {
    struct Case {
        std::string ic;
        std::optional<std::uint32_t> value;
    };
    // Leading zeros are fine, and 4294967295 is the largest value that fits. One more is refused
    // instead of wrapping round to 0, and signs, blanks and trailing letters are refused instead
    // of being skipped.
    const Case cases[] = {{"0", 0u},     {"00042", 42u},        {"4294967295", 4294967295u}, {"4294967296", {}},
                          {"", {}},      {"12a", {}},           {"-1", {}},                  {"+1", {}},
                          {" 1", {}},    {"99999999999999999999", {}}};
    for (const auto& c : cases) {
        auto got = parseIcCard(c.ic);
        EXPECT_EQ(got ? std::optional<std::uint32_t>(*got) : std::nullopt, c.value) << c.ic;
    }
}

TEST_F(ServiceTest, StartUpKeepsStoredGroupsWhenTheDeviceServiceFails) {
    const std::string bob = Insert(R"({"uname":"Bob","tid":2,"phone":"","ic":"","dep":"","group":["g2","gone"]})");
    const std::string ann = Insert(R"({"uname":"Ann","tid":2,"phone":"","ic":"","dep":""})");
    // Every filter request fails, as if the device service could not be reached.
    devices_->SetAnswer(devsrv::kGroupIdFilter, [](const srvmagn::Args&) -> Result<std::any> { return Fail("down"); });
    gUserSrv()->init();
    {
        std::scoped_lock lk(gUserSrv()->lock);
        ASSERT_EQ(gUserSrv()->userList.size(), 2u);
        // A failed filter says nothing about which groups exist, so the unfiltered list is kept.
        // Emptying it would take Bob's card off his devices.
        EXPECT_EQ(gUserSrv()->userList.at(bob)->Group, (Ids{"g2", "gone"}));
    }
    // Ann had no group list: it becomes an empty one without asking, and is stored.
    EXPECT_TRUE(Eventually([&] { return Stored(ann).Group == Ids{}; }));
    EXPECT_EQ(Stored(bob).Group, (Ids{"g2", "gone"}));

    AnswerGroups();
    // A later start-up with a working answer makes up for it and drops "gone".
    gUserSrv()->init();
    EXPECT_TRUE(Eventually([&] { return Stored(bob).Group == Ids{"g2"}; }));
}

TEST_F(ServiceTest, FullCloudQueueNeverHoldsUpAChange) {
    // Ten posts fill the queue, so the one newUser makes finds no room.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(common::CloudSyncUserChan().TryPost(1));
    mUser card;
    card.Uname = "h";
    card.IC = "9";
    card.Tid = 2;
    ASSERT_TRUE(gUserSrv()->newUser(card, kAdmin));
    // Still ten: the new post is given up without waiting, and the user is stored all the same.
    EXPECT_EQ(common::CloudSyncUserChan().Len(), 10u);
    EXPECT_EQ(dbGeAllUser()->size(), 1u);
}

}  // namespace
}  // namespace nv::system::user::testing
