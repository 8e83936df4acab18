// The route table and the handlers other than the upload.
#include "common/db/db.hpp"
#include "common/json/decode.hpp"
#include "common/websrv/context.hpp"
#include "nvserver/model/reply.hpp"
#include "system/media/media_internal.hpp"

namespace nv::system::media {
namespace {

using common::json::Field;

// Pid is a plain text field here, unlike in moveBody: newDir checks and normalizes it by hand,
// which gives an empty and a malformed parent id their own errors.
struct newDirBody {
    std::string Name{};
    std::string Pid{};
};
constexpr auto NvFields(std::type_identity<newDirBody>) {
    return std::tuple{Field("name", &newDirBody::Name), Field("pid", &newDirBody::Pid)};
}

struct deleteBody {
    std::vector<std::string> Id{};
};
constexpr auto NvFields(std::type_identity<deleteBody>) { return std::tuple{Field("id", &deleteBody::Id).Oid()}; }

struct moveBody {
    std::string Pid{};
    std::vector<std::string> Id{};
};
constexpr auto NvFields(std::type_identity<moveBody>) {
    return std::tuple{Field("pid", &moveBody::Pid).Oid(), Field("id", &moveBody::Id).Oid()};
}

struct updateBody {
    std::string Id{};
    std::string Name{};
};
constexpr auto NvFields(std::type_identity<updateBody>) {
    return std::tuple{Field("id", &updateBody::Id).Oid(), Field("name", &updateBody::Name)};
}

// The caller's name as the context holds it; the permission checks and service calls below work
// with this text.
std::string alias(const common::websrv::Context& c) { return c.GetString("alias"); }

void replyList(common::websrv::Context& c, const Result<std::vector<MediaT>>& list) { Reply(c, list); }

}  // namespace

void getMediaListHandler(common::websrv::Context& c) { replyList(c, gMediaSrv()->getMediaList(alias(c), c.Query("id"))); }

void getAllMediaDirsHandler(common::websrv::Context& c) { replyList(c, gMediaSrv()->getAllMediaDirs(alias(c))); }

// Every refusal is an empty 200 answer.
void downloadHandler(common::websrv::Context& c) {
    const std::string id = c.Query("id");
    if (!common::db::IsOidHex(id)) return c.Status(200);
    auto item = gMediaSrv()->getMediaInfo(id);
    // The order matters: the item may be read only once the lookup is known to have succeeded.
    // Folders and records without a type are refused because they are not files to send.
    if (!item || !canAct(alias(c), *item) || item->Type.empty() || item->Type == kTypeFolder) return c.Status(200);
    // The record's Url is not used as a path directly; storedFile has to turn it into one first
    // and may refuse.
    auto path = storedFile(item->Url);
    if (!path) return c.Status(200);
    // The content type is fixed, whatever the item's Type says, and the item's name goes along
    // with the file.
    c.File(common::websrv::FileReply{*path, "audio/mpeg", item->Name});
}

namespace {

Status newDir(common::websrv::Context& c) {
    newDirBody body;
    if (auto st = c.BindJSON(body); !st) return st;
    // An empty pid is refused before the lookup, so this route cannot create a folder without a
    // parent.
    if (body.Pid.empty()) return Fail(kErrUserLevelDir);
    // Lower case, as stored ids are: the walk finds children by the parent's id text.
    auto pid = common::json::NormalizeOid(body.Pid);
    if (!pid) return Fail(kErrBadPid);
    auto parent = gMediaSrv()->getMediaInfo(*pid);
    if (!parent) return std::unexpected(parent.error());
    // The parent must exist, be a folder and be open to the caller, checked in that order; the
    // first failure decides the error.
    if (parent->Type != kTypeFolder) return Fail(kErrNoParent);
    if (!canAct(alias(c), *parent)) return Fail(kErrNoPermission);
    // The new folder takes its owner from the parent, not from the caller: where canAct lets "a"
    // work in a folder owned by "b", the new folder belongs to "b" too.
    return gMediaSrv()->newMedia(MediaT{.Pid = *pid, .Name = body.Name, .Type = kTypeFolder, .Owner = parent->Owner});
}

Status deleteMedia(common::websrv::Context& c) {
    deleteBody body;
    if (auto st = c.BindJSON(body); !st) return st;
    // No permission is checked here, unlike in newDir; the alias goes to the service together with
    // the ids. The same holds for move and update.
    return gMediaSrv()->deleteMedia(alias(c), body.Id);
}

Status moveMedia(common::websrv::Context& c) {
    moveBody body;
    if (auto st = c.BindJSON(body); !st) return st;
    // The items come first and the target folder last, the reverse of the order in moveBody.
    return gMediaSrv()->moveMedia(alias(c), body.Id, body.Pid);
}

Status modifyMedia(common::websrv::Context& c) {
    updateBody body;
    if (auto st = c.BindJSON(body); !st) return st;
    // The name goes before the id. Both are strings, so swapping them would still compile.
    return gMediaSrv()->modifyMedia(alias(c), body.Name, body.Id);
}

}  // namespace

// The work sits in functions that return a Status, so an early return on any error still reaches
// the single Reply that answers the request.
void newDirHandler(common::websrv::Context& c) { Reply(c, newDir(c)); }
void deleteHandler(common::websrv::Context& c) { Reply(c, deleteMedia(c)); }
void moveHandler(common::websrv::Context& c) { Reply(c, moveMedia(c)); }
void updateHandler(common::websrv::Context& c) { Reply(c, modifyMedia(c)); }

// Each route asks for the "media" permission. That opens the route only; access to a single item
// is a separate question, settled by canAct in newDir and downloadHandler.
std::vector<srvmagn::RouteHandler> Routes() {
    return {
        {"get", "/media/list", "media", getMediaListHandler},
        {"get", "/media/dir/list", "media", getAllMediaDirsHandler},
        {"get", "/media/file/download", "media", downloadHandler},
        {"post", "/media/file/upload", "media", uploadHandler, common::websrv::RouteClass::LongJob},
        {"post", "/media/dir/new", "media", newDirHandler},
        {"post", "/media/delete", "media", deleteHandler},
        {"post", "/media/move", "media", moveHandler},
        {"post", "/media/update", "media", updateHandler},
    };
}

}  // namespace nv::system::media
