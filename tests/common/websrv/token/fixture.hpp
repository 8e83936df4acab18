/*
 * Prepares what the token tests run against: a configuration file that points at the shared test
 * database, direct access to its "user" collection, and an in-memory service to register on the
 * bus. The settings writer and the collection each connect to the shared database themselves, so
 * either can come first. The service logs its calls and keeps its cache under one mutex, so a test
 * can look at both after a request.
 */
#pragma once
// Settings, stored users and a stand-in login cache for the token tests.
#include "common/db/codec.hpp"
#include "common/db/db.hpp"
#include "common/paths/paths.hpp"
#include "common/websrv/token/token.hpp"
#include "nvserver/model/model.hpp"
#include "servers.hpp"
#include "srvmagn/srvmagn.hpp"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <map>
#include <mutex>

namespace nv::common::websrv::token {

inline constexpr const char* kTestKey = "test-signing-key";

// Rewrites the configuration of the shared database with further settings, e.g. R"("debug-password":"x")".
inline void WriteSettings(const std::string& extra = "") {
    // The port written below is that of the shared server, so the connection comes first.
    testsupport::ConnectSharedDb();
    std::string conf = R"({"db":"127.0.0.1","db-port":)" + std::to_string(testsupport::SharedFerretDb().Port()) +
                       R"(,"token-key":")" + kTestKey + "\"";
    // The extra text must be complete JSON members without a comma at either end. The file is
    // replaced as a whole, so a later call without extras removes settings an earlier one added.
    if (!extra.empty()) conf += "," + extra;
    testsupport::WriteFile(paths::ConfigFile(), conf + "}");
}

// Reads and writes stored users straight through the driver, so a test can see the record itself
// and not what the login code makes of it.
class UserCollection {
public:
    UserCollection() {
        testsupport::ConnectSharedDb();
        client_ = std::make_unique<db::Client>(*db::GetClient());
        coll_ = mongoc_client_get_collection(client_->get(), db::Database, "user");
    }
    // The collection handle must go before the client it came from. This body runs before the
    // members are destroyed, so client_ is still alive here.
    ~UserCollection() { mongoc_collection_destroy(coll_); }
    void Clear() {
        // An empty filter matches all documents.
        bson_t empty = BSON_INITIALIZER;
        bson_error_t err;
        ASSERT_TRUE(mongoc_collection_delete_many(coll_, &empty, nullptr, nullptr, &err)) << err.message;
    }
    // The text may use MongoDB's extended JSON, such as "$oid" for an id. A failed ASSERT leaves
    // only this function; the calling test goes on.
    void Insert(const std::string& json) {
        auto doc = db::BsonFromJson(json);
        ASSERT_TRUE(doc) << doc.error().msg;
        bson_error_t err;
        ASSERT_TRUE(mongoc_collection_insert_one(coll_, doc->get(), nullptr, nullptr, &err)) << err.message;
    }
    // Gives an empty string when the user or the field is absent, so a test cannot tell these from
    // an empty password.
    std::string Pwd(const std::string& alias) {
        db::BsonDoc filter;
        db::AppendBson(filter.get(), "alias", alias);
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll_, filter.get(), nullptr, nullptr);
        const bson_t* doc = nullptr;
        std::string pwd;
        bson_iter_t it;
        // The document belongs to the cursor, so the text is copied out before the cursor is
        // destroyed.
        if (mongoc_cursor_next(cur, &doc) && bson_iter_init_find(&it, doc, "pwd")) pwd = bson_iter_utf8(&it, nullptr);
        mongoc_cursor_destroy(cur);
        return pwd;
    }

private:
    std::unique_ptr<db::Client> client_;
    mongoc_collection_t* coll_ = nullptr;
};

// The user service's login cache as the token check and login reach it over the bus.
class SystemSrvFake : public srvmagn::MicroSrv {
public:
    struct Call {
        std::string action;
        srvmagn::Args args;
    };
    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override {
        std::scoped_lock lk(mu_);
        // Recorded before the action is carried out, so failed lookups show up in Calls as well.
        calls_.push_back({action, args});
        if (action == "user/login") {
            // Login passes a user object, which is filed under its own token; the other actions
            // pass the token as a string. A wrong argument type throws from any_cast.
            auto user = std::any_cast<std::shared_ptr<nvserver::model::LoginUser>>(args.at(0));
            cache_[user->Token()] = user;
            return std::any();
        }
        const auto& token = std::any_cast<const std::string&>(args.at(0));
        if (action == "user/logout") {
            cache_.erase(token);
            return std::any();
        }
        // An unknown action ends in the same failure as a token that is not cached.
        if (auto it = cache_.find(token); action == "user/getLoginUser" && it != cache_.end()) return it->second;
        return Fail("login user not found");
    }
    // Takes a value of any type, so a test can plant an entry that is not a login user.
    void Put(const std::string& token, std::any value) {
        std::scoped_lock lk(mu_);
        cache_[token] = std::move(value);
    }
    std::vector<Call> Calls() {
        std::scoped_lock lk(mu_);
        return calls_;
    }

private:
    std::mutex mu_;
    std::vector<Call> calls_;
    std::map<std::string, std::any> cache_;
};

}  // namespace nv::common::websrv::token
