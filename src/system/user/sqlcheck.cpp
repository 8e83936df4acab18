#include "system/user/sqlcheck.hpp"

#include "common/utils/text.hpp"
#include "common/utils/utf8.hpp"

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

// The length of the blank at the front of `s`, 0 when there is none. Unicode's spaces
// count too: a server may read them as blanks between words.
std::size_t spaceLength(std::string_view s) {
    const char c = s.front();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') return 1;
    if (static_cast<unsigned char>(c) < 0x80) return 0;
    const auto [cp, width] = common::utils::DecodeRune(s);
    const bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200b) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000 || cp == 0xfeff;
    return width > 0 && space ? static_cast<std::size_t>(width) : 0;
}

// The length of the word character at the front of `s`, 0 when there is none: letters,
// digits, "_@#$" and every non-ASCII character but a space (names may be Chinese).
std::size_t wordCharLength(std::string_view s) {
    const char c = s.front();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' || c == '#' ||
        c == '$')
        return 1;
    if (static_cast<unsigned char>(c) < 0x80 || spaceLength(s) > 0) return 0;
    const auto width = common::utils::DecodeRune(s).second;
    return width > 0 ? static_cast<std::size_t>(width) : 1;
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

// The end of a line comment at `at`: at the first line break of any kind, so that no
// text a server reads as code is taken for comment.
std::size_t lineCommentEnd(std::string_view sql, std::size_t at) {
    for (std::size_t i = at + 2; i < sql.size(); ++i) {
        if (sql[i] == '\r' || sql[i] == '\n') return i;
        if (static_cast<unsigned char>(sql[i]) < 0x80) continue;
        const char32_t cp = common::utils::DecodeRune(sql.substr(i)).first;
        if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) return i;
    }
    return sql.size();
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
        if (const std::size_t n = spaceLength(sql.substr(i)); n > 0) {
            i += n;
            continue;
        }
        if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            i = lineCommentEnd(sql, i);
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
        if (wordCharLength(sql.substr(i)) == 0) {
            if (first) return Fail(kErrSyncSql);
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < sql.size())
            if (const std::size_t n = wordCharLength(sql.substr(j)); n > 0) j += n;
            else break;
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
