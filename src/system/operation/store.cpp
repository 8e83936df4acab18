// Storage operations on the collection "operation". Entries are found by "oid" only.
#include "common/db/db.hpp"
#include "system/operation/operation_internal.hpp"

#include <chrono>

namespace nv::system::operation {
namespace {

using common::db::A;
using common::db::Collection;
using common::db::D;

Collection coll(common::db::Deadline deadline = common::db::CallDeadline()) {
    return Collection(kCollection, deadline);
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The conditions in a fixed order, each from a typed value, so no body becomes an operator.
D queryFilter(const opQuery& q) {
    A conditions;
    bool any = false;
    auto add = [&](const D& cond) {
        conditions.Add(cond);
        any = true;
    };
    // Both time bounds are inclusive. Start 100 and Stop 200 give {"$and": [{"time": {"$gte":
    // 100}}, {"time": {"$lte": 200}}]}.
    if (q.Start) add(D{{"time", D{{"$gte", *q.Start}}}});
    if (q.Stop) add(D{{"time", D{{"$lte", *q.Stop}}}});
    if (q.Operator) add(D{{"operator", *q.Operator}});
    if (q.Fault) add(D{{"fault", *q.Fault}});
    if (q.Location) add(D{{"location", *q.Location}});
    // The database refuses an $and over an empty list, so no conditions means the empty filter,
    // which matches every entry.
    if (!any) return D{};
    return D{{"$and", conditions}};
}

D byId(const std::string& oid) { return D{{"oid", oid}}; }

}  // namespace

Result<opRecord> dbNewOperation(opRecord rec, common::db::Deadline deadline) {
    // Replaces whatever id the caller sent.
    rec.Id = common::db::NewOid();
    if (!rec.Time) rec.Time = nowSeconds();
    if (auto id = coll(deadline).InsertOne(rec); !id) return std::unexpected(id.error());
    return rec;
}

Result<opPage> dbQueryOperation(const opQuery& q, common::db::Deadline deadline) {
    // Newest first. Every match is loaded because cutPage needs the full list for its count: 25
    // matches with page 2 and limit 10 give Count 25 and the entries at indexes 10 to 19. Limit 0
    // gives them all.
    auto all = coll(deadline).Find<opRecord>(queryFilter(q), {.sort = D{{"time", -1}}});
    if (!all) return std::unexpected(all.error());
    return cutPage(std::move(*all), q.Page, q.Limit);
}

Status dbModifyOperation(const opRecord& rec, common::db::Deadline deadline) {
    // Read first, because the stored time has to go into the write; if the read fails, nothing is
    // written.
    auto stored = coll(deadline).FindOne<opRecord>(byId(rec.Id));
    if (!stored) return std::unexpected(stored.error());
    // Starts from the request, not from the stored entry, so the time is the one value carried
    // over.
    opRecord changed = rec;
    changed.Time = stored->Time;
    if (auto r = coll().UpdateOne(byId(rec.Id), D{{"$set", changed}}); !r) return std::unexpected(r.error());
    return {};
}

Status dbDeleteOperation(const std::optional<std::vector<std::string>>& oids, common::db::Deadline deadline) {
    // Only an absent list is refused. An empty one goes through, matches nothing and deletes
    // nothing.
    if (!oids) return Fail(kErrInNeedsArray);
    if (auto n = coll(deadline).DeleteMany(D{{"oid", D{{"$in", *oids}}}}); !n) return std::unexpected(n.error());
    return {};
}

}  // namespace nv::system::operation
