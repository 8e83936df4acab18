#pragma once
// CSV as Go's encoding/csv reads it by default, error texts included: comma-separated,
// double-quoted fields with "" for a quote, CR LF or LF ending a record, empty lines
// skipped, spaces kept, every record as long as the first. Lines are physical lines
// (skipped ones count) and columns 1-based bytes.
#include "common/utils/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace nv::common::utils {

using CsvRecord = std::vector<std::string>;

// Every record, or the first error, e.g. "record on line 4: wrong number of fields".
Result<std::vector<CsvRecord>> ReadAllCsv(std::string_view data);

}  // namespace nv::common::utils
