/*
 * Separates the login from a camera address and keeps it out of texts that are shown. splitLogin
 * finds the user info; SplitCameraAddress decodes it into user and password, while ShownAddress
 * just drops it. HideLogin cleans a longer text with the parts already split.
 */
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
        // Both hex digits must be there: "%4" at the end fails the whole text instead of being
        // kept as it stands.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%40" gives 4 * 16 + 0 = 64, the character "@".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    // An empty text is found at every position, so the loop would never end; HideLogin comes here
    // with one when there is no password.
    if (what.empty()) return;
    // The search goes on behind the inserted text; otherwise a password "*" would be found again
    // inside its own "***" for ever.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The user info of an address ("user:password@" before its host) apart from the rest.
struct LoginSplit {
    // Views the caller's address, so it must not outlive that text. None means no "@" at all,
    // while "@host" gives an empty login.
    std::optional<std::string_view> login;
    std::string location;  // the address without the user info
};

std::optional<LoginSplit> splitLogin(std::string_view address) {
    const auto schemeEnd = address.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const auto hostStart = schemeEnd + 3;
    const auto authorityEnd = address.find_first_of("/?#", hostStart);
    const auto authority = address.substr(hostStart, authorityEnd == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : authorityEnd - hostStart);
    // The last "@" ends the login, so "u:p@q@h" has the login "u:p@q" and the host "h". Looking
    // only before the path keeps an "@" in a path or query out of it.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return LoginSplit{std::nullopt, std::string(address)};
    std::string location(address.substr(0, hostStart));
    location += address.substr(hostStart + at + 1);
    return LoginSplit{authority.substr(0, at), std::move(location)};
}

}  // namespace

std::optional<CameraAddress> SplitCameraAddress(std::string_view address) {
    auto split = splitLogin(address);
    if (!split) return std::nullopt;
    if (!split->login) return CameraAddress{std::move(split->location), {}, {}};
    // Split before decoding, so an encoded "%3A" in the user name is not taken for the separator.
    // Only the first colon counts: "u:a:b" has the password "a:b".
    const auto colon = split->login->find(':');
    auto user = percentDecode(split->login->substr(0, colon));
    auto password =
        percentDecode(colon == std::string_view::npos ? std::string_view{} : split->login->substr(colon + 1));
    if (!user || !password) return std::nullopt;
    return CameraAddress{std::move(split->location), std::move(*user), std::move(*password)};
}

std::string HideLogin(std::string text, std::string_view fullAddress, const CameraAddress& address) {
    replaceAll(text, fullAddress, address.location);
    replaceAll(text, address.password, "***");
    return text;
}

// Also for a login that cannot be read: it is still a login.
std::string ShownAddress(std::string_view address) {
    auto split = splitLogin(address);
    if (!split) return std::string(address);
    return std::move(split->location);
}

}  // namespace nv::system::webrtc::stream
