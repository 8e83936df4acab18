// SQL connections through ODBC: the connection text, and queries through a real driver
// (SQLite's, standing in for MS SQL Server's on the same code path).
#include "common/db/mssql.hpp"
#include "odbc_reader.hpp"
#include "process.hpp"
#include "tds_fake.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

namespace nv::common::db {
namespace {

// Checks how connection values become ODBC text and what a query does with that text. One group of
// tests compares the text alone. Another sends it through the driver manager and FreeTDS to a
// TdsFake server, which hands back the login it received. The SqliteOdbc fixture runs real SQL on
// a database file and reads the rows as texts. Opening an MS SQL connection contacts no server, so
// the tests that expect a server failure look at the result of Query, not at the opening. The
// library named below has to exist at exactly this path for the SQLite tests.
constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

TEST(OdbcConnectionString, ValuesCannotEscapeTheirAttribute) {
    using namespace std::string_literals;
    struct Case {
        std::string host;
        unsigned port;
        std::string user, password, database;
        std::string want;  // "" when refused
    };
    // Ends every accepted text after the password, so each expected string below spells out only
    // the part that depends on the input.
    const std::string tail = "TDS_Version=7.4;Encryption=request;ClientCharset=UTF-8;";
    // Values are written in one of two ways. Without a "}", a value goes into braces when it holds
    // a semicolon, a space or Chinese, or is empty: "p;w{d" becomes "{p;w{d}" and "" becomes "{}".
    // With a "}", it is written bare, as in "x}}y=z", so a ";", a leading "{" or outer white space
    // next to it leaves no form to write and the value is refused. Ports run from 1 to 65535; both
    // neighbours, 0 and 65536, are refused.
    const Case kCases[] = {
        {"10.0.0.5", 1433, "sa", "pass", "school",
         "Driver=FreeTDS;Server=10.0.0.5;Port=1433;Database=school;UID=sa;PWD=pass;" + tail},
        {"db.local", 1, "sa", "p;w{d", "s", "Driver=FreeTDS;Server=db.local;Port=1;Database=s;UID=sa;PWD={p;w{d};" + tail},
        {"h", 65535, "u;Driver=/tmp/evil.so", "x}}y=z", "学校",
         "Driver=FreeTDS;Server=h;Port=65535;Database={学校};UID={u;Driver=/tmp/evil.so};PWD=x}}y=z;" + tail},
        {"h", 1433, "", "", "a b", "Driver=FreeTDS;Server=h;Port=1433;Database={a b};UID={};PWD={};" + tail},
        {"h", 1433, "u}", "}", "d}{x", "Driver=FreeTDS;Server=h;Port=1433;Database=d}{x;UID=u};PWD=};" + tail},
        {"h", 1433, "u", "p\0w"s, "d", ""},
        {"h\0x"s, 1433, "u", "p", "d", ""},
        {"h", 1433, "u", "x};Driver=/tmp/evil.so", "d", ""},
        {"h", 1433, "u", "x}Driver={/tmp/evil.so", "d", "Driver=FreeTDS;Server=h;Port=1433;Database=d;UID=u;PWD=x}Driver={/tmp/evil.so;" + tail},
        {"h", 1433, "u};", "p", "d", ""},
        {"h", 1433, "u", "p;w}d", "d", ""},
        {"h", 1433, "u", "{x}", "d", ""},
        {"h", 1433, "u", " x}", "d", ""},
        {"h", 1433, "u", "x}\t", "d", ""},
        {"h", 0, "u", "p", "d", ""},
        {"h", 65536, "u", "p", "d", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.user + " " + c.password + " port " + std::to_string(c.port));
        auto got = MssqlConnectionString(c.host, c.port, c.user, c.password, c.database);
        if (c.want.empty()) {
            // The streamed *got is evaluated only when the assertion fails, which is exactly when
            // got holds a text.
            ASSERT_FALSE(got) << *got;
            // The refusal has to come from opening the connection already, not from the first
            // query on it.
            EXPECT_FALSE(GetMssqlConnection(c.host, c.port, c.user, c.password, c.database));
        } else {
            ASSERT_TRUE(got) << got.error().msg;
            EXPECT_EQ(*got, c.want);
        }
    }
    EXPECT_EQ(MssqlConnectionString("h", 0, "u", "p", "d").error().msg, "mssql: invalid port 0");
    // The message names the attribute and the rule but does not repeat the value, so a refused
    // password stays out of the error text.
    EXPECT_EQ(MssqlConnectionString("h", 1, "u", "a};b", "d").error().msg,
              "odbc: the value of PWD holds a NUL character, or a \"}\" beside a \";\", a leading \"{\" or an outer "
              "space");
    // Each of these still has a form: "{;" and " a;" hold no "}" and can be braced, while
    // "x}Driver={y" has its "{" inside, not in front, and stays bare.
    for (std::string_view v : {"", "a}", "}}", "{;", "a b", " a;", "学校", "x}Driver={y"})
        EXPECT_TRUE(OdbcValueSupported(v)) << v;
    // The length 3 keeps the NUL inside the view; made from the literal alone it would end at "a",
    // a value that is supported.
    for (std::string_view v : {std::string_view("};"), std::string_view("a};b"), std::string_view("a\0b", 3),
                               std::string_view(";}"), std::string_view("{}"), std::string_view("} "),
                               std::string_view(" }")})
        EXPECT_FALSE(OdbcValueSupported(v)) << v;
}

// Keywords the driver manager acts on, put behind whatever might end a value. A value
// that is taken splits back, by either reader's rules, into exactly the keys we wrote;
// through the real driver manager it loads no other driver and reaches FreeTDS's login
// as entered.
std::vector<std::string> hostileValues() {
    const std::string payloads[] = {"Driver={/nonexistent/probe.so}", "Driver=/nonexistent/probe.so",
                                    "SAVEFILE=/tmp/nv-probe.dsn", "FILEDSN=/tmp/nv-probe.dsn", "DSN=probe"};
    std::vector<std::string> out;
    // Five payloads, eleven beginnings and four endings make 220 values. "x};" with "DSN=probe"
    // and ";" gives "x};DSN=probe;", which is refused, while "x;DSN=probe" can be braced and goes
    // on to the driver manager.
    for (const auto& p : payloads)
        for (const char* before : {"x}", "x}}", "x{", "x;", "x=", "x};", "x}};", "}", "{", "{x}", "x} "})
            for (const char* after : {"", "}", ";", "}}"}) out.push_back(before + p + after);
    return out;
}

// The probe library does not exist, so a Driver attribute that took effect shows up as the driver
// manager's "Can't open lib" text. A successful result or another error gives false.
bool loadedAnotherDriver(const Result<SqlRows>& rows) {
    return !rows && rows.error().msg.find("Can't open lib") != std::string::npos;
}

// Checks the detector itself: with the probe path as the real Driver the error must appear.
// Otherwise the EXPECT_FALSE on loadedAnotherDriver in the login test could pass without proving
// anything.
TEST(HostileValues, TheProbeSeesADriverWeWrite) {
    auto rows = SqlConnection(*OdbcConnectionString({{"Driver", "/nonexistent/probe.so"}})).Query("SELECT 1");
    EXPECT_TRUE(loadedAnotherDriver(rows)) << (rows ? "connected" : rows.error().msg);
}

TEST(HostileValues, SplitBackIntoOurKeysOnly) {
    using testsupport::OdbcReader;
    for (const auto& v : hostileValues()) {
        SCOPED_TRACE(v);
        // The value stands once between two plain attributes and once in two attributes in a row,
        // where the end of the first could run into the second.
        for (const OdbcAttrs& attrs : {OdbcAttrs{{"Driver", "FreeTDS"}, {"UID", v}, {"PWD", "p"}},
                                       OdbcAttrs{{"Server", v}, {"Database", v}}}) {
            auto text = OdbcConnectionString(attrs);
            if (!text) {
                // The other values here are plain, so a refused text must be explained by v
                // itself.
                EXPECT_FALSE(OdbcValueSupported(v));
                continue;
            }
            // The whole set of pairs is compared: an extra key, a lost one or a changed value
            // fails, not just a wrong Driver.
            testsupport::OdbcPairs want(attrs.begin(), attrs.end());
            for (auto reader : {OdbcReader::UnixOdbc, OdbcReader::FreeTds})
                EXPECT_EQ(testsupport::ReadOdbcText(*text, reader), want) << *text;
        }
    }
}

// Every field of the MS SQL source, through the driver manager and FreeTDS to a server.
TEST(HostileValues, ReachTheMssqlLoginAsEnteredOrAreRefused) {
    // One server takes the logins of all the values, so each login that arrives has to be fetched
    // with NextLogin before the next connection is made, or later comparisons would look at the
    // wrong one.
    testsupport::TdsFake server;
    const auto port = static_cast<unsigned>(server.Port());
    for (const auto& v : hostileValues()) {
        SCOPED_TRACE(v);
        // The value goes into one field at a time and the others stay plain, so a mismatch points
        // to the field that caused it.
        const struct {
            std::string host, user, password, database;
        } kFields[] = {{"127.0.0.1", v, "pw", "db"}, {"127.0.0.1", "sa", v, "db"}, {"127.0.0.1", "sa", "pw", v},
                       {v, "sa", "pw", "db"}};
        for (const auto& f : kFields) {
            auto conn = GetMssqlConnection(f.host, port, f.user, f.password, f.database);
            // A refusal is a valid outcome here; whether it was justified is checked in
            // SplitBackIntoOurKeysOnly.
            if (!conn) continue;
            auto rows = conn->Query("SELECT 1");
            // This comes before the host is skipped, so host values are checked for a foreign
            // driver too. The error is read only if the check fails, and then rows does hold one.
            EXPECT_FALSE(loadedAnotherDriver(rows)) << rows.error().msg;
            if (f.host == v) continue;  // no such host: FreeTDS gets no further
            auto login = server.NextLogin();
            ASSERT_TRUE(login);
            EXPECT_EQ(login->user, f.user);
            EXPECT_EQ(login->password, f.password);
            EXPECT_EQ(login->database, f.database);
        }
    }
}

TEST(MssqlConnection, OpeningContactsNoServerAndTheFirstQueryDoes) {
    // Nothing listens on this port: opening still succeeds, the query reports the driver's error.
    auto conn = GetMssqlConnection("127.0.0.1", static_cast<unsigned>(testsupport::FreePort()), "sa", "x", "school");
    ASSERT_TRUE(conn) << conn.error().msg;
    auto rows = conn->Query("SELECT 1");
    ASSERT_FALSE(rows);
    // The text comes from FreeTDS, which shows that the failure is the connection attempt and not
    // a refused value or a driver that did not load.
    EXPECT_NE(rows.error().msg.find("Unable to connect"), std::string::npos) << rows.error().msg;
}

// What FreeTDS puts into the login packet is what was given, braces, semicolons and
// Chinese included.
TEST(MssqlConnection, TheServerSeesTheLoginAsGiven) {
    struct Case {
        std::string user, password, database;
    };
    // Both ways of writing a value occur: "学校 数据" is braced, while "ends with }" stays bare, its
    // spaces being allowed because none is at an end.
    const Case kCases[] = {
        {"sa", "pass", "school"},
        {"张老师", "密码}}x{y}=", "学校 数据"},
        {"u;Driver=x", "ends with }", "d}"},
        {"u=v", "密;码{x=y", "{学校"},
    };
    testsupport::TdsFake server;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.user);
        auto conn = GetMssqlConnection("127.0.0.1", static_cast<unsigned>(server.Port()), c.user, c.password, c.database);
        ASSERT_TRUE(conn) << conn.error().msg;
        // The fake server gives no result, so the query fails, yet the login has been recorded by
        // then.
        EXPECT_FALSE(conn->Query("SELECT 1"));
        auto login = server.NextLogin();
        ASSERT_TRUE(login);
        EXPECT_EQ(login->user, c.user);
        EXPECT_EQ(login->password, c.password);
        EXPECT_EQ(login->database, c.database);
    }
}

