#pragma once
// Asks Go's standard library (the oracle program beside these tests) about a batch of
// inputs at once, and reports where our code answers otherwise.
#include "common/utils/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nv::godiff {

// Go's answer to one input: its result's bytes, or its error's text.
struct GoAnswer {
    bool ok = false;
    std::string bytes;
};

// Runs the oracle in `mode` ("json", "csv") over every input; one answer per input.
Result<std::vector<GoAnswer>> AskGo(std::string_view mode, const std::vector<std::string>& inputs);

void AppendU32(std::string& out, std::uint32_t n);
// Reads a 32-bit little-endian number at the front of `in` and drops it; false when cut short.
bool TakeU32(std::string_view& in, std::uint32_t& n);

// Bytes as readable text: printable ASCII as it is, the rest as C escapes (\n, \x80).
std::string Shown(std::string_view bytes);

struct Difference {
    std::string input, ours, go;
};

// Fails the current test when there is a difference, showing the first few.
void ExpectNoDifference(std::string_view what, const std::vector<Difference>& diffs, std::size_t cases);

}  // namespace nv::godiff
