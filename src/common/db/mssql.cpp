/*
 * Runs SQL text over ODBC and returns the result row by row as UTF-8 strings. Connection
 * attributes are first checked and quoted into a connection string, which the connection object
 * merely stores; the first Query connects, and later ones reuse that connection. Query prepares
 * and executes one statement and returns its rows, on which Next has to return true before Texts
 * reads the current row. Rows share ownership of the connection, so it stays open while they are
 * still being read.
 */
#include "common/db/mssql.hpp"

#include "common/db/utf16.hpp"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <fmt/format.h>

#include <array>

namespace nv::common::db {
namespace {

using detail::Utf16;
using detail::Utf8;

// Whether a value can stand in the connection string without braces. An empty one can't, so it is
// written as {}.
bool isBare(std::string_view v) {
    if (v.empty()) return false;
    for (char c : v) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '_' && c != '-' && c != '/') return false;
    }
    return true;
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Read whole by both readers without braces: nothing that ends the value or opens braces.
bool unbracedReadsBack(std::string_view v) {
    // "a}b" passes, while "a};b" fails because the semicolon would end the value early.
    return !v.empty() && v.find(';') == std::string_view::npos && v.front() != '{' && !isSpace(v.front()) &&
           !isSpace(v.back());
}

bool holdsBrace(std::string_view v) { return v.find('}') != std::string_view::npos; }

// SQLWCHAR is a 16-bit unsigned integer, laid out as char16_t.
SQLWCHAR* wide(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

std::string narrow(const SQLWCHAR* text, std::size_t len) {
    return Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), len));
}

// Joins the diagnostic records of `handle`, numbered from 1, until the driver has no more. They
// have to be read before another call on the same handle, which would replace them. After a failed
// allocation the records are on the parent handle, so callers pass that one.
std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string_view what) {
    std::string out;
    for (SQLSMALLINT i = 1;; ++i) {
        std::array<SQLWCHAR, 6> state{};
        SQLINTEGER native = 0;
        std::array<SQLWCHAR, 1024> msg{};
        SQLSMALLINT len = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state.data(), &native, msg.data(),
                                            static_cast<SQLSMALLINT>(msg.size()), &len);
        if (!SQL_SUCCEEDED(rc)) break;
        if (!out.empty()) out += "; ";
        // `len` is the length of the full message even when it was cut to fit, so it is limited to
        // the 1023 units the buffer holds before its terminator.
        const auto msgLen = std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size() - 1);
        out += fmt::format("{}: {}", narrow(state.data(), 5), narrow(msg.data(), msgLen));
    }
    if (out.empty()) out = "unknown error";
    return fmt::format("odbc {}: {}", what, out);
}

// The one ODBC environment of the process.
class Env {
public:
    // The static is built once, on first use, even with several threads calling. If that
    // allocation fails, the handle stays null and each later call returns the same error.
    static Result<SQLHENV> Get() {
        static Env env;
        if (!env.handle_) return Fail("odbc: cannot allocate the environment");
        return env.handle_;
    }

private:
    Env() {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle_))) {
            handle_ = SQL_NULL_HENV;
            return;
        }
        // The version has to be set before a connection handle can be allocated from this
        // environment.
        SQLSetEnvAttr(handle_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    ~Env() {
        if (handle_) SQLFreeHandle(SQL_HANDLE_ENV, handle_);
    }
    SQLHENV handle_ = SQL_NULL_HENV;
};

// ODBC takes integer attributes in the pointer argument itself, so the number is cast and nothing
// is pointed to.
SQLPOINTER attrValue(std::chrono::seconds s) { return reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(s.count())); }

}  // namespace

namespace detail {

// One connection handle with the settings to open it. It is held by shared pointer from the
// SqlConnection and from each statement, and closes when the last of them goes.
struct OdbcConn {
    std::string connectionString;
    SqlLimits limits;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool connected = false;

    ~OdbcConn() {
        // A connected handle can't be freed, so the disconnect comes first.
        if (connected) SQLDisconnect(dbc);
        if (dbc) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }

    // The limits are hints to the driver: one it does not know is no reason to fail.
    void applyLimits() {
        // The login timeout only counts if set before connecting. Zero leaves the driver's own
        // default in place.
        if (limits.loginTimeout.count() > 0) SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, attrValue(limits.loginTimeout), 0);
        if (limits.readOnly)
            SQLSetConnectAttr(dbc, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
    }

