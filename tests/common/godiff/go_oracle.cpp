#include "go_oracle.hpp"

#include "common/utils/exec.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace nv::godiff {
namespace {

// Generous: a batch takes well under a second.
constexpr auto kOracleTimeout = std::chrono::minutes(2);
constexpr std::size_t kShownDifferences = 8;

}  // namespace

void AppendU32(std::string& out, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

bool TakeU32(std::string_view& in, std::uint32_t& n) {
    if (in.size() < 4) return false;
    n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

Result<std::vector<GoAnswer>> AskGo(std::string_view mode, const std::vector<std::string>& inputs) {
    std::string batch;
    for (const auto& in : inputs) {
        AppendU32(batch, static_cast<std::uint32_t>(in.size()));
        batch += in;
    }
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/inputs";
    testsupport::WriteFile(path, batch);
    auto out = common::utils::ExecCmdWithResult(NV_GO_ORACLE, {std::string(mode), path}, kOracleTimeout);
    if (!out) return Fail("oracle " + std::string(mode) + ": " + out.error().msg);

    std::vector<GoAnswer> answers;
    std::string_view rest = *out;
    std::uint32_t n = 0;
    while (TakeU32(rest, n)) {
        if (rest.size() < n || n == 0) return Fail("oracle answer cut short");
        answers.push_back({rest[0] == '+', std::string(rest.substr(1, n - 1))});
        rest.remove_prefix(n);
    }
    if (!rest.empty() || answers.size() != inputs.size()) return Fail("oracle answered another number of inputs");
    return answers;
}

std::string Shown(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out.push_back(ch);
                } else {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                }
        }
    }
    return out;
}

void ExpectNoDifference(std::string_view what, const std::vector<Difference>& diffs, std::size_t cases) {
    if (diffs.empty()) return;
    std::string text = std::to_string(diffs.size()) + " of " + std::to_string(cases) + " " + std::string(what) +
                       " inputs differ from Go; the first ones:\n";
    for (std::size_t i = 0; i < diffs.size() && i < kShownDifferences; ++i)
        text += "  input: " + diffs[i].input + "\n    ours: " + diffs[i].ours + "\n    Go:   " + diffs[i].go + "\n";
    ADD_FAILURE() << text;
}

}  // namespace nv::godiff
