// Our CSV reader against a csv.Reader of Go with its default settings (the import's
// reader), on generated files: quoted fields over lines, doubled and bare quotes, CR LF,
// lone CRs, a BOM, empty lines, uneven records and text after a closing quote.
#include "common/utils/csv.hpp"
#include "go_oracle.hpp"

#include <gtest/gtest.h>

#include <random>
#include <span>

namespace nv::common::utils {
namespace {

constexpr std::uint64_t kSeed = 0x6373762d676f;
constexpr int kCases = 20000;

using Rng = std::mt19937_64;
using Records = std::vector<CsvRecord>;

std::size_t pick(Rng& rng, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }

constexpr std::string_view kBom = "\xef\xbb\xbf";
constexpr std::string_view kPlain[] = {"a", "bc", " ", "\t", "张三", "\r", "\xff", "1", "\xef\xbb\xbf", {"\0", 1}};
// Longer than a line that Go's reader buffers at once.
const std::string kLong(5000, 'x');
constexpr std::string_view kQuoted[] = {"a", " ", ",", "\"\"", "\n", "\r\n", "\r", "张", "\n\n", "\r\n\r\n", ",,"};
constexpr std::string_view kLineEnds[] = {"\n", "\r\n", "\n", "\r\n", "\r\n\r\n", "\n\n", "\r\r\n", "\n\r\n"};
// Bytes that a mutation drops in: what the reader's rules turn on.
constexpr char kMutations[] = {',', '"', '\n', '\r', 'x', ' '};

std::string joined(Rng& rng, std::span<const std::string_view> from, std::size_t maxPieces) {
    std::string s;
    for (std::size_t n = pick(rng, maxPieces + 1); n > 0; --n) s += from[pick(rng, from.size())];
    return s;
}

// One field as written in the file; in a file that may be faulty, now and then a faulty one.
std::string field(Rng& rng, bool faulty) {
    if (faulty && chance(rng, 0.15)) {
        switch (pick(rng, 4)) {
            case 0: return joined(rng, kPlain, 2) + "\"" + joined(rng, kPlain, 2);         // a bare quote
            case 1: return "\"" + joined(rng, kQuoted, 3) + "\"" + joined(rng, kPlain, 1);  // text after the quote
            case 2: return " \"" + joined(rng, kQuoted, 2) + "\"";                            // a space before the quote
            default: return "\"" + joined(rng, kQuoted, 3);                                   // never closed
        }
    }
    const std::string text = chance(rng, 0.005) ? kLong : "";
    if (chance(rng, 0.4)) return "\"" + text + joined(rng, kQuoted, 4) + "\"";
    return text + joined(rng, kPlain, 3);
}

std::string csvFile(Rng& rng) {
    std::string file;
    if (chance(rng, 0.1)) file += kBom;
    const bool faulty = chance(rng, 0.4);
    const std::size_t width = pick(rng, 4) + 1;
    for (std::size_t records = pick(rng, 7); records > 0; --records) {
        std::size_t fields = faulty && chance(rng, 0.1) ? pick(rng, 5) + 1 : width;
        for (; fields > 0; --fields) file += field(rng, faulty) + (fields > 1 ? "," : "");
        file += kLineEnds[pick(rng, std::size(kLineEnds))];
    }
    // The end: with a line end, without one, or with a lone CR.
    switch (pick(rng, 4)) {
        case 0: if (!file.empty()) file.pop_back(); break;
        case 1: file += "\r"; break;
        default: break;
    }
    for (std::size_t n = chance(rng, 0.2) ? pick(rng, 3) + 1 : 0; n > 0; --n) {
        const std::size_t at = pick(rng, file.size() + 1);
        const char c = kMutations[pick(rng, std::size(kMutations))];
        if (chance(rng, 0.3) && at < file.size()) file.erase(at, 1);
        else file.insert(at, 1, c);
    }
    return file;
}

Result<Records> goRecords(const godiff::GoAnswer& answer) {
    if (!answer.ok) return Fail(answer.bytes);
    std::string_view in = answer.bytes;
    Records records;
    std::uint32_t nRecords = 0, nFields = 0, length = 0;
    if (!godiff::TakeU32(in, nRecords)) return Fail("cut short oracle answer");
    for (; nRecords > 0; --nRecords) {
        if (!godiff::TakeU32(in, nFields)) return Fail("cut short oracle answer");
        auto& record = records.emplace_back();
        for (; nFields > 0; --nFields) {
            if (!godiff::TakeU32(in, length) || in.size() < length) return Fail("cut short oracle answer");
            record.emplace_back(in.substr(0, length));
            in.remove_prefix(length);
        }
    }
    return records;
}

std::string shown(const Result<Records>& r) {
    if (!r) return "error: " + r.error().msg;
    std::string out = "[";
    for (const auto& record : r.value()) {
        out += out.size() > 1 ? ", [" : "[";
        for (std::size_t i = 0; i < record.size(); ++i) out += (i ? ", \"" : "\"") + godiff::Shown(record[i]) + "\"";
        out += "]";
    }
    return out + "]";
}

TEST(CsvReaderAgainstGo, ReadsWhatGoReads) {
    Rng rng(kSeed);
    std::vector<std::string> files;
    for (int i = 0; i < kCases; ++i) files.push_back(csvFile(rng));
    const auto answers = godiff::AskGo("csv", files);
    ASSERT_TRUE(answers) << answers.error().msg;

    std::vector<godiff::Difference> diffs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto ours = ReadAllCsv(files[i]);
        const auto go = goRecords((*answers)[i]);
        const bool same = ours && go ? *ours == *go : !ours && !go && ours.error().msg == go.error().msg;
        if (!same) diffs.push_back({"\"" + godiff::Shown(files[i]) + "\"", shown(ours), shown(go)});
    }
    godiff::ExpectNoDifference("CSV", diffs, files.size());
}

}  // namespace
}  // namespace nv::common::utils
