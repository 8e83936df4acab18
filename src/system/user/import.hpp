#pragma once
// Card users imported from a CSV file, and the job-number list that narrows the sync.
#include "common/utils/csv.hpp"
#include "common/utils/error.hpp"
#include "system/user/records.hpp"

#include <string>
#include <vector>

namespace nv::system::user {

inline constexpr const char* kErrImportFormat = "文件格式错误，请参考模板文件";
inline constexpr const char* kErrNumbersFormat = "文件格式错误,请参考模板文件";

// The template of an import file: UTF-8 without a byte-order mark, CR LF between the
// lines and none after the last.
inline constexpr std::string_view kUserTemplate =
    "姓名,电话,工号,IC卡号,部门\r\n张三,18888888888,666666,888888,后勤部\r\n李四,19999999999,777777,999999,行政部";

struct importTable {
    std::vector<mUser> users;
    int invalid = 0;  // records whose IC is not an unsigned 32-bit number
};

// The users of an import file's records: a header of five fields, then name, phone,
// job number, IC and department. With fewer than two records there is nobody.
Result<importTable> importUsers(const std::vector<common::utils::CsvRecord>& records);

// The job numbers of a list file's records, each once: a header of two fields, then
// the job number in the second field.
Result<std::vector<std::string>> jobNumbers(const std::vector<common::utils::CsvRecord>& records);

}  // namespace nv::system::user
