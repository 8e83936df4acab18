#pragma once
// Boot logos: the pictures room devices show while they start. One record per distinct
// content in the collection "bootLogo" and one file per record in paths::HomeFile("bootlogo"),
// which belongs to the installation. A chosen picture goes to the caller's own devices
// through the device service. Six routes, each needing only a login; the sub-service
// "bootlogo" has no actions.
#include "common/json/fields.hpp"
#include "srvmagn/records.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nv::system::bootlogo {

// One stored picture; its id's 24 hex digits are also its file's name.
struct BootLogo {
    std::string ID{};
    std::string Creator{};  // alias of the first uploader of this content
    std::string Sum{};      // lower-case hex SHA-256 of the file's bytes
    std::int64_t CreateAt = 0;  // Unix seconds of the first upload
    std::int64_t UpdateAt = 0;  // Unix seconds of the latest upload
};
constexpr auto NvFields(std::type_identity<BootLogo>) {
    using common::json::Field;
    return std::tuple{Field("_id", &BootLogo::ID).Oid(), Field("creator", &BootLogo::Creator),
                      Field("sum", &BootLogo::Sum), Field("create_at", &BootLogo::CreateAt),
                      Field("update_at", &BootLogo::UpdateAt)};
}

// Files the service as the system service's sub-service "bootlogo".
void Init();

// The six routes under /api.
std::vector<srvmagn::RouteHandler> Routes();

}  // namespace nv::system::bootlogo
