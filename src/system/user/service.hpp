#pragma once
// The user service, sub-service "user" of the system service: the login cache that
// the token check reads on every request, the user cache that a group change walks,
// and the user-list tag that versions the devices' card lists. One mutex, `lock`,
// guards the users and the tag and serialises every operation that changes users;
// database operations, device-service calls, the MS SQL sync and bus publishing
// happen while it is held, and a storage call waits for it no longer than its
// storage deadline. The login cache has a lock of its own, taken after `lock`,
// so token checks never wait for storage or a sync.
#include "common/utils/timedmutex.hpp"
#include "nvserver/model/loginuser.hpp"
#include "srvmagn/srvmagn.hpp"
#include "system/user/logincache.hpp"
#include "system/user/records.hpp"
#include "system/user/rights.hpp"
#include "system/user/store.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace nv::system::user {

inline constexpr const char* kErrInvalidAlias = "invalid user alias";
inline constexpr const char* kErrInvalidType = "invalid user type";
inline constexpr const char* kErrCanNotModify = "can not modify";
inline constexpr const char* kErrWrongPassword = "密码错误";
inline constexpr const char* kErrActionNotFound = "service:devices action not found";
inline constexpr const char* kErrLoginUserNotFound = "login user not found";

inline constexpr const char* kPublisher = "system";

class userSrv : public srvmagn::MicroSrv {
public:
    // "getTag", "getData", "login", "logout", "getLoginUser" and "getIcUserByDev".
    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override;

    // The user operations; each holds `lock` from start to end. A create or change
    // stores only what `by` may hand on.
    Status newUser(mUser user, const grantor& by);
    Status updateUser(mUser user, const grantor& by);
    Status deleteUser(const std::vector<std::string>& uids);
    Status changePasswd(const std::string& alias, const std::string& oldPwd, const std::string& newPwd);
    Result<userPage> getUserList(std::int64_t page, std::int64_t limit, const mUser& search);

    // The user sync and import; each holds `lock` from start to end.
    // Validates and stores the settings (the password sealed), then reloads `encrypt`
    // and `syncTime`.
    Status setSyncInfo(mSyncInfo info);
    // Loads `encrypt` and `syncTime` from the stored settings.
    void getSyncTime();
    // One sync run, then the tag renewal.
    Status syncUser();
    // Stores imported card users; the number stored.
    Result<int> createIcUsers(const std::vector<mUser>& users);
    // Stores the job numbers of the sync filter.
    Status updateFilterIc(const std::vector<std::string>& numbers);
    bool isSyncTime(const std::string& time);

    // Fills the user cache with every stored user, their group lists filtered again by
    // the device service; the group worker stores the filtered lists afterwards.
    void init();
    // Takes the stored tag, when there is one, and broadcasts the card lists.
    void updateUserTagFromDb();
    // A "group/change" of the device service: hands the group worker a pass over the
    // cached users (regroupCached); never waits.
    void onServiceMessage(const srvmagn::Message& msg);

    // The group worker's steps. A group list is stored only while the user's cache entry
    // is still the record it was worked out from, so a change in between is never undone.
    // The lists that init filtered; a user changed since keeps its newer record.
    void storeFiledGroups(const std::vector<std::shared_ptr<mUser>>& filed);
    // Filters every cached user's groups again (a user changed meanwhile is filtered
    // again from its newer record), stores them, then broadcasts the card lists.
    void regroupCached();

    // With `lock` held: a new tag, stored; when stored it becomes `userTag` and the
    // card lists are broadcast.
    Status renewUserTag();
    // With `lock` held: publishes each device's card list as "user/set".
    void broadcastIcUserToDevices();

    std::string userTag;
    bool encrypt = false;
    std::set<std::string> syncTime;
    std::map<std::string, std::shared_ptr<mUser>> userList;  // by user id
    loginCache loginUserList;  // by token
    common::utils::TimedMutex lock;

    using MicroApiFunc = Result<std::any> (userSrv::*)(const std::string& action, const srvmagn::Args& args);

private:
    Result<std::any> userLogin(const std::string& action, const srvmagn::Args& args);
    Result<std::any> userLogout(const std::string& action, const srvmagn::Args& args);
    Result<std::any> getLoginUser(const std::string& action, const srvmagn::Args& args);
    Result<std::any> getIcUserByDev(const std::string& action, const srvmagn::Args& args);
    std::string getUserTags();
    srvmagn::Bytes getUserData();

    // Forgets the logins of matching users, so their next request reads their rights
    // from the store again.
    template <class Pred>
    void dropLogins(Pred matches);

    static const std::map<std::string, MicroApiFunc>& microApiHandlerMap();
};

// The one instance; it lives as long as the process.
const std::shared_ptr<userSrv>& gUserSrv();

}  // namespace nv::system::user
