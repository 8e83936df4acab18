#include "common/paths/paths.hpp"
#include "nvserver/handler/handler.hpp"
#include "nvserver/handler/internal.hpp"

namespace nv::nvserver::handler {

std::vector<common::websrv::ApiRoute> Routes() {
    const common::websrv::BodyOptions json{.Limit = kJsonBodyLimit, .SpoolDir = ""};
    // A form past the limit still gets the size refusal; its body is dropped unread.
    const common::websrv::BodyOptions logo{.Limit = kLogoFormLimit, .SpoolDir = "", .AnswerOverLimit = true};
    // A package may be larger than memory should hold: it goes to a file as it arrives.
    const common::websrv::BodyOptions firmware{.Limit = kFirmwareFormLimit, .SpoolDir = common::paths::FirmwareDir()};
    return {
        {{"post", "/firmware/upload", kPermFirmware, Swupload, common::websrv::RouteClass::LongJob}, firmware},
        {{"get", "/server/state", "", GetSystemInfo}, json},
        {{"get", "/server/time", "", SyncTime}, json},
        {{"post", "/server/school/name/update", kPermSystem, SetSchoolName}, json},
        {{"post", "/server/school/logo/update", kPermSystem, UpdateLogoPic}, logo},
        {{"get", "/server/info", "", GetServerInfo}, json},
        {{"post", "/server/restart", kPermSystem, Restart}, json},
        {{"post", "/server/reboot", kPermSystem, Reboot}, json},
        {{"get", "/server/ntp/list", "", GetNtpList}, json},
        {{"post", "/server/ntp/delete", kPermSystem, DeleteNtp}, json},
        {{"post", "/server/ntp/new", kPermSystem, NewNtp}, json},
    };
}

}  // namespace nv::nvserver::handler
