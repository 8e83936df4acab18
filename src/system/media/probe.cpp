#include "system/media/probe.hpp"

#include "common/utils/exec.hpp"

#include <charconv>
#include <cmath>

namespace nv::system::media {

bool looksLikeMpegAudio(std::string_view head) {
    if (head.starts_with("ID3")) return true;
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
}

Result<mMediaInfo> probeFile(const std::string& path) {
    // Only the file protocol, and the path spelled as a file URL, so neither the name nor
    // the content can make ffprobe open anything else.
    auto out = common::utils::ExecCmdWithResult(
        "ffprobe",
        {"-v", "quiet", "-protocol_whitelist", "file", "-show_format", "-print_format", "json", "-show_streams",
         "file:" + path},
        kProbeTimeout);
    if (!out) return std::unexpected(out.error());
    return common::json::Unmarshal<mMediaInfo>(*out);
}

double parseDecimal(std::string_view text) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(v)) return 0;
    return v;
}

int parseInteger(std::string_view text) {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return v;
}

}  // namespace nv::system::media
