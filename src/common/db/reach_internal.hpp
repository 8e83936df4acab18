#pragma once
// The addresses of the package's clients, whether the database is reachable, and the
// pool's connection permits; for this package's .cpp files only.
#include "common/db/deadline.hpp"
#include "common/utils/error.hpp"

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nv::common::db::detail {

// What a client's address sets beside host and port.
struct UriOptions {
    std::chrono::milliseconds select, connect, socket;  // server selection, connecting, each socket read
    int poolSize = 0;                                    // 0: no pool
    bool retryReads = true, retryWrites = true;
};
// The MongoDB address of every client this package makes.
std::string MongoUri(const std::string& host, int port, const UriOptions& options);

// The database answered (an answer that is an error counts too).
void NoteContact();
// A call with `deadline` failed; the error it returns. The server's own answer that the
// call's time ran out, and a wait of the driver's that ran out with the call's time (a
// socket read, a connection's set-up), are the deadline error of that call alone. A
// failure to reach the database before then (no server to select, a connection refused
// or reset) marks it unreachable until a check reaches it again; any other error is an
// answer.
std::unexpected<Error> CallFailed(const bson_error_t& err, Deadline deadline);
// The error of the last failed contact while the database is known unreachable.
std::optional<Error> Unreachable();
// Where the checks look while the database is unreachable: the pool's server.
void SetCheckAddress(std::string host, int port);

// Whole milliseconds until `deadline`, rounded up.
inline std::int64_t MsUntil(Deadline deadline) {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
}

// One of the pool's maxConnectPoll permits, waited for until `deadline`; a pooled
// client is popped only with one, so popping never waits.
bool TakePermit(Deadline deadline);
void GivePermit();

}  // namespace nv::common::db::detail
