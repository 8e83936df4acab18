// Storage operations on the collection "bootLogo".
#include "common/db/db.hpp"
#include "system/bootlogo/bootlogo_internal.hpp"

#include <limits>

namespace nv::system::bootlogo {
namespace {

using common::db::Collection;
using common::db::D;
using common::db::Oid;

const Collection& coll() {
    static const Collection c(kCollection);
    return c;
}

// limit × (page − 1), held at the largest skip instead of overflowing.
std::int64_t skipOf(std::int64_t limit, std::int64_t page) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Needs limit above 0, as it divides by it. Dividing first avoids the overflow that testing
    // the product would cause. Limit 20 and page 3 give 40; limit 2 with the largest page gives
    // kMax.
    if (page - 1 > kMax / limit) return kMax;
    return limit * (page - 1);
}

}  // namespace

Result<logoPage> dbGetBootLogoList(std::int64_t limit, std::int64_t page) {
    // Counting and finding are two separate queries, so a write between them can make the total
    // differ from the list.
    auto total = coll().CountDocuments(D{});
    if (!total) return std::unexpected(total.error());
    common::db::FindOpts opts;
    // This test also keeps skipOf from dividing by zero.
    if (limit > 0 && page > 0) {
        opts.limit = limit;
        opts.skip = skipOf(limit, page);
    }
    auto list = coll().Find<BootLogo>(D{}, opts);
    if (!list) return std::unexpected(list.error());
    return logoPage{*total, std::move(*list)};
}

Result<BootLogo> dbGetOneLogoBySum(const std::string& sum) {
    auto logo = coll().FindOne<BootLogo>(D{{"sum", sum}});
    // Turns "no documents" into a success with an empty ID, so that Upload can tell new content
    // from a failing store.
    if (!logo && common::db::IsNoDocuments(logo.error())) return BootLogo{};
    return logo;
}

Status dbUpdateBootLogo(const BootLogo& logo) {
    // The filter uses the id, so the upsert creates the record under the id that already names its
    // file.
    auto r = coll().UpdateOne(D{{"_id", Oid{logo.ID}}}, D{{"$set", logo}}, {.upsert = true});
    if (!r) return std::unexpected(r.error());
    return {};
}

Status dbDeleteBootLogo(const std::string& id) {
    // Only an error is passed on; the result is otherwise ignored, so an id without a record also
    // counts as deleted.
    if (auto n = coll().DeleteOne(D{{"_id", Oid{id}}}); !n) return std::unexpected(n.error());
    return {};
}

}  // namespace nv::system::bootlogo
