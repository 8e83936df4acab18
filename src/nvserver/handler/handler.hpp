#pragma once
// Handlers of the routes that the web front mounts in its own /api list, before it
// listens: server administration (the server time, the cloud identity, the school's
// name and logo, restart and reboot, the NTP servers and the firmware package the
// devices fetch) and the IoT device model catalogue with its trees and its sync.
#include "common/websrv/websrv.hpp"

#include <string>
#include <vector>

namespace nv::nvserver::handler {

// The route table, each row with the body limit of its route.
std::vector<common::websrv::ApiRoute> Routes();

void SyncTime(common::websrv::Context& c);
void GetSystemInfo(common::websrv::Context& c);
void SetSchoolName(common::websrv::Context& c);
void UpdateLogoPic(common::websrv::Context& c);
void GetServerInfo(common::websrv::Context& c);
void Restart(common::websrv::Context& c);
void Reboot(common::websrv::Context& c);
void GetNtpList(common::websrv::Context& c);
void DeleteNtp(common::websrv::Context& c);
void NewNtp(common::websrv::Context& c);
void Swupload(common::websrv::Context& c);

struct Route {
    std::string Method;  // as HTTP spells it: "GET", "POST", "DELETE"
    std::string Path;    // under /api
    common::websrv::HandlerFunc Handler;
    common::websrv::RouteClass Class = common::websrv::RouteClass::Storage;
};

// The twelve routes of the catalogue, in the front's order.
std::vector<Route> IotModelRoutes();

}  // namespace nv::nvserver::handler
