// Camera addresses as users enter them. The address without its login holds no login,
// and a text with the login hidden no longer holds the password.
#include "fuzz.hpp"
#include "system/webrtc/stream/camera_address.hpp"
#include "system/webrtc/stream/stream.hpp"

namespace stream = nv::system::webrtc::stream;
using nv::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = nv::fuzz::Text(data, size);
    const std::string shown = stream::ShownAddress(text);
    const auto address = stream::SplitCameraAddress(text);
    if (!address) return 0;
    Check(shown == address->location, "the shown address is the address without its login");
    const auto again = stream::SplitCameraAddress(address->location);
    Check(again && again->location == address->location && again->user.empty() && again->password.empty(),
          "the address without its login holds none");
    const std::string log = "could not open " + std::string(text) + ": refused";
    const std::string hidden = stream::HideLogin(log, text, *address);
    // A password of '*' alone may be spelled by the mask itself.
    if (!address->password.empty() && address->password.find('*') == std::string::npos)
        Check(hidden.find(address->password) == std::string::npos, "the hidden text holds no password");
    return 0;
}
