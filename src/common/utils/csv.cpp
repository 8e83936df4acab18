/*
 * Parses CSV text into records, all or nothing: the first error discards what was read before it.
 * The reader fetches one physical line at a time and cuts it into fields, fetching more lines
 * while a quoted field stays open. The first record fixes the field count for the rest.
 */
#include "common/utils/csv.hpp"

#include <fmt/format.h>

#include <optional>

namespace nv::common::utils {
namespace {

constexpr const char* kErrBareQuote = "bare \" in non-quoted-field";
constexpr const char* kErrQuote = "extraneous or missing \" in quoted-field";
constexpr const char* kErrFieldCount = "wrong number of fields";

Error parseError(int startLine, int line, std::size_t column, const char* what) {
    if (startLine != line)
        return Error(fmt::format("record on line {}; parse error on line {}, column {}: {}", startLine, line, column, what));
    return Error(fmt::format("parse error on line {}, column {}: {}", line, column, what));
}

// A line whose size equals this is blank: it holds nothing, or just its newline.
std::size_t lengthNL(std::string_view line) { return !line.empty() && line.back() == '\n' ? 1 : 0; }

class csvReader {
public:
    explicit csvReader(std::string_view data) : data_(data) {}

    // The next record; nullopt at the end of the data.
    Result<std::optional<CsvRecord>> readRecord();

private:
    // The next physical line with its "\n" (CR LF read as LF), the last one without;
    // nullopt at the end. Every call counts a line, the one that finds the end too.
    std::optional<std::string> readLine();

    // A view, not a copy: the caller's text must outlive the reader.
    std::string_view data_;
    std::size_t offset_ = 0;
    int numLine_ = 0;
    // 0 means no record yet; a record has at least one field, so the first one replaces it.
    std::size_t fieldsPerRecord_ = 0;
};

std::optional<std::string> csvReader::readLine() {
    ++numLine_;
    if (offset_ >= data_.size()) return std::nullopt;
    const std::size_t end = data_.find('\n', offset_);
    std::string line(data_.substr(offset_, end == std::string_view::npos ? std::string_view::npos : end + 1 - offset_));
    offset_ += line.size();
    // A CR that ends the data without an LF is dropped too.
    if (end == std::string_view::npos && line.back() == '\r') line.pop_back();
    // "a\r\n" becomes "a\n", so later code meets a single form of line end.
    if (const std::size_t n = line.size(); n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
        line[n - 2] = '\n';
        line.pop_back();
    }
    return line;
}

Result<std::optional<CsvRecord>> csvReader::readRecord() {
    std::optional<std::string> read;
    // Blank lines are skipped and give no record, but still count in the line numbers.
    do read = readLine();
    while (read && read->size() == lengthNL(*read));
    if (!read) return std::nullopt;

    // Points into `read`, so it must be set again after each further readLine.
    std::string_view line = *read;
    const int recLine = numLine_;
    int posLine = numLine_;
    // Counts from 1, in bytes.
    std::size_t posCol = 1;
    CsvRecord record;
    std::string field;
    for (bool more = true; more;) {
        if (line.empty() || line.front() != '"') {
            const std::size_t comma = line.find(',');
            // The last field stops before the newline. After a final comma it is empty: "a,\n"
            // gives "a" and "".
            const std::string_view text = comma != std::string_view::npos ? line.substr(0, comma)
                                                                          : line.substr(0, line.size() - lengthNL(line));
            if (const std::size_t quote = text.find('"'); quote != std::string_view::npos)
                return std::unexpected(parseError(recLine, numLine_, posCol + quote, kErrBareQuote));
            record.emplace_back(text);
            more = comma != std::string_view::npos;
            if (more) {
                line.remove_prefix(comma + 1);
                posCol += comma + 1;
            }
            continue;
        }
        // A quoted field, maybe over several lines.
        line.remove_prefix(1);
        posCol += 1;
        field.clear();
        for (;;) {
            const std::size_t quote = line.find('"');
            if (quote != std::string_view::npos) {
                field.append(line.substr(0, quote));
                line.remove_prefix(quote + 1);
                posCol += quote + 1;
                // A doubled quote stands for one quote and keeps the field open: "a""b" in the
                // data yields a"b.
                if (!line.empty() && line.front() == '"') {
                    field.push_back('"');
                    line.remove_prefix(1);
                    posCol += 1;
                } else if (!line.empty() && line.front() == ',') {
                    line.remove_prefix(1);
                    posCol += 1;
                    break;
                } else if (lengthNL(line) == line.size()) {
                    more = false;
                    break;
                } else {
                    // The column is that of the closing quote: for "a"b, posCol is 4 by now and 3
                    // is reported.
                    return std::unexpected(parseError(recLine, numLine_, posCol - 1, kErrQuote));
                }
            } else if (!line.empty()) {
                // The text is added with its newline, so a quoted field keeps its line breaks.
                field.append(line);
                posCol += line.size();
                read = readLine();
                line = read ? std::string_view(*read) : std::string_view();
                if (!line.empty()) {
                    ++posLine;
                    posCol = 1;
                }
            } else {
                return std::unexpected(parseError(recLine, posLine, posCol, kErrQuote));
            }
        }
        record.push_back(field);
    }
    if (fieldsPerRecord_ == 0) fieldsPerRecord_ = record.size();
    else if (record.size() != fieldsPerRecord_)
        return Fail(fmt::format("record on line {}: {}", recLine, kErrFieldCount));
    return record;
}

}  // namespace

Result<std::vector<CsvRecord>> ReadAllCsv(std::string_view data) {
    csvReader reader(data);
    std::vector<CsvRecord> records;
    for (;;) {
        auto record = reader.readRecord();
        if (!record) return std::unexpected(record.error());
        // An empty optional is the end of the data; empty input therefore gives an empty list, not
        // an error.
        if (!*record) return records;
        records.push_back(std::move(**record));
    }
}

}  // namespace nv::common::utils
