#pragma once
// Storage: the one MongoDB client pool of the process (Connect, GetClient), typed
// operations on its collections (Collection, with documents built by D and A), the
// deadlines they keep (CallDeadline, LockForStorage), the record codec (ToBson,
// FromBson) and the MS SQL connection of the user sync.
#include "common/db/codec.hpp"
#include "common/db/collection.hpp"
#include "common/db/deadline.hpp"
#include "common/db/doc.hpp"
#include "common/db/mssql.hpp"
#include "common/utils/error.hpp"

#include <chrono>
#include <memory>

typedef struct _mongoc_client_t mongoc_client_t;
typedef struct _mongoc_client_pool_t mongoc_client_pool_t;

namespace nv::common::db {

inline constexpr const char* Database = "nvctrl";
inline constexpr std::chrono::seconds connectTimeout{5};
inline constexpr int maxConnectPoll = 32;
inline constexpr const char* kErrDBConnectFailed = "数据库无法访问";

inline Error ErrDBConnectFailed() { return Error(kErrDBConnectFailed); }

// A client taken from the pool, pushed back when the guard goes; or a client of its own
// (no pool), destroyed then.
class Client {
public:
    // `permit`: the client holds one of the pool's permits (GetClient), given back with it;
    // without a client, the guard holds the permit alone.
    Client(mongoc_client_pool_t* pool, mongoc_client_t* client, bool permit = false)
        : pool_(pool), client_(client), permit_(permit) {}
    explicit Client(mongoc_client_t* own) : pool_(nullptr), client_(own) {}
    Client(Client&& o) noexcept
        : pool_(o.pool_), client_(std::exchange(o.client_, nullptr)), permit_(std::exchange(o.permit_, false)) {}
    Client(const Client&) = delete;
    Client& operator=(Client&&) = delete;
    ~Client();
    mongoc_client_t* get() const { return client_; }
    // `own`, a client of its own, in this one's place with this one's permit; this one
    // goes back to the pool (or is destroyed) when it goes.
    Client TradeFor(mongoc_client_t* own) &&;

private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
    bool permit_ = false;
};

// Blocks until MongoDB at "db":"db-port" answers a ping, retrying for as long as it takes.
// The driver's own log lines reach standard error from warning level up.
void Connect();

// A pooled client, waiting for one no longer than `deadline` (then the deadline
// error); ErrDBConnectFailed before Connect has succeeded. While the database is
// known unreachable (the last contact failed and none has succeeded since), the
// error of that contact at once: a check once a second notices its return.
Result<Client> GetClient(Deadline deadline);
// The same, by the deadline of a storage call asked for now.
Result<Client> GetClient();

// A client of its own whose every wait (server selection, connecting, each socket read)
// ends by `deadline`, for a call whose time doesn't fit the pool's socket timeout. It
// holds one of the pool's permits, waited for until `deadline`, so that calls never
// hold more connections at once than the pool has. It is handed out connected, with at
// least as much time left as that took, or the call fails by its deadline;
// ErrDBConnectFailed before Connect has succeeded, the last error while unreachable.
Result<Client> GetClientFor(Deadline deadline);
// The same with the permit of `holder` (a pooled client that goes back unused), for a
// call that has waited for it.
Result<Client> GetClientFor(Deadline deadline, Client holder);

}  // namespace nv::common::db
