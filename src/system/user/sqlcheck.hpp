#pragma once
// The stored query of the user sync may only read: the settings are saved through a
// route, and the sync runs the query with the site's own database login.
#include "common/utils/error.hpp"

#include <string_view>

namespace nv::system::user {

inline constexpr const char* kErrSyncSql = "同步SQL只能是一条SELECT或WITH查询";

// One T-SQL query that starts with SELECT or WITH: outside literals ('…', N'…'), quoted
// names ("…", […]) and comments, no ";" but a last one and no word of a statement that
// writes, runs code, declares, sets, waits, opens or administers (T-SQL needs no ";"
// between statements, so each word counts wherever it stands).
Status checkSyncSql(std::string_view sql);

}  // namespace nv::system::user
