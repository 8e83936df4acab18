#pragma once
// Records that travel on the bus.
#include "common/json/fields.hpp"
#include "common/websrv/routeclass.hpp"

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace nv::common::websrv {
class Context;
}

namespace nv::srvmagn {

using Bytes = std::string;

// One row of a package's HTTP route table.
struct RouteHandler {
    std::string Method;  // "post" gives POST, anything else GET
    std::string Path;    // under /api
    std::string Auth;    // permission name, empty for none
    std::function<void(common::websrv::Context&)> Handler;
    // Where the handler runs; most read storage.
    common::websrv::RouteClass Class = common::websrv::RouteClass::Storage;
};

struct Media {
    std::string Id;
    std::string Name;
    std::string Type;
    double Duration = 0;  // seconds
    std::string Url;      // absolute path of the audio file
};
constexpr auto NvFields(std::type_identity<Media>) {
    using common::json::Field;
    return std::tuple{Field("id", &Media::Id), Field("name", &Media::Name), Field("type", &Media::Type),
                      Field("duration", &Media::Duration), Field("Url", &Media::Url)};
}

struct Scenario {
    std::string Id;
    std::string AlterId;
    std::string Name;
    bool Standby = false;
};
constexpr auto NvFields(std::type_identity<Scenario>) {
    using common::json::Field;
    return std::tuple{Field("id", &Scenario::Id).OmitEmpty(), Field("alterid", &Scenario::AlterId).OmitEmpty(),
                      Field("name", &Scenario::Name), Field("standby", &Scenario::Standby)};
}

struct RTCStream {
    std::string VideoLocal;
    std::string AudioLocal;
    std::string VideoRemote;
    std::string AudioRemote;
};

struct TaskStreamPackage {
    std::string TaskID;
    Bytes Package;  // one marshalled RTP packet
};

struct DevScenaCtrl {
    std::vector<std::string> Devs;
    std::string Screnario;  // a scenario id, or "active"
    bool Force = false;
};

struct DevBootLogoPkg {
    std::vector<std::string> Devs;
    Bytes LogoData;  // Base64 text of the PNG file
};

struct DevUiPkg {
    std::vector<std::string> Devs;
    Bytes UiDate;  // ZIP archive of one UI package
};

struct DevUserCtrl {
    std::vector<std::string> Devs;
    Bytes User;
    std::map<std::string, Bytes> DevUser;  // device id -> JSON user list
};

}  // namespace nv::srvmagn
