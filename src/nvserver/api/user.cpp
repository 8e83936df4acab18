/*
 * Reads user records of the "user" collection by alias and replaces passwords there, all through
 * one collection handle built at first use.
 */
#include "nvserver/api/api.hpp"

#include "common/db/db.hpp"

namespace nv::nvserver::api {
namespace {

namespace db = common::db;

const db::Collection& users() {
    static const db::Collection coll("user");
    return coll;
}

}  // namespace

Result<model::User> GetUser(const std::string& alias) { return users().FindOne<model::User>(db::D{{"alias", alias}}); }

Result<std::shared_ptr<model::LoginUser>> GetLoginUser(const std::string& alias) {
    auto user = GetUser(alias);
    if (!user) return std::unexpected(user.error());
    return std::make_shared<model::LoginUser>(std::move(*user));
}

// The old password is part of the filter, so comparing and replacing are one update and no other
// change can slip in between. A `uid` that is no object id fails before the database is asked.
Status ReplaceUserPwd(const std::string& uid, const std::string& oldPwd, const std::string& newPwd) {
    if (!db::IsOidHex(uid)) return Fail(db::kErrNoDocuments);
    auto done = users().UpdateOne(db::D{{"_id", db::Oid{uid}}, {"pwd", oldPwd}}, db::D{{"$set", db::D{{"pwd", newPwd}}}});
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace nv::nvserver::api
