#pragma once
// The system service, bus service 2: passes each call "sub-service/action" to the
// sub-service filed under that name. At start it makes sure an NTP daemon keeps the
// clock, mounts the version and information routes and runs the bus receiver "sytem".
#include "common/json/json.hpp"
#include "common/utils/error.hpp"
#include "srvmagn/records.hpp"
#include "srvmagn/srvmagn.hpp"

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nv::common::websrv {
class Context;
}

namespace nv::system {

inline constexpr const char* version = "1.5.25\n";

inline constexpr const char* kErrSubService = "incorrect sub services";
inline constexpr const char* kErrAction = "incorrect action";

// Creates the logger "system" and registers the service on the bus as SystemSrv.
void Init();

// Files a sub-service under its name ("user", "media", "scenario", ...); calls to
// "<name>/<action>" reach it from then on.
void RegisterSubSrv(const std::string& name, std::shared_ptr<srvmagn::MicroSrv> service);

using srvmagn::TextArg;

using RegisterApiFunc = std::function<void(const srvmagn::RouteHandler&)>;

// Runs the NTP check, passes each route of Routes() to `registerApi` and starts the
// bus receiver. Called once by the main sequence.
void Start(const RegisterApiFunc& registerApi);

// The package's route table.
std::vector<srvmagn::RouteHandler> Routes();

struct infoItem {
    std::string Name;
    common::json::Value Value;
};
constexpr auto NvFields(std::type_identity<infoItem>) {
    using common::json::Field;
    return std::tuple{Field("name", &infoItem::Name), Field("value", &infoItem::Value)};
}

void GetConfigVersion(common::websrv::Context& c);
void GetSystemInfo(common::websrv::Context& c);

}  // namespace nv::system