    // Does nothing once connected. After a failed attempt the handle is kept with its limits
    // applied, so the next call goes straight to connecting again.
    Status connect() {
        if (connected) return {};
        auto env = Env::Get();
        if (!env) return std::unexpected(env.error());
        if (!dbc) {
            if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, *env, &dbc))) {
                dbc = SQL_NULL_HDBC;
                return Fail(diagnostics(SQL_HANDLE_ENV, *env, "connect"));
            }
            applyLimits();
        }
        // A named local, because the driver is given a pointer into it; the length passed is in
        // UTF-16 units, not bytes.
        std::u16string text = Utf16(connectionString);
        const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, wide(text), static_cast<SQLSMALLINT>(text.size()), nullptr,
                                               0, nullptr, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) return Fail(diagnostics(SQL_HANDLE_DBC, dbc, "connect"));
        connected = true;
        return {};
    }
};

struct OdbcStmt {
    std::shared_ptr<OdbcConn> conn;  // a statement must not outlive its connection
    SQLHSTMT stmt = SQL_NULL_HSTMT;

    // The body runs before the members are destroyed, so the statement is freed before its hold on
    // the connection is released.
    ~OdbcStmt() {
        if (stmt) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    std::string error(std::string_view what) const { return diagnostics(SQL_HANDLE_STMT, stmt, what); }
    std::string columnName(SQLUSMALLINT col) const {
        std::array<SQLWCHAR, 256> name{};
        SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        if (!SQL_SUCCEEDED(SQLDescribeColW(stmt, col, name.data(), static_cast<SQLSMALLINT>(name.size()), &nameLen,
                                           &type, &size, &digits, &nullable)))
            return {};
        return narrow(name.data(), std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(nameLen, 0)),
                                                         name.size() - 1));
    }
};

}  // namespace detail

bool OdbcValueSupported(std::string_view value) {
    return value.find('\0') == std::string_view::npos && (!holdsBrace(value) || unbracedReadsBack(value));
}

// Builds "key=value;" for each attribute in the order given. "my db" is written as {my db},
// "abc-1" as it stands, and "p}x" also without braces, since a closing brace inside a braced value
// would end it.
Result<std::string> OdbcConnectionString(const OdbcAttrs& attrs) {
    std::string out;
    for (const auto& [key, value] : attrs) {
        // Checked before quoting, so a value with "}" that gets past here is known to read back
        // whole without braces. The error names just the key, which keeps a password out of the
        // text.
        if (!OdbcValueSupported(value))
            return Fail(fmt::format(
                "odbc: the value of {} holds a NUL character, or a \"}}\" beside a \";\", a leading \"{{\" or an outer space",
                key));
        out.append(key).push_back('=');
        if (isBare(value) || holdsBrace(value)) {
            out.append(value);
        } else {
            out.push_back('{');
            out.append(value);
            out.push_back('}');
        }
        out.push_back(';');
    }
    return out;
}

Result<std::string> MssqlConnectionString(std::string_view host, unsigned port, std::string_view user,
                                          std::string_view password, std::string_view database) {
    if (port < 1 || port > 65535) return Fail(fmt::format("mssql: invalid port {}", port));
    const std::string portText = std::to_string(port);
    return OdbcConnectionString({{"Driver", "FreeTDS"},
                                 {"Server", host},
                                 {"Port", portText},
                                 {"Database", database},
                                 {"UID", user},
                                 {"PWD", password},
                                 {"TDS_Version", "7.4"},
                                 {"Encryption", "request"},
                                 {"ClientCharset", "UTF-8"}});
}

// Only stores the settings; a wrong host or password shows up at the first Query.
SqlConnection::SqlConnection(std::string connectionString, SqlLimits limits)
    : conn_(std::make_shared<detail::OdbcConn>()) {
    conn_->connectionString = std::move(connectionString);
    conn_->limits = limits;
}

