#include "common/json/json.hpp"
#include "common/utils/utils.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

namespace nv::common::json {

namespace {

using std::chrono::nanoseconds;

// The instant `ns` nanoseconds after the epoch, when a Time holds it (about 1677 to
// 2262). The storage reader and the text reader both go by this, so a time either one
// admits is written and read again by the other.
std::optional<Time> timeAt(__int128 ns) {
    if (ns < std::numeric_limits<std::int64_t>::min() || ns > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return Time(std::chrono::duration_cast<Time::duration>(nanoseconds(static_cast<std::int64_t>(ns))));
}

// A count of `perSecond` units since the epoch as whole seconds and the units after them,
// always 0 <= units < perSecond (before 1970 the seconds round down).
struct unixParts {
    std::int64_t secs;
    std::int64_t units;
};
unixParts splitUnix(std::int64_t count, std::int64_t perSecond) {
    unixParts p{count / perSecond, count % perSecond};
    if (p.units < 0) {
        p.units += perSecond;
        --p.secs;
    }
    return p;
}

std::string formatUnix(std::time_t secs, long frac) {
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[64];
    // The year in four digits, as strftime's %Y does not pad years before 1000.
    std::snprintf(buf, sizeof buf, "%04d", local.tm_year + 1900);
    std::string out(buf);
    const std::size_t n = std::strftime(buf, sizeof buf, "-%m-%dT%H:%M:%S", &local);
    out.append(buf, n);
    if (frac) {
        char f[16];
        std::snprintf(f, sizeof f, ".%09ld", frac);
        std::string fs(f);
        while (fs.back() == '0') fs.pop_back();
        out += fs;
    }
    const long off = local.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
        out += buf;
    }
    return out;
}

// The number `count` digits at `at` spell, or -1 when one of them is not a digit.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    int n = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

}  // namespace

std::string FormatTime(Time t) {
    const auto p = splitUnix(std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count(), 1'000'000'000);
    return formatUnix(static_cast<std::time_t>(p.secs), static_cast<long>(p.units));
}

std::string FormatUnixMillis(std::int64_t ms) {
    const auto p = splitUnix(ms, 1000);
    return formatUnix(static_cast<std::time_t>(p.secs), static_cast<long>(p.units) * 1'000'000);
}

std::optional<Time> TimeFromUnixMillis(std::int64_t ms) {
    return timeAt(static_cast<__int128>(ms) * 1'000'000);
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), every field in digits.
std::optional<Time> ParseTime(std::string_view str) {
    if (str.size() < 20 || str[4] != '-' || str[7] != '-' || str[10] != 'T' || str[13] != ':' ||
        str[16] != ':')
        return std::nullopt;
    const int y = digits(str, 0, 4), mo = digits(str, 5, 2), d = digits(str, 8, 2);
    const int h = digits(str, 11, 2), mi = digits(str, 14, 2), s = digits(str, 17, 2);
    std::size_t i = 19;
    long long nanos = 0;
    if (str[i] == '.') {
        ++i;
        int count = 0;
        while (i < str.size() && str[i] >= '0' && str[i] <= '9') {
            if (count < 9) nanos = nanos * 10 + (str[i] - '0'), ++count;
            ++i;
        }
        if (count == 0) return std::nullopt;
        while (count++ < 9) nanos *= 10;
    }
    long offset = 0;
    if (i < str.size() && (str[i] == 'Z' || str[i] == 'z')) {
        ++i;
    } else if (i + 6 == str.size() && (str[i] == '+' || str[i] == '-') && str[i + 3] == ':') {
        const int oh = digits(str, i + 1, 2), om = digits(str, i + 4, 2);
        if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (str[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != str.size() || y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Beyond what a Time holds the text names no time we could keep.
    return timeAt((static_cast<__int128>(timegm(&tm)) - offset) * 1'000'000'000 + nanos);
}

std::string Base64(std::string_view bytes) { return utils::Base64Encode(bytes); }

std::optional<std::string> DecodeBase64(std::string_view text) { return utils::Base64Decode(text); }

}  // namespace nv::common::json
