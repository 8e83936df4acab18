#pragma once
// SQL connections through ODBC: the MS SQL source of the user sync (FreeTDS driver).
// Opening only checks and keeps the connection text; the server is first contacted by
// the first query. Texts go through ODBC's wide calls, so UTF-8 arrives as written.
#include "common/utils/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv::common::db {

using OdbcAttrs = std::vector<std::pair<std::string_view, std::string_view>>;

// The driver manager (unixODBC) and FreeTDS each read the connection text. A braced value
// ends, for unixODBC, at the first "}" that is not doubled, and for FreeTDS at the first
// "};", "}}" kept as it stands; an unbraced one ends at the next ";" for both. So a value
// is written in braces only when it holds no "}", and unbraced when it holds a "}" but no
// ";", starts with no "{" and has no space at either end. Any other value (one with a NUL,
// or with a "}" beside a ";", a leading "{" or an outer space) is not supported: no way
// of writing it reads back the same in both.
bool OdbcValueSupported(std::string_view value);

// "Key=value;..." with every value that holds more than letters, digits and "._-/"
// written as above, so that both readers see exactly these keys with these values. A
// value that is not supported is refused.
Result<std::string> OdbcConnectionString(const OdbcAttrs& attrs);

// Set on a connection before it connects, and on each of its statements.
struct SqlLimits {
    std::chrono::seconds loginTimeout{0};  // 0: the driver's own
    std::chrono::seconds queryTimeout{0};  // 0: none
    bool readOnly = false;                 // a hint; a driver may ignore it
};

namespace detail {
struct OdbcConn;
struct OdbcStmt;
}  // namespace detail

// The rows of one query, read in order; each column as text.
class SqlRows {
public:
    explicit SqlRows(std::shared_ptr<detail::OdbcStmt> stmt) : stmt_(std::move(stmt)) {}
    // Moves to the next row; false after the last.
    Result<bool> Next();
    // The current row's columns as texts, once per row; an error when the row has not
    // exactly `count` columns or holds a NULL.
    Result<std::vector<std::string>> Texts(std::size_t count);

private:
    std::shared_ptr<detail::OdbcStmt> stmt_;
};

// One connection, made on the first query and closed when the last copy (or the last
// SqlRows of it) goes. For one thread at a time.
class SqlConnection {
public:
    explicit SqlConnection(std::string connectionString, SqlLimits limits = {});
    // Prepares `sql` and runs it without parameters.
    Result<SqlRows> Query(std::string_view sql);

private:
    std::shared_ptr<detail::OdbcConn> conn_;
};

// A connection through the driver named by `Driver` in the attributes. A driver without
// wide calls (SQLite's) gets texts narrowed by the driver manager: only ASCII arrives whole.
Result<SqlConnection> OpenSql(const OdbcAttrs& attrs);

// What one query of the MS SQL Server source may take in all. FreeTDS waits out its
// query timeout once for the server's answer and, having sent the cancel, once more
// for the server to take it; so the timeout it is given is half of this.
inline constexpr std::chrono::seconds kMssqlQueryLimit{15};
// The MS SQL Server source: read-only, 10 s to log in, a query within kMssqlQueryLimit.
inline constexpr SqlLimits kMssqlLimits{std::chrono::seconds(10), kMssqlQueryLimit / 2, true};

// The connection text of the MS SQL Server source: FreeTDS speaking TDS 7.4 (its automatic
// choice retries a login that timed out with an older version that waits for ever),
// encryption requested (used whenever the server offers it), texts in UTF-8. The port
// must lie in 1..65535.
Result<std::string> MssqlConnectionString(std::string_view host, unsigned port, std::string_view user,
                                          std::string_view password, std::string_view database);
Result<SqlConnection> GetMssqlConnection(std::string_view host, unsigned port, std::string_view user,
                                         std::string_view password, std::string_view database);

}  // namespace nv::common::db
