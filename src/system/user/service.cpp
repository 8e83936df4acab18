/*
 * Carries out the user operations and keeps storage, the user cache, the login cache and the
 * devices' card lists in step. A change takes the lock, is checked, goes to storage first and only
 * then reaches the caches; most changes end by renewing the tag, which broadcasts the card lists.
 * Bus requests come in through the action dispatcher. Group changes are only queued there, and the
 * worker thread later calls back into the regrouping steps, which take the lock themselves.
 */
#include "common/db/deadline.hpp"
#include "system/user/service.hpp"

#include "common/json/json.hpp"
#include "common/utils/utils.hpp"
#include "nvserver/model/password.hpp"
#include "srvmagn/devsrv.hpp"
#include "system/media/media.hpp"
#include "system/system.hpp"
#include "system/user/cards.hpp"
#include "system/user/devices.hpp"
#include "system/user/internal.hpp"

#include <set>

namespace nv::system::user {
namespace {

using nvserver::model::LoginUser;
using LoginPtr = std::shared_ptr<LoginUser>;

// The one text argument of an action, or the action's error texts.
Result<std::string> textArg(const srvmagn::Args& args, const char* lengthErr, const char* typeErr) {
    if (args.size() != 1) return Fail(lengthErr);
    auto text = TextArg(args[0]);
    if (!text) return Fail(typeErr);
    return std::move(*text);
}

constexpr const char* kErrLoginArgLen = "invalid arg length when user login";
constexpr const char* kErrLoginArgType = "invalid arg type when user login";

}  // namespace

const std::shared_ptr<userSrv>& gUserSrv() {
    // Never destroyed: background routines may still use it while the process exits.
    static const auto* srv = new std::shared_ptr<userSrv>(std::make_shared<userSrv>());
    return *srv;
}

const std::map<std::string, userSrv::MicroApiFunc>& userSrv::microApiHandlerMap() {
    static const std::map<std::string, MicroApiFunc> table{
        {"login", &userSrv::userLogin},
        {"logout", &userSrv::userLogout},
        {"getLoginUser", &userSrv::getLoginUser},
        {"getIcUserByDev", &userSrv::getIcUserByDev},
    };
    return table;
}

Result<std::any> userSrv::MicroSrvApi(const std::string& action, const srvmagn::Args& args) {
    // These two take no arguments and return plain values, so they do not fit the handler
    // signature of the table and are answered before the lookup.
    if (action == "getTag") return std::any(getUserTags());
    if (action == "getData") return std::any(getUserData());
    const auto& table = microApiHandlerMap();
    auto it = table.find(action);
    if (it == table.end()) return Fail(kErrActionNotFound);
    return (this->*(it->second))(action, args);
}

// --- bus actions -----------------------------------------------------------------

std::string userSrv::getUserTags() {
    std::scoped_lock lk(lock);
    return userTag;
}

srvmagn::Bytes userSrv::getUserData() {
    std::scoped_lock lk(lock);
    // Built under the lock, so the tag and the encryption flag cannot change while the payload is
    // made.
    return getIcUsersPayload(userTag, encrypt);
}

Result<std::any> userSrv::userLogin(const std::string&, const srvmagn::Args& args) {
    if (args.size() != 1) return Fail(kErrLoginArgLen);
    // The pointer form of any_cast gives null for a wrong type instead of throwing. A right type
    // holding a null login is a different case: it succeeds and caches nothing.
    const auto* user = std::any_cast<LoginPtr>(&args[0]);
    if (!user) return Fail(kErrLoginArgType);
    if (!*user) return std::any();
    loginUserList.put((*user)->Token(), *user);
    return std::any();
}

Result<std::any> userSrv::userLogout(const std::string&, const srvmagn::Args& args) {
    auto token = textArg(args, kErrLoginArgLen, kErrLoginArgType);
    if (!token) return std::unexpected(token.error());
    // Reports success without looking at whether the token was cached, so a repeated logout is no
    // error.
    loginUserList.erase(*token);
    return std::any();
}

Result<std::any> userSrv::getLoginUser(const std::string&, const srvmagn::Args& args) {
    auto token = textArg(args, "invalid arg length when get login user", "invalid arg type when get login user");
    if (!token) return std::unexpected(token.error());
    auto user = loginUserList.find(*token);
    if (!user) return Fail(kErrLoginUserNotFound);
    return std::any(std::move(user));
}

Result<std::any> userSrv::getIcUserByDev(const std::string&, const srvmagn::Args& args) {
    auto device = textArg(args, "invalid arg length when get ic user list by dev",
                          "invalid arg type when get ic user list by dev");
    if (!device) return std::unexpected(device.error());
    std::string tag;
    bool enc = false;
    {
        // The tag and flag are copied as a pair from one moment; the lock is released before the
        // card list is built, so this lookup does not hold up user changes.
        std::scoped_lock lk(lock);
        tag = userTag;
        enc = encrypt;
    }
    return std::any(getIcUsersByDevice(*device, tag, enc));
}

template <class Pred>
void userSrv::dropLogins(Pred matches) {
    // Matches on the record inside each login, not on the user cache, so it also works for users
    // already erased from there.
    loginUserList.eraseIf([&](const nvserver::model::LoginUser& user) { return matches(user.UserRecord()); });
}

// --- user operations -------------------------------------------------------------

Status userSrv::newUser(mUser user, const grantor& by) {
    // Waiting for the lock can fail; the deadline it yields is passed on to the storage call, so
    // waiting and storing share one time limit.
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    if (user.Alias == kAdminAlias || user.Alias == kDebuggerAlias) return Fail(kErrInvalidAlias);
    // Types count from 1: with three entries in the table, 1, 2 and 3 pass while 0 and 4 are
    // refused.
    if (user.Tid < 1 || user.Tid > static_cast<int>(mUserTVals.size())) return Fail(kErrInvalidType);
    // Runs before the group filter, so the caller's rights are checked against the groups that
    // were asked for.
    if (auto st = checkGrant(by, user, nullptr); !st) return st;
    user.Group = getFilterGroup(user);
    auto stored = dbCreateOneUser(std::move(user), lk->Deadline());
    if (!stored) return std::unexpected(stored.error());
    // The cache takes the record that storage returned, since the argument has been moved from and
    // the user id is read from the result.
    userList[stored->Uid] = std::make_shared<mUser>(*stored);
    // A user without an alias gets no media root. A failure here is ignored, because the user is
    // already stored.
    if (!stored->Alias.empty()) (void)createMediaRoot(stored->Alias);
    (void)renewUserTag();
    return {};
}

Status userSrv::updateUser(mUser user, const grantor& by) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    auto current = dbGetUserById(user.Uid, lk->Deadline());
    if (!current) return std::unexpected(current.error());
    // Synced users cannot be edited here, and an alias is fixed once stored. A missing user reads
    // with an empty alias, so a request naming one stops here too.
    if (current->Sync || user.Alias != current->Alias) return Fail(kErrCanNotModify);
    // A missing user reads as an empty record: nothing held, nothing to protect.
    if (auto st = checkGrant(by, user, &*current); !st) return st;
    user.Group = getFilterGroup(user);
    auto stored = dbModifyUserInfo(user);
    if (!stored) return std::unexpected(stored.error());
    userList[stored->Uid] = std::make_shared<mUser>(*stored);
    // Rights, groups, type or password may have changed: an old token must not keep the old ones.
    dropLogins([&](const nvserver::model::User& u) { return u.Uid == stored->Uid; });
    (void)renewUserTag();
    return {};
}

