#include "system/user/sqlcheck.hpp"

#include "common/utils/text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace nv::system::user {
namespace {

// Besides every word that starts with "open" (OPEN, OPENROWSET, OPENQUERY, ...).
constexpr std::array<std::string_view, 26> kRefusedWords{
    "insert", "update",   "delete", "merge",  "into",    "exec",     "execute",  "create",    "alter",
    "drop",   "truncate", "grant",  "revoke", "deny",    "declare",  "set",      "use",       "waitfor",
    "bulk",   "dbcc",     "backup", "restore", "shutdown", "kill",   "writetext", "updatetext"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Letters, digits, "_@#$" and every byte of a non-ASCII character.
bool isWordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '@' || c == '#' || c == '$';
}

bool refused(std::string_view word) {
    const std::string lower = common::utils::ToLowerAscii(word);
    return lower.starts_with("open") || std::ranges::find(kRefusedWords, lower) != kRefusedWords.end();
}

// The end of a quoted part that starts at `at` and ends with `close`, a doubled `close`
// standing for itself; nullopt when it never ends.
std::optional<std::size_t> skipQuoted(std::string_view sql, std::size_t at, char close) {
    for (std::size_t i = at + 1; i < sql.size(); ++i) {
        if (sql[i] != close) continue;
        if (i + 1 < sql.size() && sql[i + 1] == close) {
            ++i;
            continue;
        }
        return i + 1;
    }
    return std::nullopt;
}

// The end of a block comment at `at`; T-SQL's block comments nest.
std::optional<std::size_t> skipBlockComment(std::string_view sql, std::size_t at) {
    int depth = 0;
    for (std::size_t i = at; i + 1 < sql.size(); ++i) {
        if (sql[i] == '/' && sql[i + 1] == '*') {
            ++depth, ++i;
        } else if (sql[i] == '*' && sql[i + 1] == '/') {
            ++i;
            if (--depth == 0) return i + 1;
        }
    }
    return std::nullopt;
}

}  // namespace

Status checkSyncSql(std::string_view sql) {
    bool first = true;
    bool ended = false;  // a ";" was seen: only blanks and comments may follow
    for (std::size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            const std::size_t eol = sql.find('\n', i);
            i = eol == std::string_view::npos ? sql.size() : eol + 1;
            continue;
        }
        if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            auto end = skipBlockComment(sql, i);
            if (!end) return Fail(kErrSyncSql);
            i = *end;
            continue;
        }
        if (ended) return Fail(kErrSyncSql);
        if (c == ';') {
            if (first) return Fail(kErrSyncSql);
            ended = true;
            ++i;
            continue;
        }
        if (c == '\'' || c == '"' || c == '[') {
            auto end = skipQuoted(sql, i, c == '[' ? ']' : c);
            if (!end || first) return Fail(kErrSyncSql);
            i = *end;
            continue;
        }
        if (!isWordChar(c)) {
            if (first) return Fail(kErrSyncSql);
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < sql.size() && isWordChar(sql[j])) ++j;
        const std::string_view word = sql.substr(i, j - i);
        if (first && !common::utils::EqualFold(word, "SELECT") && !common::utils::EqualFold(word, "WITH"))
            return Fail(kErrSyncSql);
        if (refused(word)) return Fail(kErrSyncSql);
        first = false;
        i = j;
    }
    if (first) return Fail(kErrSyncSql);
    return {};
}

}  // namespace nv::system::user
