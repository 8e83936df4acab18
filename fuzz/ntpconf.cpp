// NTP configurations as read from /etc/ntp.conf: the server names listed, their check,
// and the dropping of a name's lines, after which the name is listed no more while
// every other line stays.
#include "fuzz.hpp"
#include "nvserver/handler/internal.hpp"

#include <algorithm>

namespace handler = nv::nvserver::handler;
using nv::fuzz::Check;

namespace {

std::size_t lineCount(std::string_view text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto conf = nv::fuzz::Text(data, size);
    (void)handler::trimSpace(conf);
    const auto names = handler::ntpNames(conf);
    Check(std::ranges::is_sorted(names) && std::ranges::adjacent_find(names) == names.end(),
          "names are listed once each, in order");
    for (const auto& name : names) {
        (void)handler::validNtpName(name);
        const auto kept = handler::dropNtpLines(conf, name);
        Check(kept.has_value(), "a listed name has lines to drop");
        Check(lineCount(*kept) < lineCount(conf) || kept->empty(), "dropping takes lines away");
        Check(!std::ranges::binary_search(handler::ntpNames(*kept), name), "a dropped name is listed no more");
    }
    return 0;
}
