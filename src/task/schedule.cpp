// The scheduled playlist: every item resolved on the bus and placed on the time line.
#include "srvmagn/srvmagn.hpp"
#include "task/model.hpp"

#include <any>

namespace nv::task {
namespace {

// Copies a playlist with its items resolved over the bus and laid on one time line in nanoseconds.
// Resolving comes first because placement needs the ScheDuration it sets. The running end of the
// line passes from item to item: an item without Start begins there, and one with Start moves it.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

void resolveMedia(taskItem& item) {
    auto answer = srvmagn::CallServiceApi(srvmagn::SystemSrv, "media/get", std::vector<std::string>{HexId(item.Id)});
    const auto* media = answer ? std::any_cast<std::vector<srvmagn::Media>>(&*answer) : nullptr;
    if (!media || media->empty()) {
        item.Name = kUnresolvedMedia;
        return;
    }
    const srvmagn::Media& m = media->front();
    item.Name = m.Name;
    item.MediaDuration = static_cast<int>(m.Duration);
    item.Url = m.Url;
    // The item's own Duration in seconds beats the media's length. With Duration 0 and a media
    // length of 2.5, this gives 2,500,000,000 while MediaDuration is cut to 2.
    item.ScheDuration = item.Duration != 0 ? std::int64_t(item.Duration) * kNanosPerSecond
                                           : static_cast<std::int64_t>(m.Duration * double(kNanosPerSecond));
}

void resolveControl(taskItem& item) {
    item.Duration = 0;
    item.ScheDuration = 0;
    auto answer = srvmagn::CallServiceApi(srvmagn::SystemSrv, "scenario/get", HexId(item.Id));
    if (const auto* scn = answer ? std::any_cast<srvmagn::Scenario>(&*answer) : nullptr) item.Name = scn->Name;
}

}  // namespace

std::vector<taskItem> GetScheduledTaskList(const std::vector<taskItem>& items) {
    std::vector<taskItem> out;
    out.reserve(items.size());
    std::int64_t end = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        taskItem item = items[i];
        if (item.Type == kItemMedia) resolveMedia(item);
        else if (item.Type == kItemControl) resolveControl(item);

        if (item.Start == 0) {
            item.ScheTime = end;
        } else {
            const std::int64_t s = std::int64_t(item.Start) * kNanosPerSecond;
            // An item whose Start has already been passed is marked with -1 and takes no time, so
            // end stays put for its successors.
            if (s < end) {
                item.ScheTime = -1;
                item.ScheDuration = 0;
            } else {
                item.ScheTime = s;
                // Start 10 lasting 30 s, followed by Start 25, is cut to 15 s. That leaves end at
                // 25, and the next item is placed; uncut, end would be 40 and the next item marked
                // -1.
                if (i + 1 < items.size() && items[i + 1].Start > 0) {
                    const std::int64_t n = std::int64_t(items[i + 1].Start) * kNanosPerSecond;
                    if (n > s && n < s + item.ScheDuration) item.ScheDuration = n - s;
                }
                end = s;
            }
        }
        end += item.ScheDuration;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace nv::task
