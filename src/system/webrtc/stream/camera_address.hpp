#pragma once
// A camera's address with its login taken apart: the login goes to the client as its
// own settings, and only the address without it is ever logged or passed on.
#include <optional>
#include <string>
#include <string_view>

namespace nv::system::webrtc::stream {

struct CameraAddress {
    std::string location;  // the address without "user:password@"
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
};

// None for an address without "://" or with a login that is not well percent-encoded.
std::optional<CameraAddress> SplitCameraAddress(std::string_view address);

// The text with every copy of the full address and of the password replaced, for texts
// from libraries that may quote the address they were given.
std::string HideLogin(std::string text, std::string_view fullAddress, const CameraAddress& address);

}  // namespace nv::system::webrtc::stream
