// The page cut, done in memory on every match.
#include "system/operation/operation_internal.hpp"

#include <algorithm>

namespace nv::system::operation {
namespace {

using wide = __int128;  // products of two 64-bit numbers never overflow in it

std::int64_t clampToSize(wide x, std::int64_t size) { return static_cast<std::int64_t>(std::clamp<wide>(x, 0, size)); }

}  // namespace

opPage cutPage(std::vector<opRecord> all, std::int64_t page, std::int64_t limit) {
    const auto count = static_cast<std::int64_t>(all.size());
    opPage out{.Count = count, .Operation = std::nullopt};
    // Both negative would put the page's end before its start: no page.
    if (page < 0 && limit < 0) return out;
    const wide start = std::max<wide>(wide{limit} * (wide{page} - 1), 0);
    if (start >= count) return out;
    wide end = wide{page} * limit;
    if (end > count || end <= 0) end = count;
    const auto first = all.begin() + clampToSize(start, count);
    const auto last = all.begin() + clampToSize(end, count);
    out.Operation = std::vector<opRecord>(std::make_move_iterator(first), std::make_move_iterator(last));
    return out;
}

}  // namespace nv::system::operation