Status userSrv::deleteUser(const std::vector<std::string>& uids) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    // Read before the deletion, because the aliases needed to remove the media can no longer be
    // looked up afterwards.
    auto logins = dbGetAllAdminUsers(lk->Deadline());
    if (!logins) return std::unexpected(logins.error());
    std::set<std::string> ids;
    // Ids are brought to one spelling so they match the cache keys and login records; one that
    // cannot be normalised is kept as given. The set also drops duplicates.
    for (const auto& id : uids) ids.insert(common::json::NormalizeOid(id).value_or(id));
    std::vector<std::string> aliases;
    for (const auto& u : *logins)
        if (ids.contains(u.Uid)) aliases.push_back(u.Alias);
    // Storage goes first: if it fails, the caches, logins and media are all still untouched.
    if (auto st = dbDeleteUsers(uids); !st) return st;
    for (const auto& id : ids) userList.erase(id);
    dropLogins([&](const nvserver::model::User& u) { return ids.contains(u.Uid); });
    for (const auto& alias : aliases) (void)media::DeleteUsersMedia(alias);
    (void)renewUserTag();
    return {};
}

Status userSrv::changePasswd(const std::string& alias, const std::string& oldPwd, const std::string& newPwd) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    auto user = dbGetUser(alias, lk->Deadline());
    if (!user) return std::unexpected(user.error());
    // Any result other than kNo counts as a match, so a new kind of match added to that enum would
    // be accepted here.
    if (nvserver::model::CheckPassword(user->Pwd, alias, oldPwd) == nvserver::model::PasswordMatch::kNo)
        return Fail(kErrWrongPassword);
    if (auto st = dbChangePwd(alias, newPwd); !st) return st;
    // Ends every cached login of the alias, including the one that asked for the change.
    dropLogins([&](const nvserver::model::User& u) { return u.Alias == alias; });
    return {};
}

