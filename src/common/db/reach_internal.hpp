#pragma once
// Whether the database is reachable, and the pool's connection permits; for this
// package's .cpp files only.
#include "common/db/deadline.hpp"
#include "common/utils/error.hpp"

#include <mongoc/mongoc.h>

#include <optional>
#include <string>

namespace nv::common::db::detail {

// The database answered (an answer that is an error counts too).
void NoteContact();
// A call failed: a failure to reach the database (a socket error or timeout, no
// server to select) marks it unreachable until a check reaches it again; any other
// error is an answer.
void NoteFailure(const bson_error_t& err);
// The error of the last failed contact while the database is known unreachable.
std::optional<Error> Unreachable();
// Where the checks look while the database is unreachable: the pool's server.
void SetCheckAddress(std::string host, int port);

// One of the pool's maxConnectPoll permits, waited for until `deadline`; a pooled
// client is popped only with one, so popping never waits.
bool TakePermit(Deadline deadline);
void GivePermit();

}  // namespace nv::common::db::detail
