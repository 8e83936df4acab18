// The stored query of the user sync. A query that passes stays refused when a
// statement that writes is put after it, whether behind a ";" or not.
#include "fuzz.hpp"
#include "system/user/sqlcheck.hpp"

namespace user = nv::system::user;
using nv::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string sql(nv::fuzz::Text(data, size));
    if (!user::checkSyncSql(sql)) return 0;
    for (const char* tail : {"\n;DROP TABLE users", "\nDROP TABLE users", "\nEXEC sp_who"})
        Check(!user::checkSyncSql(sql + tail), "a writing statement after a passing query is refused");
    return 0;
}
