// CSV files of the user import and of the job-number list. Records that read must
// read again from a writing of them with every field quoted; a line break inside a
// field comes back as LF, as the reader gives every CR LF.
#include "common/utils/csv.hpp"
#include "fuzz.hpp"
#include "system/user/import.hpp"

namespace utils = nv::common::utils;
namespace user = nv::system::user;
using nv::fuzz::Check;

namespace {

std::string quoted(const std::vector<utils::CsvRecord>& records) {
    std::string out;
    for (const auto& record : records) {
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (i) out += ',';
            out += '"';
            for (char c : record[i]) {
                if (c == '"') out += '"';
                out += c;
            }
            out += '"';
        }
        out += '\n';
    }
    return out;
}

std::string withLf(std::string field) {
    for (auto at = field.find("\r\n"); at != std::string::npos; at = field.find("\r\n", at)) field.erase(at, 1);
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto records = utils::ReadAllCsv(nv::fuzz::Text(data, size));
    if (!records) return 0;
    (void)user::importUsers(*records);
    (void)user::jobNumbers(*records);

    const auto again = utils::ReadAllCsv(quoted(*records));
    Check(again.has_value() && again->size() == records->size(), "written records read again");
    for (std::size_t r = 0; r < records->size(); ++r) {
        Check((*again)[r].size() == (*records)[r].size(), "a written record keeps its fields");
        for (std::size_t f = 0; f < (*records)[r].size(); ++f)
            Check((*again)[r][f] == withLf((*records)[r][f]), "a written field reads again as itself");
    }
    return 0;
}
