#include "system/webrtc/stream/camera_address.hpp"

#include "system/webrtc/stream/stream.hpp"

namespace nv::system::webrtc::stream {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

std::optional<CameraAddress> SplitCameraAddress(std::string_view address) {
    const auto schemeEnd = address.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const auto hostStart = schemeEnd + 3;
    const auto authorityEnd = address.find_first_of("/?#", hostStart);
    const auto authority = address.substr(hostStart, authorityEnd == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : authorityEnd - hostStart);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return CameraAddress{std::string(address), {}, {}};
    const auto login = authority.substr(0, at);
    const auto colon = login.find(':');
    auto user = percentDecode(login.substr(0, colon));
    auto password = percentDecode(colon == std::string_view::npos ? std::string_view{} : login.substr(colon + 1));
    if (!user || !password) return std::nullopt;
    std::string location(address.substr(0, hostStart));
    location += address.substr(hostStart + at + 1);
    return CameraAddress{std::move(location), std::move(*user), std::move(*password)};
}

std::string HideLogin(std::string text, std::string_view fullAddress, const CameraAddress& address) {
    replaceAll(text, fullAddress, address.location);
    replaceAll(text, address.password, "***");
    return text;
}

std::string ShownAddress(std::string_view address) {
    const auto split = SplitCameraAddress(address);
    if (!split) return std::string(address);
    return split->location;
}

}  // namespace nv::system::webrtc::stream
