/*
 * Turns CSV records into card users or job numbers and stores them through the user service.
 * Parsing touches no shared state and needs no lock; the two service methods hold the service lock
 * while they write, under the deadline that came with it.
 */
#include "common/db/deadline.hpp"
#include "system/user/import.hpp"

#include "system/user/cards.hpp"
#include "system/user/service.hpp"

#include <set>

namespace nv::system::user {

Result<importTable> importUsers(const std::vector<common::utils::CsvRecord>& records) {
    importTable table;
    // A file with only a header gives an empty table, and its width is not checked.
    if (records.size() < 2) return table;
    if (records.front().size() != 5) return Fail(kErrImportFormat);
    for (auto it = records.begin() + 1; it != records.end(); ++it) {
        const auto& fields = *it;
        // A bad card costs only its own record: of three records with ICs "12", "12a" and "13",
        // two become users and `invalid` is 1.
        if (!parseIcCard(fields[3])) {
            ++table.invalid;
            continue;
        }
        mUser user;
        user.Uname = fields[0];
        user.Phone = fields[1];
        user.Num = fields[2];
        user.IC = fields[3];
        user.Dep = fields[4];
        user.Tid = kCardUserTid;
        table.users.push_back(std::move(user));
    }
    return table;
}

Result<std::vector<std::string>> jobNumbers(const std::vector<common::utils::CsvRecord>& records) {
    std::vector<std::string> numbers;
    if (records.size() < 2) return numbers;
    if (records.front().size() != 2) return Fail(kErrNumbersFormat);
    // The set only spots repeats; the vector keeps file order, so 7, 9, 7 gives 7, 9.
    std::set<std::string> seen;
    for (auto it = records.begin() + 1; it != records.end(); ++it)
        if (seen.insert((*it)[1]).second) numbers.push_back((*it)[1]);
    return numbers;
}

Result<int> userSrv::createIcUsers(const std::vector<mUser>& users) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    auto stored = dbCreateIcUsers(users, lk->Deadline());
    if (!stored) return stored;
    // Stored like any renewal, so a restart keeps the tag the devices were given.
    if (*stored > 0) (void)renewUserTag();
    return stored;
}

Status userSrv::updateFilterIc(const std::vector<std::string>& numbers) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    return dbUpdateFilterIc(numbers, lk->Deadline());
}

}  // namespace nv::system::user
