#pragma once
// SQL connections through ODBC: the MS SQL source of the user sync (FreeTDS driver).
// Opening only checks and keeps the connection text; the server is first contacted by
// the first query. Nothing here has a deadline of its own.
#include "common/utils/error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv::common::db {

using OdbcAttrs = std::vector<std::pair<std::string_view, std::string_view>>;

// "Key=value;..." with every value that holds more than letters, digits and "._-/"
// in braces, a "}" inside doubled, so no value can end its attribute or add another.
// A value holding NUL is refused.
Result<std::string> OdbcConnectionString(const OdbcAttrs& attrs);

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
    explicit SqlConnection(std::string connectionString);
    // Prepares `sql` and runs it without parameters.
    Result<SqlRows> Query(std::string_view sql);

private:
    std::shared_ptr<detail::OdbcConn> conn_;
};

// A connection through the driver named by `Driver` in the attributes.
Result<SqlConnection> OpenSql(const OdbcAttrs& attrs);

// The connection text of the MS SQL Server source: FreeTDS, encryption requested (used
// whenever the server offers it), texts in UTF-8. The port must lie in 1..65535.
Result<std::string> MssqlConnectionString(std::string_view host, unsigned port, std::string_view user,
                                          std::string_view password, std::string_view database);
Result<SqlConnection> GetMssqlConnection(std::string_view host, unsigned port, std::string_view user,
                                         std::string_view password, std::string_view database);

}  // namespace nv::common::db