Result<userPage> userSrv::getUserList(std::int64_t page, std::int64_t limit, const mUser& search) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    return dbQueryUsers(page, limit, search, lk->Deadline());
}

// --- caches, tag and card lists ----------------------------------------------------

void userSrv::init() {
    // Loaded before the lock is taken; a failed load leaves the present cache as it was.
    auto users = dbGeAllUser();
    if (!users) return;
    std::vector<std::shared_ptr<mUser>> filed;
    {
        std::scoped_lock lk(lock);
        userList.clear();
        for (auto& user : *users) {
            // A failed call keeps the stored list, and nothing is stored for that user.
            auto group = filterGroup(user.Group);
            if (group) user.Group = std::move(*group);
            // Copied out first, because the record is moved from on the next line.
            const std::string uid = user.Uid;
            auto rec = std::make_shared<mUser>(std::move(user));
            // The same pointer goes into both the list and the cache; storeFiledGroups compares
            // the two to see whether the user has changed since.
            if (group) filed.push_back(rec);
            userList[uid] = std::move(rec);
        }
    }
    // Stored one at a time, each under the lock, after the cache is complete.
    queueFiledGroups(std::move(filed));
}

void userSrv::updateUserTagFromDb() {
    std::scoped_lock lk(lock);
    auto tag = dbGetUserTag();
    if (!tag) return;
    userTag = std::move(*tag);
    broadcastIcUserToDevices();
}

void userSrv::onServiceMessage(const srvmagn::Message& msg) {
    // The topic must hold exactly one colon with the group change name after it: "a:group/change"
    // passes, while "group/change" and "a:b:group/change" are ignored.
    const auto colon = msg.Topic.find(':');
    if (colon == std::string::npos || msg.Topic.find(':', colon + 1) != std::string::npos ||
        msg.Topic.substr(colon + 1) != srvmagn::devsrv::kTopicGroupChange)
        return;
    queueGroupChange();
}

// Cached records are never changed in place: every change files a new one, so the entry
// tells whether a record is still the current one.
void userSrv::storeFiledGroups(const std::vector<std::shared_ptr<mUser>>& filed) {
    for (const auto& rec : filed) {
        // Locked anew for each record, so other user operations can get in between during a long
        // list.
        std::scoped_lock lk(lock);
        auto it = userList.find(rec->Uid);
        if (it != userList.end() && it->second == rec) (void)dbModifyUserGroup(*rec);
    }
}

void userSrv::regroupCached() {
    std::vector<std::shared_ptr<mUser>> records;
    {
        // Only the pointers are copied under the lock; the slow filtering then works on this
        // snapshot. Users added later are not in it.
        std::scoped_lock lk(lock);
        for (const auto& [id, rec] : userList) records.push_back(rec);
    }
    for (auto rec : records) {
        // Repeats until the filtered list belongs to the current record. If an update replaces
        // record A with B during the filtering, the result for A is thrown away and B is filtered;
        // the lock is released before each new round.
        for (;;) {
            mUser user = *rec;
            const IdList before = user.Group;
            setFilterGroup(user);  // asks the device service, so outside the lock
            std::scoped_lock lk(lock);
            auto it = userList.find(user.Uid);
            if (it == userList.end()) break;  // deleted meanwhile
            if (it->second != rec) {
                rec = it->second;  // changed meanwhile: its groups are worked out again
                continue;
            }
            // Files a new object, never an edit in place, so a holder of the old pointer can tell
            // that its record is outdated.
            it->second = std::make_shared<mUser>(user);
            (void)dbModifyUserGroup(user);
            // Logins are dropped only when the list compares unequal to the earlier one, so a pass
            // that changes nothing for a user leaves its tokens cached.
            if (user.Group != before) dropLogins([&](const nvserver::model::User& u) { return u.Uid == user.Uid; });
            break;
        }
    }
    // One broadcast after the whole pass rather than one per user; the lock is needed again
    // because it reads the tag and the encryption flag.
    std::scoped_lock lk(lock);
    broadcastIcUserToDevices();
}

Status userSrv::renewUserTag() {
    std::string tag = common::utils::NewConfigTag();
    // If storing fails, the old tag stays in memory and nothing is sent, so devices never see a
    // tag that storage lacks. The user operations ignore this failure, as their own change is
    // already stored.
    if (auto st = dbUpdateUserTag(tag); !st) return st;
    userTag = std::move(tag);
    broadcastIcUserToDevices();
    return {};
}

void userSrv::broadcastIcUserToDevices() {
    auto lists = getDevIcUserPayload(userTag, encrypt);
    // Without complete lists nothing is published.
    if (!lists) return;
    srvmagn::PublishMessage(kPublisher, srvmagn::devsrv::kTopicUserSet,
                            srvmagn::DevUserCtrl{{}, {}, std::move(*lists)});
}

}  // namespace nv::system::user
