// What a caller of the user routes may hand on.
#include "system/user/rights.hpp"

#include <gtest/gtest.h>

namespace nv::system::user {
namespace {

using Ids = std::vector<std::string>;

// An empty alias also gives an empty Uid, which is how the card users below are built. Users with
// a login share one Uid of 24 letters, so the cases tell them apart by alias, type, permissions
// and groups. Pwd stays empty unless a case asks for a password.
mUser user(const std::string& alias, int tid, Ids permissions, IdList groups, const std::string& pwd = "") {
    mUser u;
    u.Uid = alias.empty() ? "" : std::string(24, 'a');
    u.Alias = alias;
    u.Tid = tid;
    u.Pwd = pwd;
    u.Permission = std::move(permissions);
    u.Group = std::move(groups);
    return u;
}

// Takes the record by value, so the caller's copy keeps its old phone and can serve as the stored
// side of the same case.
mUser withPhone(mUser u, const std::string& phone) {
    u.Phone = phone;
    return u;
}

TEST(CheckGrant, OnlyWhatTheCallerHoldsIsHandedOn) {
    // No permissions or groups are listed here, so what the admin cases allow cannot come from
    // held rights.
    const grantor admin{.Alias = "admin", .Privileged = true};
    const grantor clerk{.Alias = "clerk", .Permissions = {"user", "media"}, .Groups = {"g1", "g1a"}};
    // Manager is set but no groups are listed and only one permission is. That separates the two
    // rules: g2 and g3 pass through the flag, while "media" is still refused.
    const grantor boss{.Alias = "boss", .Manager = true, .Permissions = {"user"}};
    mUser adminRecord = user("admin", 1, {}, std::nullopt);
    adminRecord.Uid = kAdminUid;
    // Neither "log" nor "g9" is held by the clerk, so a case that keeps them passes only because
    // the stored record already has them.
    const mUser bob = user("bob", 2, {"log"}, Ids{"g9"});
    const mUser self = user("clerk", 2, {"user", "media"}, Ids{"g1"});
    const mUser card = user("", 2, {}, std::nullopt);
    const mUser manager = user("mia", 1, {}, std::nullopt);
    // Differs from manager only in the phone, so the pair can show a phone being set, cleared or
    // left alone.
    const mUser phonedManager = withPhone(manager, "138");
    const mUser ivy = user("ivy", 2, {"media"}, Ids{"g1a"});
    const mUser gil = user("gil", 2, {"media"}, Ids{"g2"});
    // The boss lacks "media", which gil has. Without it only group g2 is at stake, and the manager
    // flag covers that.
    const mUser gilNoRights = user("gil", 2, {}, Ids{"g2"});
    const mUser rex = user("rex", 2, {"root"}, std::nullopt);

    struct Case {
        const char* name;
        // A reference, as stored is a pointer: the grantors and records above must outlive the
        // table. A null stored stands for a user being created.
        const grantor& by;
        mUser wanted;
        const mUser* stored;
        const char* err;  // nullptr: allowed
    };
    // Some names carry on from the row above. For "what is held may stay", bob has log and g9 and
    // the clerk adds media and g1, which it holds, so all four pass. Swap media for system and the
    // row is refused, since neither side has it.
    const Case kCases[] = {
        {"admin gives anything", admin, user("x", 1, {"system"}, Ids{"any"}), nullptr, nullptr},
        {"admin changes its own record", admin, user("admin", 1, {}, std::nullopt, "pw"), &adminRecord, nullptr},
        {"held permissions and groups", clerk, user("x", 2, {"media"}, Ids{"g1a"}), nullptr, nullptr},
        {"a permission not held", clerk, user("x", 2, {"media", "system"}, std::nullopt), nullptr, kErrGrantUnheld},
        {"unknown names are dropped, not refused", clerk, user("x", 2, {"root"}, std::nullopt), nullptr, nullptr},
        {"a card user keeps no permissions", clerk, user("", 2, {"system"}, std::nullopt), nullptr, nullptr},
        {"a group not held", clerk, user("x", 2, {}, Ids{"g2"}), nullptr, kErrGrantUnheld},
        {"a manager holds every group", boss, user("x", 2, {}, Ids{"g2", "g3"}), nullptr, nullptr},
        {"a manager still needs the permission", boss, user("x", 2, {"media"}, std::nullopt), nullptr, kErrGrantUnheld},
        {"type 1 needs a manager", clerk, user("x", 1, {}, std::nullopt), nullptr, kErrGrantUnheld},
        {"a manager makes a manager", boss, user("x", 1, {}, std::nullopt), nullptr, nullptr},
        {"what is held may stay", clerk, user("bob", 2, {"log", "media"}, Ids{"g9", "g1"}), &bob, nullptr},
        {"what is held may go", clerk, user("bob", 3, {}, Ids{}), &bob, nullptr},
        {"nor more than that", clerk, user("bob", 2, {"log", "system"}, Ids{"g9"}), &bob, kErrGrantUnheld},
        {"a manager stays one", clerk, user("mia", 1, {}, std::nullopt), &manager, nullptr},
        {"not the admin's record", clerk, user("admin", 1, {}, std::nullopt), &adminRecord, kErrModifyAdmin},
        {"nor a manager's on the admin", boss, user("admin", 1, {}, std::nullopt), &adminRecord, kErrModifyAdmin},
        {"one's own password", clerk, user("clerk", 2, {"user"}, Ids{"g1"}, "new"), &self, nullptr},
        // Another's password: only over a user holding nothing the caller lacks.
        {"another's password", clerk, user("ivy", 2, {"media"}, Ids{"g1a"}, "new"), &ivy, nullptr},
        {"nor over a permission not held", clerk, user("bob", 2, {"log"}, Ids{"g9"}, "new"), &bob, kErrGrantUnheld},
        {"even one given up", clerk, user("bob", 2, {}, Ids{}, "new"), &bob, kErrGrantUnheld},
        {"nor over a group not held", clerk, user("gil", 2, {"media"}, Ids{"g2"}, "new"), &gil, kErrGrantUnheld},
        {"unknown names are no rights", clerk, user("rex", 2, {}, std::nullopt, "new"), &rex, nullptr},
        {"nor a manager's", clerk, user("mia", 1, {}, std::nullopt, "new"), &manager, kErrGrantUnheld},
        {"unless a manager", boss, user("mia", 1, {}, std::nullopt, "new"), &manager, nullptr},
        {"who holds every group", boss, user("gil", 2, {}, Ids{"g2"}, "new"), &gilNoRights, nullptr},
        {"a card user has no password", clerk, user("", 2, {}, std::nullopt, "x"), &card, nullptr},
        {"admin sets another's password", admin, user("bob", 2, {"log"}, Ids{"g9"}, "new"), &bob, nullptr},
        // A phone number logs the cloud in: another's takes the same rights as a password.
        {"nor a manager's phone", clerk, withPhone(manager, "139"), &manager, kErrGrantUnheld},
        {"nor clearing it", clerk, manager, &phonedManager, kErrGrantUnheld},
        {"a manager's phone left as it was", clerk, phonedManager, &phonedManager, nullptr},
        {"a manager sets a manager's phone", boss, withPhone(manager, "139"), &manager, nullptr},
        {"another's phone over held rights", clerk, withPhone(ivy, "139"), &ivy, nullptr},
        {"nor over a permission not held", clerk, withPhone(bob, "139"), &bob, kErrGrantUnheld},
        {"one's own phone", clerk, withPhone(self, "139"), &self, nullptr},
        {"a card user's phone", clerk, withPhone(card, "139"), &card, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto st = checkGrant(c.by, c.wanted, c.stored);
        if (!c.err) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // read on a success.
            EXPECT_TRUE(st) << st.error().msg;
        } else {
            // Has to be an ASSERT, because the next line reads error(), which a success does not
            // have.
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().msg, c.err);
        }
    }
}

TEST(CheckGrant, TheCallerFromItsLogin) {
    // The null record shows that these two aliases are privileged by name alone, with nothing
    // looked up.
    EXPECT_TRUE(grantor::Of("admin", nullptr).Privileged);
    EXPECT_TRUE(grantor::Of("debugger", nullptr).Privileged);
    // Any rights found here would go to a login without a user record, so flags and lists must all
    // be empty.
    const grantor nobody = grantor::Of("ghost", nullptr);
    EXPECT_FALSE(nobody.Privileged || nobody.Manager);
    EXPECT_TRUE(nobody.Permissions.empty() && nobody.Groups.empty());
}

}  // namespace
}  // namespace nv::system::user
