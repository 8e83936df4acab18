#pragma once
// UI packages: sets of user-interface files for the room devices, uploaded as ZIP
// archives that carry a descriptor "ui_package.json". Each is unpacked into a folder of
// its own under paths::HomeFile("qml"), listed, handed back as a ZIP and sent to the
// caller's own devices through the device service; a further route replaces the clone
// of the "ui-repo" repository in paths::HomeFile("ui"). Six routes, each needing only a
// login; the sub-service "uipkg" has no actions.
#include "common/json/fields.hpp"
#include "srvmagn/records.hpp"

#include <string>
#include <vector>

namespace nv::system::uipkg {

// The descriptor of a package: the same keys in JSON and in its file.
struct mUi {
    std::string Id{};        // the package's identity and its folder's name
    std::string ServerId{};  // the "uuid" of the server that took the upload
    std::string Name{};
    std::string Description{};
    std::string Version{};
    std::string Git{};  // the author's repository reference
};
constexpr auto NvFields(std::type_identity<mUi>) {
    using common::json::Field;
    return std::tuple{Field("id", &mUi::Id),           Field("serverid", &mUi::ServerId),
                      Field("name", &mUi::Name),       Field("description", &mUi::Description),
                      Field("version", &mUi::Version), Field("git", &mUi::Git)};
}

// Files the service as the system service's sub-service "uipkg" and clears what an
// upload cut short by the end of the process left behind.
void Init();

// The six routes under /api.
std::vector<srvmagn::RouteHandler> Routes();

}  // namespace nv::system::uipkg