Result<SqlRows> SqlConnection::Query(std::string_view sql) {
    if (auto st = conn_->connect(); !st) return std::unexpected(st.error());
    auto stmt = std::make_shared<detail::OdbcStmt>();
    // Set before the handle is allocated, so the rows returned below keep the connection alive
    // even if the SqlConnection is destroyed first.
    stmt->conn = conn_;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn_->dbc, &stmt->stmt))) {
        // Reset to null so that the destructor doesn't free a handle that was never allocated.
        stmt->stmt = SQL_NULL_HSTMT;
        return Fail(diagnostics(SQL_HANDLE_DBC, conn_->dbc, "prepare"));
    }
    if (conn_->limits.queryTimeout.count() > 0)
        SQLSetStmtAttr(stmt->stmt, SQL_ATTR_QUERY_TIMEOUT, attrValue(conn_->limits.queryTimeout), 0);
    std::u16string text = Utf16(sql);
    if (!SQL_SUCCEEDED(SQLPrepareW(stmt->stmt, wide(text), static_cast<SQLINTEGER>(text.size()))))
        return Fail(stmt->error("prepare"));
    const SQLRETURN rc = SQLExecute(stmt->stmt);
    // SQL_NO_DATA is the answer to an update or delete that touched no rows, which counts as
    // success.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return Fail(stmt->error("query"));
    return SqlRows(std::move(stmt));
}

// Moves to the next row; false means the rows have ended, and an error is reported separately from
// that.
Result<bool> SqlRows::Next() {
    const SQLRETURN rc = SQLFetch(stmt_->stmt);
    if (rc == SQL_NO_DATA) return false;
    if (!SQL_SUCCEEDED(rc)) return Fail(stmt_->error("fetch"));
    return true;
}

// Reads the current row's columns from left to right. `count` must equal the number of columns in
// the result, which is checked before anything is read.
Result<std::vector<std::string>> SqlRows::Texts(std::size_t count) {
    SQLSMALLINT columns = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_->stmt, &columns))) return Fail(stmt_->error("scan"));
    if (static_cast<std::size_t>(columns) != count)
        return Fail(fmt::format("sql: expected {} destination arguments in Scan, not {}", columns, count));
    std::vector<std::string> row(count);
    for (SQLUSMALLINT col = 1; col <= count; ++col) {
        std::string& out = row[col - 1];
        std::array<char, 512> buf;
        // Long values arrive in parts of up to 511 bytes plus a NUL. For 1200 bytes, `got` is
        // 1200, then 689, then 178: the first two are partial and add 511 each, and the last adds
        // 178 and ends the loop.
        for (;;) {
            SQLLEN got = 0;
            // SQL_C_CHAR stays UTF-8: the connection asks the driver for that character set.
            const SQLRETURN rc = SQLGetData(stmt_->stmt, col, SQL_C_CHAR, buf.data(), buf.size(), &got);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc)) return Fail(stmt_->error("scan"));
            // Checked before `got` is used as a length, because SQL_NULL_DATA is a negative
            // marker. A NULL fails the whole row instead of becoming an empty string.
            if (got == SQL_NULL_DATA)
                return Fail(fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL to string is "
                                        "unsupported",
                                        col - 1, stmt_->columnName(col)));
            // A part that did not fit fills the buffer but for its terminating NUL.
            const bool partial = rc == SQL_SUCCESS_WITH_INFO && (got == SQL_NO_TOTAL || got >= static_cast<SQLLEN>(buf.size()));
            out.append(buf.data(), partial ? buf.size() - 1 : static_cast<std::size_t>(got));
            if (!partial) break;
        }
    }
    return row;
}

// Fails only on an attribute value that can't be written; no connection is attempted here.
Result<SqlConnection> OpenSql(const OdbcAttrs& attrs) {
    auto text = OdbcConnectionString(attrs);
    if (!text) return std::unexpected(text.error());
    return SqlConnection(std::move(*text));
}

// Also rejects a port outside 1 to 65535, and applies kMssqlLimits to the connection and its
// queries.
Result<SqlConnection> GetMssqlConnection(std::string_view host, unsigned port, std::string_view user,
                                         std::string_view password, std::string_view database) {
    auto text = MssqlConnectionString(host, port, user, password, database);
    if (!text) return std::unexpected(text.error());
    return SqlConnection(std::move(*text), kMssqlLimits);
}

}  // namespace nv::common::db
