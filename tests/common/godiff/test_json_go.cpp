// Our JSON writer against Go's json.Marshal, on generated strings, integers and doubles
// that crowd the edges: escapes, invalid UTF-8, integer limits, the bounds of the fixed
// form of doubles, subnormals and doubles of every magnitude.
#include "common/json/json.hpp"
#include "common/utils/utf8.hpp"
#include "go_oracle.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <concepts>
#include <cstdio>
#include <limits>
#include <random>

namespace nv::common::json {
namespace {

constexpr std::uint64_t kSeed = 0x6a736f6e2d676f;
constexpr int kCasesPerKind = 12000;

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// Pieces that writers get wrong: escapes, HTML characters, the line separators and their
// neighbours, code points at the edges of each UTF-8 length, and malformed sequences
// (overlong, surrogates, above U+10FFFF, stray continuation bytes, cut short).
constexpr std::string_view kStringPieces[] = {
    "a", "Z", " ", "0", "~", "/", "'", "<", ">", "&", "\"", "\\", "\x7f", "\u2028", "\u2029",
    "\xe2\x80\xa7", "\xe2\x80\xaa", "\xe2\x80", "\xe2", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xef\xbf\xbf",
    "\xef\xbf\xbd", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "操作成功", "\xf0\x9f\x98\x80", "\xc0\x80", "\xc1\xbf",
    "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xee\x80\x80", "\xf0\x80\x80\x80",
    "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "\xfe", "\xff", "\x80", "\xbf",
    "\xf0\x9f\x98", "\xf0\x9f", "\xf0", "\xc3", "\xe6\x93",
};

std::string randomString(Rng& rng) {
    std::string s;
    const std::size_t pieces = pick(rng, 13);
    for (std::size_t i = 0; i < pieces; ++i) {
        switch (pick(rng, 5)) {
            case 0:
            case 1: s += kStringPieces[pick(rng, std::size(kStringPieces))]; break;
            case 2: s.push_back(static_cast<char>(pick(rng, 0x20))); break;
            case 3: s.push_back(static_cast<char>(pick(rng, 256))); break;
            default: {
                char32_t cp = static_cast<char32_t>(pick(rng, 0x110000));
                if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
                utils::AppendRune(s, cp);
            }
        }
    }
    return s;
}

// A number of a random bit length, so that small and large ones come alike.
std::uint64_t randomBits(Rng& rng) {
    const auto width = pick(rng, 65);
    return width == 0 ? 0 : rng() >> (64 - width);
}

std::vector<std::int64_t> int64Edges() {
    using L = std::numeric_limits<std::int64_t>;
    std::vector<std::int64_t> v = {L::min(), L::min() + 1, L::max(), L::max() - 1, 0, 1, -1};
    for (std::int64_t p = 1; p <= L::max() / 10; p *= 10)
        for (const std::int64_t x : {p, p - 1, p + 1}) v.insert(v.end(), {x, -x});
    for (int b = 1; b < 63; ++b)
        for (const std::int64_t x : {std::int64_t{1} << b, (std::int64_t{1} << b) + 1}) v.insert(v.end(), {x, -x});
    return v;
}

std::vector<std::uint64_t> uint64Edges() {
    using L = std::numeric_limits<std::uint64_t>;
    std::vector<std::uint64_t> v = {0, 1, L::max(), L::max() - 1, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1,
                                    (std::uint64_t{1} << 63) + 1, 10000000000000000000u, 9999999999999999999u};
    for (int b = 1; b < 64; ++b) v.insert(v.end(), {std::uint64_t{1} << b, (std::uint64_t{1} << b) + 1});
    return v;
}

std::vector<double> doubleEdges() {
    using L = std::numeric_limits<double>;
    std::vector<double> v = {0.0, L::denorm_min(), std::nextafter(L::min(), 0.0), L::min(), L::max(), 1e-7, 1e20,
                             9007199254740992.0, 9007199254740994.0, 9223372036854775808.0, 18446744073709551616.0,
                             123456789012345678901.0, 0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3, 5e-324, 1e308, 1e-323, 180.0,
                             1e15, 1e16, 1e17, 1e18, 1e19, 1.5e-6, 9.999999999999999e-7, 9.999999999999999e20};
    for (const double bound : {1e-6, 1e21}) {
        double below = bound, above = bound;
        for (int step = 0; step < 8; ++step) {
            v.insert(v.end(), {below, above});
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, L::max());
        }
    }
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) v.push_back(-v[i]);
    return v;
}