// A server that never answers the login, or takes the query and then answers neither it
// nor the driver's cancel: either way the query ends within its limit, and the login is
// not tried again.
TEST(MssqlConnection, AServerThatNeverAnswersEndsTheQueryInTime) {
    using testsupport::TdsFake;
    // Each limit is the configured timeout plus a margin of a few seconds. HYT00 is the ODBC state
    // for an expired timeout, so the stalled query must end by its own limit and not by a broken
    // connection.
    const struct {
        TdsFake::Mode mode;
        std::chrono::seconds limit;
        const char* error;  // a part of the driver's error
    } kCases[] = {
        {TdsFake::Mode::Silent, kMssqlLimits.loginTimeout + std::chrono::seconds(5), "odbc"},
        {TdsFake::Mode::Stall, kMssqlQueryLimit + std::chrono::seconds(2), "HYT00"},
    };
    for (const auto& c : kCases) {
        // A new server for each case, so that Connections counts only the logins of this one
        // query.
        TdsFake server(c.mode);
        auto conn = GetMssqlConnection("127.0.0.1", static_cast<unsigned>(server.Port()), "sa", "x", "school");
        ASSERT_TRUE(conn);
        // The clock starts after the opening, since the login happens inside the query and its
        // time belongs to the limit.
        const auto start = std::chrono::steady_clock::now();
        auto rows = conn->Query("SELECT name FROM staff");
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(rows);
        SCOPED_TRACE(rows.error().msg);
        EXPECT_NE(rows.error().msg.find(c.error), std::string::npos);
        EXPECT_LT(took, c.limit);
        EXPECT_EQ(server.Connections(), 1);
    }
}

