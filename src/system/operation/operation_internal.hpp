#pragma once
// Parts of the operations log that its own files share and tests reach directly.
#include "common/db/deadline.hpp"
#include "common/utils/error.hpp"
#include "common/utils/timedmutex.hpp"
#include "srvmagn/srvmagn.hpp"
#include "system/operation/operation.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nv::system::operation {

// The database's own refusal of a $in without a list, given before the database is asked
// so that every server answers alike.
inline constexpr const char* kErrInNeedsArray = "$in needs an array";

inline constexpr const char* kXlsxContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
inline constexpr const char* kXlsxDisposition = "attachment; filename=operations.xlsx";

// One page of a query: "operation" is null when the page is empty.
struct opPage {
    std::int64_t Count = 0;
    std::optional<std::vector<opRecord>> Operation{};
};
constexpr auto NvFields(std::type_identity<opPage>) {
    using common::json::Field;
    return std::tuple{Field("count", &opPage::Count), Field("operation", &opPage::Operation)};
}

// The page of `all` (sorted, every match) that page and limit name; Count is all.size().
opPage cutPage(std::vector<opRecord> all, std::int64_t page, std::int64_t limit);

// --- storage operations on the collection; they take no lock of their own
// Gives the entry a fresh id, and the current second when it has no time.
Result<opRecord> dbNewOperation(opRecord rec, common::db::Deadline deadline = common::db::CallDeadline());
Result<opPage> dbQueryOperation(const opQuery& q, common::db::Deadline deadline = common::db::CallDeadline());
// Sets every field but the time on the entry with the record's id.
Status dbModifyOperation(const opRecord& rec, common::db::Deadline deadline = common::db::CallDeadline());
Status dbDeleteOperation(const std::optional<std::vector<std::string>>& oids,
                         common::db::Deadline deadline = common::db::CallDeadline());

// "2023-09-01 07:45:00" in the process's time zone; the Unix seconds themselves when
// the time has no calendar date.
std::string timeText(std::int64_t unixSeconds);
// The entries as an XLSX workbook, header row first.
Result<std::string> buildWorkbook(const std::vector<opRecord>& entries);

// The service: one lock, so the log's operations run one at a time.
class operaSrv : public srvmagn::MicroSrv {
public:
    std::vector<faultType> getFaultTypes();
    Result<opRecord> create(const opRecord& rec);
    Result<opPage> query(const opQuery& q);
    Status update(const opRecord& rec);
    Status remove(const std::optional<std::vector<std::string>>& oids);
    // The workbook of the query's page.
    Result<std::string> exportOperation(const opQuery& q);

    // Every action answers nothing, without error.
    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override;

private:
    common::utils::TimedMutex lock;  // storage calls wait for it by their deadline
};

std::shared_ptr<operaSrv>& gOperaSrv();

}  // namespace nv::system::operation
