#include "common/db/mssql.hpp"

#include <sql.h>
#include <sqlext.h>

#include <fmt/format.h>

#include <array>

namespace nv::common::db {
namespace {

bool isBare(std::string_view v) {
    if (v.empty()) return false;
    for (char c : v) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '_' && c != '-' && c != '/') return false;
    }
    return true;
}

std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string_view what) {
    std::string out;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        std::array<SQLCHAR, 1024> msg{};
        SQLSMALLINT len = 0;
        const SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, msg.data(), msg.size(), &len);
        if (!SQL_SUCCEEDED(rc)) break;
        if (!out.empty()) out += "; ";
        out += fmt::format("{}: {}", reinterpret_cast<const char*>(state), reinterpret_cast<const char*>(msg.data()));
    }
    if (out.empty()) out = "unknown error";
    return fmt::format("odbc {}: {}", what, out);
}

// The one ODBC environment of the process.
class Env {
public:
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
        SQLSetEnvAttr(handle_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    ~Env() {
        if (handle_) SQLFreeHandle(SQL_HANDLE_ENV, handle_);
    }
    SQLHENV handle_ = SQL_NULL_HENV;
};

}  // namespace

namespace detail {

struct OdbcConn {
    std::string connectionString;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool connected = false;

    ~OdbcConn() {
        if (connected) SQLDisconnect(dbc);
        if (dbc) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }

    Status connect() {
        if (connected) return {};
        auto env = Env::Get();
        if (!env) return std::unexpected(env.error());
        if (!dbc && !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, *env, &dbc))) {
            dbc = SQL_NULL_HDBC;
            return Fail(diagnostics(SQL_HANDLE_ENV, *env, "connect"));
        }
        auto* text = reinterpret_cast<SQLCHAR*>(connectionString.data());
        const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, text, static_cast<SQLSMALLINT>(connectionString.size()),
                                              nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) return Fail(diagnostics(SQL_HANDLE_DBC, dbc, "connect"));
        connected = true;
        return {};
    }
};

struct OdbcStmt {
    std::shared_ptr<OdbcConn> conn;  // a statement must not outlive its connection
    SQLHSTMT stmt = SQL_NULL_HSTMT;

    ~OdbcStmt() {
        if (stmt) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    std::string error(std::string_view what) const { return diagnostics(SQL_HANDLE_STMT, stmt, what); }
};

}  // namespace detail

Result<std::string> OdbcConnectionString(const OdbcAttrs& attrs) {
    std::string out;
    for (const auto& [key, value] : attrs) {
        if (value.find('\0') != std::string_view::npos)
            return Fail(fmt::format("odbc: the value of {} holds a NUL character", key));
        out.append(key).push_back('=');
        if (isBare(value)) {
            out.append(value);
        } else {
            out.push_back('{');
            for (char c : value) {
                if (c == '}') out.push_back('}');
                out.push_back(c);
            }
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
                                 {"Encryption", "request"},
                                 {"ClientCharset", "UTF-8"}});
}

SqlConnection::SqlConnection(std::string connectionString) : conn_(std::make_shared<detail::OdbcConn>()) {
    conn_->connectionString = std::move(connectionString);
}

Result<SqlRows> SqlConnection::Query(std::string_view sql) {
    if (auto st = conn_->connect(); !st) return std::unexpected(st.error());
    auto stmt = std::make_shared<detail::OdbcStmt>();
    stmt->conn = conn_;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn_->dbc, &stmt->stmt))) {
        stmt->stmt = SQL_NULL_HSTMT;
        return Fail(diagnostics(SQL_HANDLE_DBC, conn_->dbc, "prepare"));
    }
    std::string text(sql);
    if (!SQL_SUCCEEDED(SQLPrepare(stmt->stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()))))
        return Fail(stmt->error("prepare"));
    const SQLRETURN rc = SQLExecute(stmt->stmt);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return Fail(stmt->error("query"));
    return SqlRows(std::move(stmt));
}

Result<bool> SqlRows::Next() {
    const SQLRETURN rc = SQLFetch(stmt_->stmt);
    if (rc == SQL_NO_DATA) return false;
    if (!SQL_SUCCEEDED(rc)) return Fail(stmt_->error("fetch"));
    return true;
}

Result<std::vector<std::string>> SqlRows::Texts(std::size_t count) {
    SQLSMALLINT columns = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_->stmt, &columns))) return Fail(stmt_->error("scan"));
    if (static_cast<std::size_t>(columns) != count)
        return Fail(fmt::format("sql: expected {} destination arguments in Scan, not {}", columns, count));
    std::vector<std::string> row(count);
    for (SQLUSMALLINT col = 1; col <= count; ++col) {
        std::string& out = row[col - 1];
        std::array<char, 512> buf;
        for (;;) {
            SQLLEN got = 0;
            const SQLRETURN rc = SQLGetData(stmt_->stmt, col, SQL_C_CHAR, buf.data(), buf.size(), &got);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc)) return Fail(stmt_->error("scan"));
            if (got == SQL_NULL_DATA) {
                std::array<SQLCHAR, 256> name{};
                SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
                SQLULEN size = 0;
                SQLDescribeCol(stmt_->stmt, col, name.data(), name.size(), &nameLen, &type, &size, &digits, &nullable);
                return Fail(fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL to string is "
                                        "unsupported",
                                        col - 1, reinterpret_cast<const char*>(name.data())));
            }
            // A part that did not fit fills the buffer but for its terminating NUL.
            const bool partial = rc == SQL_SUCCESS_WITH_INFO && (got == SQL_NO_TOTAL || got >= static_cast<SQLLEN>(buf.size()));
            out.append(buf.data(), partial ? buf.size() - 1 : static_cast<std::size_t>(got));
            if (!partial) break;
        }
    }
    return row;
}

Result<SqlConnection> OpenSql(const OdbcAttrs& attrs) {
    auto text = OdbcConnectionString(attrs);
    if (!text) return std::unexpected(text.error());
    return SqlConnection(std::move(*text));
}

Result<SqlConnection> GetMssqlConnection(std::string_view host, unsigned port, std::string_view user,
                                         std::string_view password, std::string_view database) {
    auto text = MssqlConnectionString(host, port, user, password, database);
    if (!text) return std::unexpected(text.error());
    return SqlConnection(std::move(*text));
}

}  // namespace nv::common::db
