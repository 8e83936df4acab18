// The connection text of the user sync's MS SQL source. Whatever the settings, a text
// that is written splits back, by the driver manager's rules and by FreeTDS's, into
// exactly our keys with our values; a refused text has a value that cannot be written.
#include "common/db/mssql.hpp"
#include "fuzz.hpp"
#include "odbc_reader.hpp"

#include <array>

namespace db = nv::common::db;
using nv::fuzz::Check;
using nv::testsupport::OdbcReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Host, login, password and database, apart at each 0xFF byte (never valid UTF-8).
    std::array<std::string, 4> fields;
    std::size_t field = 0;
    for (char c : nv::fuzz::Text(data, size)) {
        if (static_cast<unsigned char>(c) == 0xFF && field + 1 < fields.size()) {
            ++field;
        } else {
            fields[field].push_back(c);
        }
    }
    const auto& [host, user, password, database] = fields;
    auto text = db::MssqlConnectionString(host, 1433, user, password, database);
    if (!text) {
        Check(!db::OdbcValueSupported(host) || !db::OdbcValueSupported(user) || !db::OdbcValueSupported(password) ||
                  !db::OdbcValueSupported(database),
              "only a value that cannot be written refuses the text");
        return 0;
    }
    const nv::testsupport::OdbcPairs want = {
        {"Driver", "FreeTDS"}, {"Server", host},          {"Port", "1433"},        {"Database", database},
        {"UID", user},         {"PWD", password},         {"TDS_Version", "7.4"},  {"Encryption", "request"},
        {"ClientCharset", "UTF-8"}};
    for (auto reader : {OdbcReader::UnixOdbc, OdbcReader::FreeTds})
        Check(nv::testsupport::ReadOdbcText(*text, reader) == want, "the text splits back into our keys and values");
    return 0;
}
