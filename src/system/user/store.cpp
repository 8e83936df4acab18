/*
 * Keeps user records and the sync settings in two collections, opening a handle with a deadline
 * for each operation. The document with "_id" 0 is special in both: among the users it holds the
 * list's tag, in the other collection the settings. Edits read the stored record, change it in
 * memory and write it back whole, so the caller must hold a lock across the read and the write.
 * Where a change is signalled to the cloud sync, that comes after the database has accepted it.
 */
#include "system/user/store.hpp"

#include "common/db/db.hpp"
#include "common/queues.hpp"
#include "nvserver/model/password.hpp"
#include "system/user/internal.hpp"

#include <algorithm>

namespace nv::system::user {
namespace {

namespace db = common::db;
using db::D;

db::Collection users(db::Deadline deadline = db::CallDeadline()) { return db::Collection(kUserCollection, deadline); }
db::Collection syncSettings(db::Deadline deadline = db::CallDeadline()) {
    return db::Collection(kSyncCollection, deadline);
}

// The tag document and the sync document share the id 0.
D settingsId() { return D{{"_id", 0}}; }

struct tagDoc {
    std::string Tag;
};
constexpr auto NvFields(std::type_identity<tagDoc>) { return std::tuple{common::json::Field("tag", &tagDoc::Tag)}; }

D byId(const std::string& uid) { return D{{"_id", db::Oid{uid}}}; }

// $set of every key the record stores. "_id" stays out: it never changes, and a
// server may refuse to set it even to its own value.
D setRecord(const mUser& user) {
    const db::BsonDoc all = db::ToBson(user);
    db::BsonDoc fields;
    // libbson appends to the target, which must already be initialised, and needs the nullptr to
    // end its list of keys to skip. A key that the record leaves out is not in the $set and keeps
    // its old value in the database.
    bson_copy_to_excluding_noinit(all.get(), fields.get(), "_id", nullptr);
    return D{{"$set", fields}};
}

// Sets keys of the document "_id" 0, inserting it when missing.
Status upsertSettingsDoc(const db::Collection& coll, const D& set) {
    // Keys outside the set survive, so the settings and the job numbers can share one document and
    // be saved apart. A not-found answer passes as success, since the document given back is not
    // used.
    auto r = coll.FindOneAndUpdate<db::BsonDoc>(settingsId(), D{{"$set", set}}, {.upsert = true, .returnNew = true});
    if (!r && !db::IsNoDocuments(r.error())) return std::unexpected(r.error());
    return {};
}

// The counts are dropped, so an update that matches no document also succeeds; a missing user
// shows up in the read made before it.
Status updated(const Result<db::UpdateResult>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// Only known permission names, in their given order; an empty array when none.
std::vector<std::string> knownPermissions(const IdList& names) {
    std::vector<std::string> out;
    if (!names) return out;
    for (const auto& n : *names)
        if (std::ranges::find(mPermissions, n) != mPermissions.end()) out.push_back(n);
    return out;
}

}  // namespace

// A post that does not go through is ignored: the stored change stands and the caller sees no
// error.
void postCloudSync() { (void)common::CloudSyncUserChan().TryPost(1); }

Result<std::vector<std::string>> dbGetDepartments() { return users().Distinct("dep", D{}); }

Result<std::string> dbGetUserTag() {
    auto doc = users().FindOne<tagDoc>(settingsId(), {.projection = D{{"tag", 1}}});
    if (!doc) return std::unexpected(doc.error());
    return doc->Tag;
}

Status dbUpdateUserTag(const std::string& tag) {
    return upsertSettingsDoc(users(), D{{"tag", tag}});
}

Result<std::vector<mUser>> dbGetIcUsers() { return users().Find<mUser>(D{{"ic", D{{"$exists", true}}}}); }

Result<std::vector<mUser>> dbGetAllAdminUsers(common::db::Deadline deadline) {
    return users(deadline).Find<mUser>(D{{"alias", D{{"$exists", true}}}});
}

// The tag document is told apart by its key "tag" alone, so a user record must not carry that key
// or it drops out of this list and of dbQueryUsers.
Result<std::vector<mUser>> dbGeAllUser() { return users().Find<mUser>(D{{"tag", D{{"$exists", false}}}}); }

Result<mUser> dbGetUser(const std::string& alias, common::db::Deadline deadline) {
    return users(deadline).FindOne<mUser>(D{{"alias", alias}});
}

Result<mUser> dbGetUserById(const std::string& uid, common::db::Deadline deadline) {
    auto user = users(deadline).FindOne<mUser>(byId(uid));
    if (!user && db::IsNoDocuments(user.error())) return mUser{};
    return user;
}

Result<mUser> dbCreateOneUser(mUser user, common::db::Deadline deadline) {
    // An alias makes the record a login account with a hashed password and permissions; without
    // one both are emptied, whatever the caller sent.
    if (!user.Alias.empty()) {
        // Aliases are unique by this lookup alone: one that fails must not let a second in.
        auto taken = dbGetUser(user.Alias, deadline);
        if (taken) return Fail(kErrUserExist);
        if (!db::IsNoDocuments(taken.error())) return std::unexpected(taken.error());
        auto hash = nvserver::model::HashPassword(user.Pwd);
        if (!hash) return std::unexpected(hash.error());
        user.Pwd = std::move(*hash);
        user.Permission = knownPermissions(user.Permission);
    } else {
        user.Pwd.clear();
        user.Permission = std::vector<std::string>{};
    }
    auto id = users(deadline).InsertOne(user);
    if (!id) return std::unexpected(id.error());
    user.Uid = *id;
    postCloudSync();
    return user;
}

Result<mUser> dbModifyUserInfo(const mUser& user) {
    auto stored = users().FindOne<mUser>(byId(user.Uid));
    if (!stored) return std::unexpected(stored.error());
    // Keys that are left out when empty keep their stored value; the record given back
    // is what the store then holds.
    mUser merged = std::move(*stored);
    merged.IC = user.IC;
    merged.Dep = user.Dep;
    if (!user.Num.empty()) merged.Num = user.Num;
    merged.Phone = user.Phone;
    merged.Tid = user.Tid;
    if (!user.Uname.empty()) merged.Uname = user.Uname;
    merged.Group = user.Group;
    merged.Permission = knownPermissions(user.Permission);
    // Without an alias in the request the stored alias and hash stay, but the permissions are
    // emptied. With one, an empty password keeps merged.Pwd, which is already a hash and must not
    // be hashed again.
    if (!user.Alias.empty()) {
        merged.Alias = user.Alias;
        if (!user.Pwd.empty()) {
            auto hash = nvserver::model::HashPassword(user.Pwd);
            if (!hash) return std::unexpected(hash.error());
            merged.Pwd = std::move(*hash);
        }
    } else {
        merged.Permission = std::vector<std::string>{};
    }
    if (auto st = updated(users().UpdateOne(byId(merged.Uid), setRecord(merged))); !st)
        return std::unexpected(st.error());
    postCloudSync();
    return merged;
}

Status dbModifyUserGroup(const mUser& user) {
    auto stored = users().FindOne<mUser>(byId(user.Uid));
    if (!stored) return std::unexpected(stored.error());
    // Only the group differs from what was just read, yet the whole record is written back:
    // without the caller's lock, a change made in between would be undone.
    stored->Group = user.Group;
    if (auto st = updated(users().UpdateOne(byId(stored->Uid), setRecord(*stored))); !st) return st;
    postCloudSync();
    return {};
}

Status dbDeleteUsers(const std::vector<std::string>& uids) {
    if (uids.empty()) return {};
    std::vector<std::string> valid;
    // The whole list is checked before the delete, so one that names the administrator removes
    // nobody. Malformed ids are skipped: of three ids with one malformed, two reach the database.
    for (const auto& id : uids) {
        // Upper-case digits name the same object id.
        if (common::json::NormalizeOid(id) == std::string(kAdminUid)) return Fail(kErrDeleteAdmin);
        if (db::IsOidHex(id)) valid.push_back(id);
    }
    auto n = users().DeleteMany(D{{"_id", D{{"$in", db::Oids(valid)}}}});
    if (!n) return std::unexpected(n.error());
    postCloudSync();
    return {};
}

Result<int> dbCreateIcUsers(const std::vector<mUser>& cardUsers, common::db::Deadline deadline) {
    // Asked first, so a file of nobody still learns that there is no database.
    if (auto client = db::GetClient(deadline); !client) return std::unexpected(client.error());
    int inserted = 0;
    for (mUser u : cardUsers) {
        u.Tid = kCardUserTid;
        // A card that cannot be stored is passed over and not counted: 10 cards with 2 refused
        // give 8. Only a failed connection ends the loop early, and the cards inserted before it
        // stay.
        auto id = users().InsertOne(u);
        if (id) ++inserted;
        else if (id.error().msg == db::kErrDBConnectFailed) return std::unexpected(id.error());
    }
    return inserted;
}

Status dbChangePwd(const std::string& alias, const std::string& password) {
    auto stored = dbGetUser(alias);
    if (!stored) return std::unexpected(stored.error());
    auto hash = nvserver::model::HashPassword(password);
    if (!hash) return std::unexpected(hash.error());
    stored->Pwd = std::move(*hash);
    return updated(users().UpdateOne(D{{"alias", alias}}, setRecord(*stored)));
}

Result<userPage> dbQueryUsers(std::int64_t page, std::int64_t limit, const mUser& search,
                              common::db::Deadline deadline) {
    if (page <= 0 || limit <= 0) return userPage{};
    db::A conds;
    // This condition is there for every search, so $and never gets the empty array that MongoDB
    // refuses. $ne also matches users with no alias at all, which keeps card users in the list.
    conds.Add(D{{"alias", D{{"$ne", kAdminAlias}}}, {"tag", D{{"$exists", false}}}});
    auto contains = [&](const char* key, const std::string& text) {
        if (!text.empty()) conds.Add(D{{key, db::ContainsFold(text)}});
    };
    if (!search.Dep.empty()) conds.Add(D{{"dep", search.Dep}});
    contains("ic", search.IC);
    contains("num", search.Num);
    contains("phone", search.Phone);
    contains("alias", search.Alias);
    if (search.Tid != 0) conds.Add(D{{"tid", search.Tid}});
    contains("uname", search.Uname);
    const D filter{{"$and", conds}};

    auto count = users(deadline).CountDocuments(filter);
    if (!count) return std::unexpected(count.error());
    // In 128 bits, so a huge page or limit cannot wrap around.
    const __int128 start = static_cast<__int128>(limit) * (page - 1);
    // With 45 matches and a limit of 20, page 3 starts at 40, ends at min(45, 60) and asks for 5
    // records; page 4 would start at 60 and gives an empty page with total 0. Past this test at
    // least 1 record is asked for, which matters because MongoDB reads a limit of 0 as no limit.
    if (start >= *count) return userPage{};
    const __int128 end = std::min<__int128>(*count, static_cast<__int128>(page) * limit);
    auto found = users().Find<mUser>(filter, {.skip = static_cast<std::int64_t>(start),
                                              .limit = static_cast<std::int64_t>(end - start)});
    if (!found) return std::unexpected(found.error());
    return userPage{std::move(*found), *count};
}

Result<mSyncInfo> dbGetSyncDoc(common::db::Deadline deadline) {
    return syncSettings(deadline).FindOne<mSyncInfo>(settingsId());
}

Result<mSyncInfo> dbGetSyncInfo() {
    auto info = dbGetSyncDoc();
    if (!info) {
        if (db::IsNoDocuments(info.error())) return mSyncInfo{};
        return std::unexpected(info.error());
    }
    info->Numbers.reset();
    return info;
}

Status dbUpdateSyncInfo(const mSyncInfo& info, common::db::Deadline deadline) {
    mSyncDatabaseInfo database = info.DatabaseInfo;
    // $set replaces "database" as a whole, so the stored password must be copied in or it would be
    // lost; a lookup that fails therefore stops the save. The copy goes back as it was stored, so
    // a new password must arrive already sealed.
    if (database.Password.empty()) {
        auto stored = dbGetSyncDoc(deadline);
        if (stored) database.Password = stored->DatabaseInfo.Password;
        else if (!db::IsNoDocuments(stored.error())) return std::unexpected(stored.error());
    }
    return upsertSettingsDoc(syncSettings(deadline), D{{"database", database},
                                               {"time", info.Time},
                                               {"encrypt", info.Encrypt},
                                               {"filter", info.Filter}});
}

Status dbUpdateFilterIc(const std::vector<std::string>& numbers, common::db::Deadline deadline) {
    return upsertSettingsDoc(syncSettings(deadline), D{{"numbers", numbers}});
}

Status dbReplaceSyncUsers(const std::vector<mUser>& synced, std::chrono::steady_clock::time_point deadline) {
    const db::Collection patient(kUserCollection, deadline);
    if (auto n = patient.DeleteMany(D{{"sync", true}}); !n) return std::unexpected(n.error());
    // The delete is not undone when this fails, so the sync must have read every source row before
    // it calls here. Unordered, MongoDB goes on past a record it refuses and still inserts the
    // rest.
    if (auto ids = patient.InsertMany(synced, {.ordered = false}); !ids) return std::unexpected(ids.error());
    return {};
}

}  // namespace nv::system::user
