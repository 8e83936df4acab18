#include "common/httputils/httputils.hpp"
#include "common/websrv/context.hpp"
#include "system/system.hpp"

#include <boost/json/object.hpp>

namespace nv::system {

std::vector<srvmagn::RouteHandler> Routes() {
    return {
        {"get", "/server/version", "", GetConfigVersion},
        {"get", "/system/info", "", GetSystemInfo},
    };
}

void GetConfigVersion(common::websrv::Context& c) {
    // The plain reply record {status, msg, data}, with the empty message of success.
    boost::json::object body;
    body["status"] = 0;
    body["msg"] = "";
    body["data"] = version;
    c.JSON(200, body);
}

void GetSystemInfo(common::websrv::Context& c) {
    const std::vector<infoItem> items{{"软件版本", version}};
    common::httputils::Response(c, 0, common::json::ToValue(items));
}

}  // namespace nv::system