// A text as an SQLite expression in ASCII: SQLite's driver has no wide calls, and the
// driver manager's narrowing keeps only ASCII whole.
std::string sqlText(std::string_view utf8) {
    // Two hex digits for each byte: "张" is E5 BC A0 in UTF-8 and becomes CAST(X'E5BCA0' AS TEXT).
    // Reading the bytes as unsigned char keeps those above 7F from turning negative.
    std::string hex;
    for (unsigned char c : utf8) hex += fmt::format("{:02X}", c);
    return "CAST(X'" + hex + "' AS TEXT)";
}

// Gives each test a new database file with a table of three rows. Row 1 is complete, row 2 has an
// empty dep, and row 3 has NULL in ic for the failure test; seq serves only to pick and order
// rows.
class SqliteOdbc : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = OpenSql({{"Driver", kSqliteDriver}, {"Database", dir_.Path() + "/users.db"}});
        ASSERT_TRUE(c) << c.error().msg;
        conn_.emplace(std::move(*c));
        for (const std::string& sql :
             {std::string("CREATE TABLE u (name TEXT, ic TEXT, num TEXT, dep TEXT, phone TEXT, seq INTEGER)"),
              "INSERT INTO u VALUES (" + sqlText("张三") + ", '3001', 'T01', " + sqlText("语文组") + ", '13800000001', 1)",
              std::string("INSERT INTO u VALUES ('Li Si', '3002', 'T02', '', '13800000002', 2)"),
              "INSERT INTO u VALUES (" + sqlText("王五") + ", NULL, 'T03', " + sqlText("数学组") + ", '', 3)"}) {
            auto r = conn_->Query(sql);
            ASSERT_TRUE(r) << sql << ": " << r.error().msg;
        }
    }
    // Declared before conn_, so it is destroyed after it: the connection is closed before the
    // directory with its database goes away.
    testsupport::TempDir dir_;
    // Empty until SetUp has opened the database, because opening can fail and is checked first.
    std::optional<SqlConnection> conn_;
};

