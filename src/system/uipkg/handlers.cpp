// The route table and its handlers. JSON replies are the plain reply record.
#include "common/websrv/context.hpp"
#include "common/websrv/multipart.hpp"
#include "nvserver/model/loginuser.hpp"
#include "nvserver/model/reply.hpp"
#include "system/uipkg/uipkg_internal.hpp"

namespace nv::system::uipkg {
namespace {

using common::json::Field;
using common::websrv::Context;
using nvserver::model::LoginUser;
using nvserver::model::Reply;

// Body of the delete request; Id starts out empty, a value checkId refuses.
struct idBody {
    std::string Id{};
};
constexpr auto NvFields(std::type_identity<idBody>) { return std::tuple{Field("id", &idBody::Id)}; }

struct dispatchBody {
    std::string Id{};
    std::vector<std::string> Device{};
};
// The JSON keys are lower case and "device" is singular, although it carries a list.
constexpr auto NvFields(std::type_identity<dispatchBody>) {
    return std::tuple{Field("id", &dispatchBody::Id), Field("device", &dispatchBody::Device)};
}

// The refusal of a request's package id, if any.
Status checkId(const std::string& id) {
    // isPlainName refuses an empty id as well; testing it first gives that case its own message.
    if (id.empty()) return Fail(kErrNoId);
    // The id becomes part of a path, so this must pass before the service is called: "../x" is
    // refused for its slash.
    if (!isPlainName(id)) return Fail(kErrBadId);
    return {};
}

void getUiList(Context& c) { Reply(c, gUiSrv()->getList()); }

Status upload(const Context& c) {
    auto form = common::websrv::ParseMultipart(c.GetHeader("Content-Type"), c.BodyView());
    if (!form) return std::unexpected(form.error());
    // `part` is obtained from `form`, so `form` has to stay alive until the service call returns.
    const auto* part = form->File(kFileField);
    if (!part) return Fail(kErrNoFile);
    return gUiSrv()->uplaod(*part);
}

void uploadUi(Context& c) { Reply(c, upload(c)); }

void downloadUi(Context& c) {
    const std::string id = c.Query("id");
    // This route answers with a file, so its failures are plain text with an HTTP status instead
    // of the JSON reply.
    if (!checkId(id)) return c.String(404, "Not Found");
    auto archive = gUiSrv()->downlaod(id);
    if (!archive) return c.String(500, archive.error().msg);
    // The file name is the same for every package and does not carry the id.
    c.SetHeader("Content-Disposition", "attachment; filename=qml.zip");
    c.Data(200, "application/zip", std::move(*archive));
}

// Parses the body, checks the id, then narrows the device list before the service packs anything.
Status dispatch(const Context& c) {
    dispatchBody body;
    if (auto st = c.BindJSON(body); !st) return st;
    if (auto st = checkId(body.Id); !st) return st;
    // Only the caller's own devices get the package.
    const auto* user = c.GetAs<std::shared_ptr<LoginUser>>("user");
    // Both a missing user entry and a null user pointer give an empty list, so without a login
    // record no device is named.
    const auto devs = user && *user ? (*user)->KeepOwnDevices(body.Device) : std::vector<std::string>{};
    return gUiSrv()->dispatch(devs, body.Id);
}

void dispatchUi(Context& c) { Reply(c, dispatch(c)); }

// The id check matters most here, since the service removes the folder this id names with
// everything in it.
Status remove(const Context& c) {
    idBody body;
    if (auto st = c.BindJSON(body); !st) return st;
    if (auto st = checkId(body.Id); !st) return st;
    return gUiSrv()->remove(body.Id);
}

void deleteUi(Context& c) { Reply(c, remove(c)); }

void syncUIResository(Context& c) { Reply(c, gUiSrv()->syncUIResository()); }

}  // namespace

// Upload and sync, which unpack an archive and clone a repository, are marked LongJob; the other
// four keep the default class.
std::vector<srvmagn::RouteHandler> Routes() {
    return {
        {"get", "/server/ui/list", "", getUiList},
        {"post", "/server/ui/upload", "", uploadUi, common::websrv::RouteClass::LongJob},
        {"get", "/server/ui/download", "", downloadUi},
        {"post", "/server/ui/dispatch", "", dispatchUi},
        {"post", "/server/ui/delete", "", deleteUi},
        {"post", "/server/ui/sync", "", syncUIResository, common::websrv::RouteClass::LongJob},
    };
}

}  // namespace nv::system::uipkg
