#pragma once
// Server administration: the server time, the cloud identity, the school's name and
// logo, restart and reboot, the NTP servers and the firmware package the devices
// fetch. The web front mounts Routes() with its own routes, before it listens.
#include "common/websrv/websrv.hpp"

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

}  // namespace nv::nvserver::handler
