// Reading and editing the text of an NTP configuration.
#include "nvserver/handler/internal.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace nv::nvserver::handler {
namespace {

// Spelled out rather than using std::isspace, which depends on the locale and is undefined for
// negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Looks at the very start of the line, so "#server a" and " server a" do not count.
bool isServerLine(std::string_view line) { return line.starts_with("pool") || line.starts_with("server"); }

// Calls `fn` for each piece between line feeds, without the line feed. Text ending in one yields a
// last empty piece: "a\n" gives "a" and "".
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
    for (;;) {
        const auto lf = text.find('\n');
        fn(text.substr(0, lf));
        if (lf == std::string_view::npos) return;
        text.remove_prefix(lf + 1);
    }
}

bool validLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Empty labels fail in validLabel, so "a..b" and "a." are refused.
bool validHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (;;) {
        const auto dot = name.find('.');
        if (!validLabel(name.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

bool ipLiteral(std::string_view name) {
    const std::string text(name);
    // Sized for an IPv6 address, the larger of the two results; only the return value matters.
    std::array<unsigned char, 16> addr{};
    return inet_pton(AF_INET, text.c_str(), addr.data()) == 1 || inet_pton(AF_INET6, text.c_str(), addr.data()) == 1;
}

}  // namespace

// The result points into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string> ntpNames(std::string_view conf) {
    std::vector<std::string> names;
    forEachLine(conf, [&](std::string_view line) {
        if (!isServerLine(line)) return;
        // "server a.example iburst" gives "a.example"; a line without a blank names nothing.
        const auto first = line.find(' ');
        if (first == std::string_view::npos) return;
        const std::string_view rest = line.substr(first + 1);
        names.emplace_back(rest.substr(0, rest.find(' ')));
    });
    std::sort(names.begin(), names.end());
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Dotted IPv4 text already passes as a host name; the literal check is what admits IPv6, with its
// colons.
bool validNtpName(std::string_view name) { return validHostName(name) || ipLiteral(name); }

std::optional<std::string> dropNtpLines(std::string_view conf, std::string_view text) {
    std::string kept;
    bool first = true, dropped = false;
    forEachLine(conf, [&](std::string_view line) {
        if (isServerLine(line) && line.find(text) != std::string_view::npos) {
            dropped = true;
            return;
        }
        // The line feed goes before each kept line but the first, so the file's ending survives:
        // dropping "x" from "a\nserver x\nb\n" gives "a\nb\n". A flag is needed because `kept` is
        // still empty after an empty first line.
        if (!first) kept += '\n';
        kept += line;
        first = false;
    });
    if (!dropped) return std::nullopt;
    return kept;
}

}  // namespace nv::nvserver::handler
