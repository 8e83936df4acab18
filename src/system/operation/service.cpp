// The service object: each operation holds the lock for its whole run.
#include "common/db/deadline.hpp"
#include "system/operation/operation_internal.hpp"
#include "system/system.hpp"

namespace nv::system::operation {

// The static is built once, on the first call, even when threads race for it. Init files this same
// object, so callers from either side share one lock.
std::shared_ptr<operaSrv>& gOperaSrv() {
    static auto srv = std::make_shared<operaSrv>();
    return srv;
}

void Init() { RegisterSubSrv("operations", gOperaSrv()); }

// Waits for the lock with no deadline of its own, unlike the storage operations. The caller gets a
// copy of the list.
std::vector<faultType> operaSrv::getFaultTypes() {
    std::scoped_lock lk(lock);
    return gFaultType;
}

Result<opRecord> operaSrv::create(const opRecord& rec) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    return dbNewOperation(rec, lk->Deadline());
}

Result<opPage> operaSrv::query(const opQuery& q) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    return dbQueryOperation(q, lk->Deadline());
}

Status operaSrv::update(const opRecord& rec) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    return dbModifyOperation(rec, lk->Deadline());
}

Status operaSrv::remove(const std::optional<std::vector<std::string>>& oids) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    return dbDeleteOperation(oids, lk->Deadline());
}

Result<std::string> operaSrv::exportOperation(const opQuery& q) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    // Calls the storage function rather than query(), which would try to take the lock already
    // held here. The export therefore holds the page that the same body would list, not every
    // match.
    auto page = dbQueryOperation(q, lk->Deadline());
    if (!page) return std::unexpected(page.error());
    // An empty page carries no list; it becomes a workbook with the header row alone.
    return buildWorkbook(page->Operation.value_or(std::vector<opRecord>{}));
}

Result<std::any> operaSrv::MicroSrvApi(const std::string&, const srvmagn::Args&) { return std::any{}; }

}  // namespace nv::system::operation
