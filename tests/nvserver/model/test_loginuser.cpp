// The login user's rights as the device and group service gives them.
#include "devsrv_fake.hpp"
#include "nvserver/model/model.hpp"

#include <gtest/gtest.h>

namespace nv::nvserver::model {
namespace {

namespace devsrv = srvmagn::devsrv;
using Ids = std::vector<std::string>;
using testsupport::DevSrvFake;

// A tid of 1 makes a manager and 2 an ordinary user in these tests. The group list is what the
// user record itself holds, before the service has been asked for the groups below it.
User user(int tid, IdList group, std::string alias = "teacher") {
    User u;
    u.Uid = "626a06ddb7ba45336327e37f";
    u.Uname = "老师";
    u.Alias = std::move(alias);
    u.Tid = tid;
    u.Group = std::move(group);
    return u;
}

// any_cast throws if an argument is not exactly a std::string, so this checks the type of the
// arguments as well as their values.
Ids textArgs(const srvmagn::Args& args) {
    Ids out;
    for (const auto& a : args) out.push_back(std::any_cast<std::string>(a));
    return out;
}

// The service registry is shared by the whole process. Each test installs its own fake, and
// TearDown takes it out so that no later test talks to an old one.
class LoginUserTest : public ::testing::Test {
protected:
    void SetUp() override { fake_ = DevSrvFake::Install(); }
    void TearDown() override { srvmagn::RegisterMicroService(srvmagn::DeviceSrv, nullptr); }
    std::shared_ptr<DevSrvFake> fake_;
};

TEST_F(LoginUserTest, EachRefreshReplacesTheRights) {
    LoginUser u(user(2, Ids{"g1"}));
    fake_->SetList(devsrv::kGroupIdGet, {"g1", "g2"});
    fake_->SetList(devsrv::kDeviceIdGetNoRecursive, {"d1", "d2"});
    fake_->SetList(devsrv::kAssetIdGet, {"a1", "a2"});
    // GetDevice first refreshes the group list and then asks for the devices of those groups, so
    // no separate GetAllGroup is needed here.
    u.GetDevice();
    u.GetAsset();
    EXPECT_TRUE(u.HasGroupPri("g2"));
    EXPECT_EQ(u.DeviceMap(), (IdSet{"d1", "d2"}));
    EXPECT_EQ(u.UserRecord().AllGroup, (Ids{"g1", "g2"}));

    // The group g2 and its devices and assets are taken away.
    fake_->SetList(devsrv::kGroupIdGet, {"g1"});
    fake_->SetList(devsrv::kDeviceIdGetNoRecursive, {"d1"});
    fake_->SetList(devsrv::kAssetIdGet, {"a1"});
    // Only GetDevice is called this time. The assets are still renewed below, because
    // GetAllAssetMap asks the service itself before it answers.
    u.GetDevice();
    EXPECT_FALSE(u.HasGroupPri("g2"));
    EXPECT_EQ(u.DeviceMap(), IdSet{"d1"});
    EXPECT_EQ(u.GetAllGroupMap(), IdSet{"g1"});
    EXPECT_EQ(u.GetAllAssetMap(), IdSet{"a1"});
    // The record is taken after the getters have run, so it shows the renewed lists. A merge with
    // the old ones would still contain g2, d2 and a2.
    const User rec = u.UserRecord();
    EXPECT_EQ(rec.AllGroup, Ids{"g1"});
    EXPECT_EQ(rec.Device, Ids{"d1"});
    EXPECT_EQ(rec.Asset, Ids{"a1"});
}

TEST_F(LoginUserTest, WhatIsAskedOfTheDeviceService) {
    LoginUser teacher(user(2, Ids{"g1", "g3"}));
    fake_->SetList(devsrv::kGroupIdGet, {"g1", "g3", "g4"});
    teacher.GetDevice();
    teacher.GetAsset();
    auto calls = fake_->Calls();
    // Two calls come from GetDevice and one from GetAsset. Devices are asked for with the full
    // list the service just returned, g4 included, because that action does not go down the tree.
    // Assets are asked for with only the user's own groups g1 and g3.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].action, devsrv::kGroupIdGet);
    EXPECT_EQ(textArgs(calls[0].args), (Ids{"g1", "g3"}));
    EXPECT_EQ(calls[1].action, devsrv::kDeviceIdGetNoRecursive);
    EXPECT_EQ(textArgs(calls[1].args), (Ids{"g1", "g3", "g4"}));
    EXPECT_EQ(calls[2].action, devsrv::kAssetIdGet);
    EXPECT_EQ(textArgs(calls[2].args), (Ids{"g1", "g3"}));

    // A manager's own group list is not used: a different action asks for all groups and takes no
    // arguments.
    LoginUser manager(user(1, Ids{}));
    manager.GetAllGroup();
    EXPECT_EQ(fake_->Calls().back().action, devsrv::kAllGroupIdGet);
    EXPECT_TRUE(fake_->Calls().back().args.empty());

    // No group list at all asks nothing; an empty one asks with no groups.
    const auto before = fake_->Calls().size();
    LoginUser none(user(2, std::nullopt));
    none.GetAllGroup();
    none.GetAsset();
    EXPECT_EQ(fake_->Calls().size(), before);
    LoginUser empty(user(2, Ids{}));
    empty.GetAllGroup();
    ASSERT_EQ(fake_->Calls().size(), before + 1);
    EXPECT_TRUE(fake_->Calls().back().args.empty());
}

TEST_F(LoginUserTest, FailedOrOddAnswersLeaveTheListsAsTheyWere) {
    LoginUser u(user(2, Ids{"g1"}));
    fake_->SetList(devsrv::kGroupIdGet, {"g1"});
    fake_->SetList(devsrv::kDeviceIdGetNoRecursive, {"d1"});
    u.GetDevice();
    // Two kinds of bad answer are tried: an error, and a success that holds an int instead of a
    // list. Both must keep the last good list, so a short failure of the service does not take
    // rights away.
    fake_->SetAnswer(devsrv::kGroupIdGet, [](const srvmagn::Args&) -> Result<std::any> { return Fail("busy"); });
    fake_->SetAnswer(devsrv::kDeviceIdGetNoRecursive, [](const srvmagn::Args&) -> Result<std::any> { return std::any(3); });
    u.GetDevice();
    EXPECT_EQ(u.UserRecord().AllGroup, Ids{"g1"});
    EXPECT_EQ(u.DeviceMap(), IdSet{"d1"});

    // With no service registered at all the known lists are kept as well.
    srvmagn::RegisterMicroService(srvmagn::DeviceSrv, nullptr);
    u.GetDevice();
    EXPECT_EQ(u.UserRecord().Device, Ids{"d1"});
    // A user who never had a good answer keeps lists without a value, not empty ones. HasGroupPri
    // goes by the fetched list, so even g1 from the user's own record is refused.
    LoginUser fresh(user(2, Ids{"g1"}));
    fresh.GetDevice();
    fresh.GetAsset();
    EXPECT_FALSE(fresh.UserRecord().AllGroup.has_value());
    EXPECT_FALSE(fresh.UserRecord().Device.has_value());
    EXPECT_FALSE(fresh.UserRecord().Asset.has_value());
    EXPECT_FALSE(fresh.HasGroupPri("g1"));
}

TEST_F(LoginUserTest, KindsOfUserAndGroupRights) {
    // The tid decides who is a manager, and the alias tells admin and debugger apart. Both of them
    // have tid 1 here.
    LoginUser admin(user(1, std::nullopt, "admin"));
    EXPECT_TRUE(admin.IsAdmin());
    EXPECT_TRUE(admin.IsManager());
    EXPECT_FALSE(admin.IsDebugger());
    EXPECT_TRUE(admin.HasGroupPri("no-such-group"));  // a manager reaches every group

    LoginUser debugger(user(1, std::nullopt, "debugger"));
    EXPECT_TRUE(debugger.IsDebugger());
    EXPECT_FALSE(debugger.IsAdmin());

    // A LoginUser made without a user record has no rights, and refreshing it must not reach the
    // service.
    LoginUser nobody;
    EXPECT_FALSE(nobody.IsManager() || nobody.IsAdmin() || nobody.IsDebugger() || nobody.HasGroupPri("g1"));
    nobody.GetDevice();
    EXPECT_TRUE(fake_->Calls().empty());

    LoginUser teacher(user(2, std::nullopt));
    EXPECT_FALSE(teacher.IsManager());
    EXPECT_FALSE(teacher.HasGroupPri("g1"));  // no group list
}

TEST_F(LoginUserTest, GroupsBelowAParent) {
    LoginUser u(user(2, Ids{"p"}));
    fake_->SetList(devsrv::kGroupIdGet, {"p", "c1", "c2"});
    // This fixes the held groups as p, c1 and c2. It has to run before the answers change, since
    // the results below are cut down to this list.
    u.GetAllGroup();
    fake_->SetList(devsrv::kGroupIdGetNoRecursive, {"c1", "x"});
    // The answer is c1 and x. x is dropped because it is not held, and the parent p, which is held
    // but not in the answer, is put in front.
    EXPECT_EQ(u.GetPriGrpListByParent("p", false), (Ids{"p", "c1"}));
    EXPECT_EQ(textArgs(fake_->Calls().back().args), Ids{"p"});
    fake_->SetList(devsrv::kGroupIdGet, {"c2", "x", "c1"});
    // The recursive form asks with kGroupIdGet but does not take the answer as the new held list,
    // or x would now be allowed. x is left out even as the parent, and the rest keep the order of
    // the answer.
    EXPECT_EQ(u.GetPriGrpListByParent("x", true), (Ids{"c2", "c1"}));
}

TEST_F(LoginUserTest, HandleUserAndTokenFields) {
    User rec = user(2, Ids{"g"});
    rec.Pwd = "$pbkdf2-sha256$...";
    rec.Phone = "555";
    rec.Sync = true;
    rec.Permission = Ids{"media"};
    // The constructor takes the lifetime, then the time of expiry, then the token. The password
    // hash is removed from the record the login user keeps, so it cannot leak into a reply made
    // from it.
    LoginUser u(rec, 30758400, 1700000000, "tok");
    EXPECT_TRUE(u.UserRecord().Pwd.empty());
    EXPECT_EQ(u.Token(), "tok");
    EXPECT_EQ(u.Expire(), 30758400);
    u.SetToken("tok2", 1800000000);
    EXPECT_EQ(u.Token(), "tok2");
    EXPECT_EQ(u.ExpireAt(), 1800000000);

    const HandleUser h = u.GetHandleU();
    // all_group is null because no groups were fetched for this user; the user's own list is in
    // "group".
    EXPECT_EQ(common::json::Marshal(h),
              R"({"uid":"626a06ddb7ba45336327e37f","uname":"老师","alias":"teacher","tid":2,"phone":"555","dep":"",)"
              R"("sync":false,"permission":["media"],"group":["g"],"all_group":null})");
    User zero = user(1, std::nullopt, "debugger");
    // An empty uid is given out as 24 zeros, the text of a zero object id, so the field keeps its
    // form.
    zero.Uid.clear();
    EXPECT_EQ(LoginUser(zero).GetHandleU().Uid, "000000000000000000000000");
}

}  // namespace
}  // namespace nv::nvserver::model