// Doubles of every magnitude and of every digit count: raw bit patterns, short decimals
// read back (whose shortest form is short, with many zeros to pad), neighbours of powers
// of ten, integers beyond 2^53 and binary fractions.
double randomDouble(Rng& rng) {
    double d = 0;
    switch (pick(rng, 5)) {
        case 0:
            do d = std::bit_cast<double>(rng());
            while (!std::isfinite(d));
            return d;
        case 1: {
            // Magnitudes near the fixed form's bounds come more often.
            const int magnitude = chance(rng, 0.5) ? static_cast<int>(pick(rng, 32)) - 9 : static_cast<int>(pick(rng, 635)) - 325;
            std::string digits = std::to_string(rng() % 100000000000000000u + 1);
            digits.resize(std::min(digits.size(), pick(rng, 17) + 1));
            const int exp = magnitude - static_cast<int>(digits.size()) + 1;
            d = std::strtod((digits + "e" + std::to_string(exp)).c_str(), nullptr);
            break;
        }
        case 2: {
            d = std::pow(10.0, static_cast<int>(pick(rng, 633)) - 324);
            for (std::size_t steps = pick(rng, 4); steps > 0; --steps) d = std::nextafter(d, chance(rng, 0.5) ? 0.0 : 1e308);
            break;
        }
        case 3: d = static_cast<double>(randomBits(rng)); break;
        default: d = static_cast<double>(randomBits(rng) >> 11) / std::ldexp(1.0, static_cast<int>(pick(rng, 80))); break;
    }
    if (!std::isfinite(d)) d = 1e308;
    return chance(rng, 0.5) ? -d : d;
}

struct Input {
    Value value;
    std::string frame;  // the oracle's form
    std::string shown;  // for a report
};

template <class T>
std::string numberFrame(char kind, T v) {
    std::string frame(1, kind);
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    return frame;
}

template <std::integral T>
Input integerInput(T v) {
    return {Value(v), numberFrame(std::is_signed_v<T> ? 'i' : 'u', v), std::to_string(v)};
}

Input stringInput(const std::string& s) { return {Value(s), "s" + s, "\"" + godiff::Shown(s) + "\""}; }

Input doubleInput(double d) {
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.17g (bits %016llx)", d, static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
    return {Value(d), numberFrame('d', d), shown};
}

std::vector<Input> generate() {
    Rng rng(kSeed);
    std::vector<Input> inputs;
    for (int i = 0; i < kCasesPerKind; ++i) inputs.push_back(stringInput(randomString(rng)));
    for (const auto v : int64Edges()) inputs.push_back(integerInput(v));
    for (int i = 0; i < kCasesPerKind; ++i) {
        const auto magnitude = static_cast<std::int64_t>(randomBits(rng) >> 1);
        inputs.push_back(integerInput(chance(rng, 0.5) ? -magnitude : magnitude));
    }
    for (const auto v : uint64Edges()) inputs.push_back(integerInput(v));
    for (int i = 0; i < kCasesPerKind; ++i) inputs.push_back(integerInput(randomBits(rng)));
    for (const auto d : doubleEdges()) inputs.push_back(doubleInput(d));
    for (int i = 0; i < kCasesPerKind; ++i) inputs.push_back(doubleInput(randomDouble(rng)));
    return inputs;
}

TEST(JsonWriterAgainstGo, WritesWhatJsonMarshalWrites) {
    const auto inputs = generate();
    std::vector<std::string> frames;
    for (const auto& in : inputs) frames.push_back(in.frame);
    const auto answers = godiff::AskGo("json", frames);
    ASSERT_TRUE(answers) << answers.error().msg;

    std::vector<godiff::Difference> diffs;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string ours = Write(inputs[i].value);
        const auto& go = (*answers)[i];
        if (!go.ok || go.bytes != ours)
            diffs.push_back({inputs[i].shown, godiff::Shown(ours), go.ok ? godiff::Shown(go.bytes) : "error: " + go.bytes});
    }
    godiff::ExpectNoDifference("JSON", diffs, inputs.size());
}

}  // namespace
}  // namespace nv::common::json