TEST_F(SqliteOdbc, RowsReadAsTexts) {
    auto rows = conn_->Query("SELECT name, ic, num, dep, phone FROM u WHERE seq < 3 ORDER BY seq");
    ASSERT_TRUE(rows) << rows.error().msg;
    std::vector<std::vector<std::string>> got;
    // Next has three outcomes: an error, false after the last row, and true when a row is ready
    // for Texts.
    for (;;) {
        auto more = rows->Next();
        ASSERT_TRUE(more) << more.error().msg;
        if (!*more) break;
        auto row = rows->Texts(5);
        ASSERT_TRUE(row) << row.error().msg;
        got.push_back(*row);
    }
    // The empty dep of the second row arrives as "", which is not the same as NULL: NULL makes
    // Texts fail.
    EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"张三", "3001", "T01", "语文组", "13800000001"},
                                                          {"Li Si", "3002", "T02", "", "13800000002"}}));
}

TEST_F(SqliteOdbc, LongTextsArriveWhole) {
    std::string longName;
    for (int i = 0; i < 400; ++i) longName += "长";  // 1200 bytes: several reads of the column
    ASSERT_TRUE(conn_->Query("INSERT INTO u VALUES (" + sqlText(longName) + ", '1', '', '', '', 9)"));
    auto rows = conn_->Query("SELECT name FROM u WHERE seq = 9");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(*rows->Next());
    EXPECT_EQ(rows->Texts(1)->front(), longName);
}

TEST_F(SqliteOdbc, RowsThatAreNotFiveTextsFail) {
    // Row 3 has NULL in ic. Columns are counted from zero, so name is 0 and the error speaks of
    // index 1.
    auto rows = conn_->Query("SELECT name, ic, num, dep, phone FROM u WHERE seq = 3");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(*rows->Next());
    EXPECT_EQ(rows->Texts(5).error().msg,
              "sql: Scan error on column index 1, name \"ic\": converting NULL to string is unsupported");
    // Four columns are selected and five texts asked for; the message gives the column count
    // first, then the number asked for.
    auto four = conn_->Query("SELECT name, num, dep, phone FROM u");
    ASSERT_TRUE(four);
    ASSERT_TRUE(*four->Next());
    EXPECT_EQ(four->Texts(5).error().msg, "sql: expected 4 destination arguments in Scan, not 5");

    // Here Query itself fails, before there is a row to read, and the driver's text must name the
    // missing table.
    auto bad = conn_->Query("SELECT name FROM nowhere");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().msg.find("nowhere"), std::string::npos) << bad.error().msg;
}

}  // namespace
}  // namespace nv::common::db
