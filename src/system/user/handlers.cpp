// The route table of the user routes and its handlers. Bodies are read into records by
// their field tables; every reply but the template's is the envelope, status 0 with an
// empty message or status 1 with the error's text.
#include "common/websrv/context.hpp"
#include "common/websrv/multipart.hpp"
#include "nvserver/model/loginuser.hpp"
#include "nvserver/model/reply.hpp"
#include "nvserver/model/response.hpp"
#include "system/user/devices.hpp"
#include "system/user/import.hpp"
#include "system/user/service.hpp"
#include "system/user/user.hpp"

#include <fmt/format.h>

namespace nv::system::user {
namespace {

using common::json::Field;
using common::websrv::Context;
using nvserver::model::BindAndReply;
using nvserver::model::Reply;

// The permission name that every route in the table below carries.
constexpr const char* kPermission = "user";
constexpr const char* kFileField = "file";
constexpr const char* kErrNoFile = "http: no such file";
constexpr const char* kErrNotLoggedIn = "用户未登录";

// One page request; Search is a whole user record whose fields serve as the search terms.
struct listBody {
    std::int64_t Page = 0;
    std::int64_t Limit = 0;
    mUser Search;
};
constexpr auto NvFields(std::type_identity<listBody>) {
    return std::tuple{Field("Page", &listBody::Page), Field("Limit", &listBody::Limit), Field("Search", &listBody::Search)};
}

// One page of users with the total that the service reports beside it.
struct listReply {
    std::int64_t Count = 0;
    std::optional<std::vector<mUser>> Users;  // null for an empty page
};
constexpr auto NvFields(std::type_identity<listReply>) {
    return std::tuple{Field("count", &listReply::Count), Field("users", &listReply::Users)};
}

struct deleteBody {
    std::vector<std::string> Uids;
};
constexpr auto NvFields(std::type_identity<deleteBody>) { return std::tuple{Field("Uids", &deleteBody::Uids)}; }

// The old and the new password, both in clear as the client sends them.
struct passwordBody {
    std::string OLD;
    std::string PWD;
};
constexpr auto NvFields(std::type_identity<passwordBody>) {
    return std::tuple{Field("OLD", &passwordBody::OLD), Field("PWD", &passwordBody::PWD)};
}

// Describes who is making the request, from the alias and login user kept in the context. Without
// a login user a null pointer is passed on. The pointer is borrowed from the context's shared_ptr,
// so the result is meant for use within the request.
grantor caller(const Context& c) {
    const auto* user = c.GetAs<std::shared_ptr<nvserver::model::LoginUser>>("user");
    return grantor::Of(c.GetString("alias"), user ? user->get() : nullptr);
}

// The records of the CSV file in the form field "file".
Result<std::vector<common::utils::CsvRecord>> uploadedRecords(const Context& c) {
    // The Content-Type header is needed as well as the body, because it carries the boundary that
    // separates the parts.
    auto form = common::websrv::ParseMultipart(c.GetHeader("Content-Type"), c.BodyView());
    if (!form) return std::unexpected(form.error());
    // This points into `form`, which must therefore outlive the reading of the CSV data.
    const auto* file = form->File(kFileField);
    if (!file) return Fail(kErrNoFile);
    return common::utils::ReadAllCsv(file->Data);
}

void getUserTypes(Context& c) {
    boost::json::object types;
    // JSON object keys are text, so the type number is converted: Tid 2 becomes "2": "教师".
    for (const auto& t : mUserTVals) types[std::to_string(t.Tid)] = t.Name;
    Reply(c, {}, std::move(types));
}

void getUserTemplate(Context& c) {
    c.SetHeader("Content-Disposition", "attachment; filename=template.csv");
    c.Data(200, "text/plain", std::string(kUserTemplate));
}

// Fetches the page from the service, then completes each user with groups and devices before
// replying. These are changes to the returned page and are not written back. Each user costs at
// least one call to the device service when groups are set, so large pages take longer.
void getUserList(Context& c) {
    listBody body;
    if (auto st = c.BindJSON(body); !st) return Reply(c, st);
    auto page = gUserSrv()->getUserList(body.Page, body.Limit, body.Search);
    if (!page) return Reply(c, std::unexpected(page.error()));
    // The device service is asked after the lock is gone.
    for (auto& user : page->users) {
        // An empty Pwd is left out of the JSON altogether, so the stored hash does not reach the
        // client.
        user.Pwd.clear();
        // Must come before getGroupDevice, which for a manager overwrites both Group and AllGroup
        // with all groups. The value set here therefore lasts for other users, or for a manager
        // when the service fails to list all groups.
        user.AllGroup = getAllGroupID(user);
        user.Device = getGroupDevice(user);
    }
    listReply out{page->total, std::nullopt};
    if (!page->users.empty()) out.Users = std::move(page->users);
    Reply(c, {}, common::json::ToValue(out));
}

void getDepartments(Context& c) { Reply(c, dbGetDepartments()); }

// The caller goes along with the new user, so the service knows on whose authority the account is
// made.
void createUserOne(Context& c) {
    BindAndReply<mUser>(c, [&](const mUser& u) { return gUserSrv()->newUser(u, caller(c)); });
}

void modifyUserInfo(Context& c) {
    BindAndReply<mUser>(c, [&](const mUser& u) { return gUserSrv()->updateUser(u, caller(c)); });
}

void deleteUsers(Context& c) {
    BindAndReply<deleteBody>(c, [](const deleteBody& b) { return gUserSrv()->deleteUser(b.Uids); });
}

// Imports card users in three steps: read the upload, turn its records into users, store them. An
// error in any step is the whole reply; records with a bad IC are merely counted and do not stop
// the rest.
void createUsers(Context& c) {
    auto records = uploadedRecords(c);
    if (!records) return Reply(c, std::unexpected(records.error()));
    auto table = importUsers(*records);
    if (!table) return Reply(c, std::unexpected(table.error()));
    auto stored = gUserSrv()->createIcUsers(table->users);
    if (!stored) return Reply(c, std::unexpected(stored.error()));
    // The number of users offered for storage, from which the failures follow. With 10 data
    // records, 2 with a bad IC and 7 stored, this is 8 and the message reports 7 stored, 2 invalid
    // and 1 failed.
    const auto made = static_cast<int>(table->users.size());
    // Written directly as a Response because this success carries a message, while Reply leaves
    // the message of a success empty.
    c.JSON(200, nvserver::model::Response{
                    0, fmt::format("导入完成, 成功:{}条, 无效:{}条, 失败:{}条", *stored, table->invalid, made - *stored),
                    nullptr});
}

void changePwd(Context& c) {
    passwordBody body;
    if (auto st = c.BindJSON(body); !st) return Reply(c, st);
    // The alias comes from the login and not from the body, so callers can change only their own
    // password.
    const std::string alias = c.GetString("alias");
    if (alias.empty()) return Reply(c, Fail(kErrNotLoggedIn));
    Reply(c, gUserSrv()->changePasswd(alias, body.OLD, body.PWD));
}

void getSyncInfo(Context& c) {
    auto info = dbGetSyncInfo();
    if (!info) return Reply(c, std::unexpected(info.error()));
    // ClientSyncInfo removes the database password and the job numbers before the settings leave
    // the server.
    Reply(c, {}, common::json::ToValue(ClientSyncInfo(std::move(*info))));
}

void updateSyncInfo(Context& c) {
    BindAndReply<mSyncInfo>(c, [](const mSyncInfo& info) { return gUserSrv()->setSyncInfo(info); });
}

void syncIcUser(Context& c) { Reply(c, gUserSrv()->syncUser()); }

// Takes the job-number list that narrows the sync. The numbers are only stored here; no sync is
// started.
void uploadIcUsers(Context& c) {
    auto records = uploadedRecords(c);
    if (!records) return Reply(c, std::unexpected(records.error()));
    auto numbers = jobNumbers(*records);
    if (!numbers) return Reply(c, std::unexpected(numbers.error()));
    Reply(c, gUserSrv()->updateFilterIc(*numbers));
}

}  // namespace

// Create, modify and password change are marked Hashing; both CSV uploads and the sync are marked
// LongJob. The remaining routes keep the default class, so a new route with slow work needs its
// class named here.
std::vector<srvmagn::RouteHandler> Routes() {
    return {
        {"get", "/user/type/list", kPermission, getUserTypes},
        {"get", "/user/template", kPermission, getUserTemplate},
        {"post", "/user/list", kPermission, getUserList},
        {"get", "/user/department/list", kPermission, getDepartments},
        {"post", "/user/new", kPermission, createUserOne, common::websrv::RouteClass::Hashing},
        {"post", "/user/update", kPermission, modifyUserInfo, common::websrv::RouteClass::Hashing},
        {"post", "/user/delete", kPermission, deleteUsers},
        {"post", "/user/batch/new", kPermission, createUsers, common::websrv::RouteClass::LongJob},
        {"post", "/user/password/update", kPermission, changePwd, common::websrv::RouteClass::Hashing},
        {"get", "/trdpart/sync/info", kPermission, getSyncInfo},
        {"post", "/trdpart/sync/info", kPermission, updateSyncInfo},
        {"post", "/trdpart/sync/user", kPermission, syncIcUser, common::websrv::RouteClass::LongJob},
        {"post", "/trdpart/sync/upload", kPermission, uploadIcUsers, common::websrv::RouteClass::LongJob},
    };
}

}  // namespace nv::system::user
