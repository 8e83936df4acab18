// The stored sync query may only read.
#include "system/user/sqlcheck.hpp"

#include <gtest/gtest.h>

namespace nv::system::user {
namespace {

TEST(CheckSyncSql, OneReadQueryPasses) {
    // Forbidden words are harmless inside literals, quoted names and comments, or as part of a
    // longer name such as settings or offset. A doubled quote or bracket does not end its text, so
    // DROP in [a]]; DROP] is still part of a name. One closing semicolon may follow, with only
    // blanks and comments after it.
    const char* kGood[] = {
        "SELECT name, ic, num, dep, phone FROM users",
        "  select Name,IC,Num,Dep,Phone from dbo.Staff where Dep <> '' order by Num;  ",
        "WITH t AS (SELECT a FROM x) SELECT a, a, a, a, a FROM t;",
        "SELECT 'DROP TABLE x; --', N'删除;''', [insert], \"update\", [a]]; DROP] FROM t",
        "/* DROP /* nested */ still */ SELECT 1 -- ; DELETE\n",
        "SELECT 姓名, 卡号 FROM 学生",
        "SELECT settings, offset, reset, intox, @set, #use FROM t",
        "SELECT 1;\n-- done\n/* and */",
        "\u3000SELECT\u00a0name\u2003FROM t",
    };
    for (const char* sql : kGood) EXPECT_TRUE(checkSyncSql(sql)) << sql;
}

TEST(CheckSyncSql, AnythingElseIsRefused) {
    // Most rows put a forbidden word after a valid SELECT, since checking the first word alone
    // would let them through. A line comment ends at \r and U+2028 as well as at \n, so the DROP
    // behind it counts as code. Wide blanks such as U+3000 separate words, and text left open at
    // the end is refused.
    const char* kBad[] = {
        "",
        "  \n -- only a comment\n",
        "DELETE FROM users",
        "EXEC xp_cmdshell 'dir'",
        ";WITH t AS (SELECT 1) SELECT 1",
        "(SELECT 1)",
        "SELECT 1; DROP TABLE users",
        "SELECT 1;;",
        "SELECT 1; SELECT 2",
        "SELECT 1 DROP TABLE users",
        "SELECT * INTO copy FROM users",
        "select 1 update users set ic = 0",
        "SELECT 1 insert users values (1)",
        "SELECT 1 MERGE t USING s ON 1=1",
        "SELECT 1 exec('x')",
        "SELECT 1 EXECUTE sp_who",
        "SELECT 1 CREATE TABLE t (a int)",
        "SELECT 1 alter login sa enable",
        "SELECT 1 TRUNCATE TABLE users",
        "SELECT 1 GRANT ALL TO public",
        "SELECT 1 REVOKE x FROM y",
        "SELECT 1 DENY x TO y",
        "SELECT 1 DECLARE @x int",
        "SELECT 1 SET NOCOUNT ON",
        "SELECT 1 USE master",
        "SELECT 1 WAITFOR DELAY '01:00:00'",
        "SELECT 1 BULK INSERT t FROM 'f'",
        "SELECT * FROM OPENROWSET('SQLNCLI', 'x', 'y')",
        "SELECT * FROM OpenQuery(srv, 'x')",
        "SELECT 1 OPEN c",
        "SELECT 1 DBCC CHECKDB",
        "SELECT 1 BACKUP DATABASE d TO DISK = 'f'",
        "SELECT 1 RESTORE DATABASE d",
        "SELECT 1 SHUTDOWN",
        "SELECT 1 KILL 52",
        "SELECT 1 WRITETEXT t.c @p 'x'",
        "SELECT 1 UPDATETEXT t.c @p 0 0 'x'",
        "SELECT 'open literal",
        "SELECT [open name",
        "SELECT \"open name",
        "SELECT 1 /* open comment",
        "SELECT 1 /* /* nested */ still open",
        "SELECT 1 -- comment\n; DROP TABLE t",
        "SELECT 1 -- comment\rDROP TABLE t",
        "SELECT 1 -- comment\u2028DROP TABLE t",
        "SELECTX 1",
        "SELECT 1\u3000DROP TABLE u",
        "SELECT 1\u00a0EXEC\u2028x",
        "SELECT 姓名\u3000DELETE FROM u",
    };
    for (const char* sql : kBad) {
        auto st = checkSyncSql(sql);
        // Stops at the first query let through, because the next line needs an error to read.
        ASSERT_FALSE(st) << sql;
        // One message serves all refusals, so the caller does not learn which rule was broken.
        EXPECT_EQ(st.error().msg, kErrSyncSql) << sql;
    }
}

}  // namespace
}  // namespace nv::system::user
