// The user lookups go straight to the driver; they are the only storage this package has.
#include "nvserver/api/api.hpp"

#include "common/db/codec.hpp"
#include "common/db/db.hpp"

#include <mongoc/mongoc.h>

namespace nv::nvserver::api {
namespace {

namespace db = common::db;

constexpr const char* kUserCollection = "user";
constexpr const char* kErrNoDocuments = "mongo: no documents in result";

template <auto Fn>
struct Deleter {
    void operator()(auto* p) const noexcept { Fn(p); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, Deleter<mongoc_collection_destroy>>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, Deleter<mongoc_cursor_destroy>>;

CollectionPtr userCollection(const db::Client& client) {
    return CollectionPtr(mongoc_client_get_collection(client.get(), db::Database, kUserCollection));
}

}  // namespace

Result<model::User> GetUser(const std::string& alias) {
    auto client = db::GetClient();
    if (!client) return std::unexpected(client.error());
    auto coll = userCollection(*client);
    db::BsonDoc filter;
    db::AppendBson(filter.get(), "alias", alias);
    db::BsonDoc opts;
    db::AppendBson(opts.get(), "limit", std::int64_t{1});
    db::AppendBson(opts.get(), "maxTimeMS", std::chrono::milliseconds(db::SelectTimeout).count());
    CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    if (mongoc_cursor_next(cursor.get(), &doc)) return db::FromBson<model::User>(doc);
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(err.message);
    return Fail(kErrNoDocuments);
}

Result<std::shared_ptr<model::LoginUser>> GetLoginUser(const std::string& alias) {
    auto user = GetUser(alias);
    if (!user) return std::unexpected(user.error());
    return std::make_shared<model::LoginUser>(std::move(*user));
}

Status ReplaceUserPwd(const std::string& uid, const std::string& oldPwd, const std::string& newPwd) {
    auto client = db::GetClient();
    if (!client) return std::unexpected(client.error());
    auto coll = userCollection(*client);
    db::BsonDoc filter;
    if (uid.empty() || !db::AppendOid(filter.get(), "_id", uid)) return Fail(kErrNoDocuments);
    db::AppendBson(filter.get(), "pwd", oldPwd);
    db::BsonDoc set;
    db::AppendBson(set.get(), "pwd", newPwd);
    db::BsonDoc update;
    bson_append_document(update.get(), "$set", -1, set.get());
    bson_error_t err;
    // The client's socket timeout bounds the write to the same 5 seconds.
    if (!mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr, nullptr, &err))
        return Fail(err.message);
    return {};
}

}  // namespace nv::nvserver::api
