#include "common/config.hpp"
#include "common/db/db.hpp"
#include "common/db/handles.hpp"
#include "common/db/reach_internal.hpp"
#include "common/utils/logger.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <mutex>
#include <string_view>
#include <thread>

namespace nv::common::db {
namespace {

using detail::PoolPtr;
using detail::UriPtr;

// FerretDB answers the driver's session clean-up with an error the driver warns about;
// nothing is lost by it.
constexpr std::string_view kHarmlessWarning = "Couldn't send \"endSessions\"";

void logHandler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
    if (level > MONGOC_LOG_LEVEL_WARNING) return;
    const std::string_view text(message);
    if (text.find(kHarmlessWarning) != std::string_view::npos) return;
    utils::StdLog(fmt::format("mongoc {}: {}", domain, text));
}

// Written once, before any reader runs (start-up waits for it).
std::atomic<mongoc_client_pool_t*> mongoClient{nullptr};

// A retried read would run a second time under a deadline of its own; the caller's
// 5 seconds cover one attempt.
Result<PoolPtr> makePool(const std::string& host, int port) {
    bson_error_t err;
    const auto address = detail::MongoUri(host, port,
                                          {.select = SelectTimeout,
                                           .connect = connectTimeout,
                                           .socket = SelectTimeout,
                                           .poolSize = maxConnectPoll,
                                           .retryReads = false});
    UriPtr uri(mongoc_uri_new_with_error(address.c_str(), &err));
    if (!uri) return Fail(err.message);
    PoolPtr pool(mongoc_client_pool_new_with_error(uri.get(), &err));
    if (!pool) return Fail(err.message);
    mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
    mongoc_client_pool_set_appname(pool.get(), "nvserver");
    return pool;
}

Status ping(mongoc_client_pool_t* pool) {
    Client client(pool, mongoc_client_pool_pop(pool));
    bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
    bson_error_t err;
    mongoc_read_prefs_t* prefs = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
    const bool ok = mongoc_client_command_simple(client.get(), "admin", cmd, prefs, nullptr, &err);
    mongoc_read_prefs_destroy(prefs);
    bson_destroy(cmd);
    if (!ok) return Fail(err.message);
    return {};
}

}  // namespace

namespace detail {

// Every client selects once (a failed selection is the call's answer, not a wait for
// the next scan).
std::string MongoUri(const std::string& host, int port, const UriOptions& o) {
    std::string uri = fmt::format("mongodb://{}:{}/?", host, port);
    if (o.poolSize > 0) uri += fmt::format("maxPoolSize={}&", o.poolSize);
    uri += fmt::format("serverSelectionTimeoutMS={}&connectTimeoutMS={}&socketTimeoutMS={}&serverSelectionTryOnce=true",
                       o.select.count(), o.connect.count(), o.socket.count());
    if (!o.retryReads) uri += "&retryReads=false";
    if (!o.retryWrites) uri += "&retryWrites=false";
    return uri;
}

}  // namespace detail

Client::~Client() {
    if (client_) {
        if (pool_) mongoc_client_pool_push(pool_, client_);
        else mongoc_client_destroy(client_);
    }
    if (permit_) detail::GivePermit();
}

Client Client::TradeFor(mongoc_client_t* own) && {
    Client traded(own);
    traded.permit_ = std::exchange(permit_, false);
    return traded;
}

void Connect() {
    static std::once_flag once;
    std::call_once(once, [] {
        mongoc_log_set_handler(logHandler, nullptr);
        mongoc_init();
    });
    for (;;) {
        const std::string host = GetConfigDB();
        const int port = GetConfigDbPort();
        auto pool = makePool(host, port);
        if (!pool) {
            utils::StdLog("mongo连接数据库失败, 5s后重试... " + pool.error().msg);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            continue;
        }
        if (auto st = ping(pool->get()); !st) {
            utils::StdLog("mongo连接数据库失败, 重连中... " + st.error().msg);
            pool->reset();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        detail::SetCheckAddress(host, port);
        mongoClient.store(pool->release());
        return;
    }
}

Result<Client> GetClient(Deadline deadline) {
    mongoc_client_pool_t* pool = mongoClient.load();
    if (!pool) return std::unexpected(ErrDBConnectFailed());
    if (auto down = detail::Unreachable()) return std::unexpected(*down);
    if (!detail::TakePermit(deadline)) return Fail(kErrDeadlineExceeded);
    Client client(pool, mongoc_client_pool_pop(pool), true);
    // Found unreachable meanwhile by a call that held a permit.
    if (auto down = detail::Unreachable()) return std::unexpected(*down);
    return client;
}

Result<Client> GetClient() { return GetClient(CallDeadline()); }

Result<Client> GetClientFor(Deadline deadline) {
    if (!mongoClient.load()) return std::unexpected(ErrDBConnectFailed());
    if (auto down = detail::Unreachable()) return std::unexpected(*down);
    if (!detail::TakePermit(deadline)) return Fail(kErrDeadlineExceeded);
    return GetClientFor(deadline, Client(nullptr, nullptr, true));
}

Result<Client> GetClientFor(Deadline deadline, Client holder) {
    if (auto down = detail::Unreachable()) return std::unexpected(*down);
    const std::chrono::milliseconds timeout(detail::MsUntil(deadline));
    if (timeout.count() <= 0) return Fail(kErrDeadlineExceeded);
    const auto setup = std::min(timeout, std::chrono::milliseconds(connectTimeout));
    const auto address = detail::MongoUri(
        GetConfigDB(), GetConfigDbPort(),
        {.select = setup, .connect = setup, .socket = timeout, .retryReads = false, .retryWrites = false});
    bson_error_t err;
    UriPtr uri(mongoc_uri_new_with_error(address.c_str(), &err));
    if (!uri) return Fail(err.message);
    mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri.get(), &err);
    if (!client) return Fail(err.message);
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    mongoc_client_set_appname(client, "nvserver");
    Client own = std::move(holder).TradeFor(client);
    // Connected first: each of the client's waits may take all the time left, so the
    // operation starts only with at least as much time left as the connection took to
    // set up, some one round trip to the server, which the operation needs as well.
    const auto started = std::chrono::steady_clock::now();
    detail::ServerPtr server(mongoc_client_select_server(client, true, nullptr, &err));
    if (!server) return detail::CallFailed(err, deadline);
    const auto now = std::chrono::steady_clock::now();
    if (deadline - now < now - started) return Fail(kErrDeadlineExceeded);
    return own;
}

}  // namespace nv::common::db
