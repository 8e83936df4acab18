// The export workbook. libxlsxwriter 1.1.4 writes only to files, so the workbook goes to a
// private folder (also the library's own scratch folder), is read back and removed.
#include "common/utils/deleter.hpp"
#include "system/operation/operation_internal.hpp"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace nv::system::operation {
namespace {

using WorkbookPtr = std::unique_ptr<lxw_workbook, common::utils::Deleter<workbook_close>>;

// Column titles in the order of the cells in writeRow; the two must change together.
constexpr std::array<const char*, 7> kHeader{"时间", "地点", "运维员", "出勤员", "故障类型", "处理方法", "是否解决"};

// A folder of our own under the system's temporary directory, removed with what it holds.
class scratchDir {
public:
    static Result<scratchDir> Make() {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "nvserver-export-XXXXXX").string();
        // Checked after the pattern is built: on failure the path is empty and the pattern is
        // simply dropped.
        if (ec) return Fail("temporary directory: " + ec.message());
        // mkdtemp replaces the six X's in place, so afterwards the pattern is the real folder
        // path.
        if (!::mkdtemp(pattern.data())) return Fail("mkdtemp: " + std::string(std::strerror(errno)));
        return scratchDir(std::move(pattern));
    }
    // Emptying the source's path matters: its destructor would otherwise remove the folder the new
    // object now owns.
    scratchDir(scratchDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    scratchDir& operator=(scratchDir&&) = delete;
    ~scratchDir() {
        std::error_code ec;
        // The error_code form reports a failed removal without throwing from the destructor; the
        // failure is ignored.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

private:
    explicit scratchDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

Status check(lxw_error err) {
    if (err != LXW_NO_ERROR) return Fail(lxw_strerror(err));
    return {};
}

// An absent or empty text leaves the cell out, which reads back as an empty cell.
Status writeText(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, const std::optional<std::string>& text) {
    if (!text || text->empty()) return {};
    // The library refuses text longer than a cell can hold (32767 characters), and that error ends
    // the export.
    return check(worksheet_write_string(sheet, row, col, text->c_str(), nullptr));
}

Status writeRow(lxw_worksheet* sheet, lxw_row_t row, const opRecord& e) {
    // One cell per title in kHeader. The time goes in as text, not as a spreadsheet date.
    const std::optional<std::string> cells[] = {
        e.Time ? std::optional(timeText(*e.Time)) : std::nullopt,
        e.Location, e.Operator, e.Attendant, e.Fault, e.Action,
        std::string(e.Solve ? "是" : "否"),
    };
    for (lxw_col_t col = 0; col < std::size(cells); ++col)
        if (auto st = writeText(sheet, row, col, cells[col]); !st) return st;
    return {};
}

Status fillSheet(lxw_worksheet* sheet, const std::vector<opRecord>& entries) {
    for (lxw_col_t col = 0; col < kHeader.size(); ++col)
        if (auto st = writeText(sheet, 0, col, kHeader[col]); !st) return st;
    // Row 0 is the header, so the entry at index 0 lands on row 1.
    lxw_row_t row = 1;
    for (const auto& e : entries)
        if (auto st = writeRow(sheet, row++, e); !st) return st;
    return {};
}

Result<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("open " + path + ": " + std::strerror(errno));
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("read " + path + " failed");
    return data;
}

}  // namespace

std::string timeText(std::int64_t unixSeconds) {
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::to_string(unixSeconds);
    // tm_year counts from 1900 and tm_mon from 0, so 123 and 8 print as 2023-09. The LL widens the
    // sum, which could overflow an int for far-off years.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

Result<std::string> buildWorkbook(const std::vector<opRecord>& entries) {
    // Declared before the workbook so that it is destroyed after it: on an early return the
    // workbook is closed while its folder still exists.
    auto dir = scratchDir::Make();
    if (!dir) return std::unexpected(dir.error());
    const std::string file = dir->Path() + "/operations.xlsx";
    lxw_workbook_options opts{.constant_memory = LXW_FALSE, .tmpdir = const_cast<char*>(dir->Path().c_str()),
                              .use_zip64 = LXW_FALSE};
    WorkbookPtr book(workbook_new_opt(file.c_str(), &opts));
    if (!book) return Fail("workbook_new_opt failed");
    lxw_worksheet* sheet = workbook_add_worksheet(book.get(), "Sheet1");
    if (!sheet) return Fail("workbook_add_worksheet failed");
    if (auto st = fillSheet(sheet, entries); !st) return std::unexpected(st.error());
    // Closing is what writes the file, so its error counts and the read must follow it.
    // workbook_close frees the workbook even when it fails, hence release(): the deleter must not
    // close it again.
    if (auto st = check(workbook_close(book.release())); !st) return std::unexpected(st.error());
    return readWhole(file);
}

}  // namespace nv::system::operation
