// The route table and its handlers; every reply is the envelope of a code.
#include "common/db/db.hpp"
#include "common/httputils/httputils.hpp"
#include "common/json/decode.hpp"
#include "common/utils/posix.hpp"
#include "common/utils/utils.hpp"
#include "common/websrv/context.hpp"
#include "common/websrv/multipart.hpp"
#include "nvserver/model/loginuser.hpp"
#include "system/bootlogo/bootlogo_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace nv::system::bootlogo {
namespace {

using common::httputils::ApiCode;
using common::httputils::Response;
using common::json::Field;
using common::websrv::Context;
using nvserver::model::LoginUser;

constexpr ApiCode kOk = 0;
constexpr ApiCode kFailed = 1;
constexpr ApiCode kNoId = 10007;
constexpr ApiCode kNoResource = 10012;

struct listBody {
    std::int64_t Limit = 0;
    std::int64_t Page = 0;
};
constexpr auto NvFields(std::type_identity<listBody>) {
    return std::tuple{Field("limit", &listBody::Limit), Field("page", &listBody::Page)};
}

struct idBody {
    std::string Id{};
};
constexpr auto NvFields(std::type_identity<idBody>) { return std::tuple{Field("id", &idBody::Id)}; }

struct dispatchBody {
    std::string Id{};
    std::vector<std::string> Device{};
};
constexpr auto NvFields(std::type_identity<dispatchBody>) {
    return std::tuple{Field("id", &dispatchBody::Id), Field("device", &dispatchBody::Device)};
}

struct uploadCounts {
    int Success = 0;
    int Failed = 0;
};
constexpr auto NvFields(std::type_identity<uploadCounts>) {
    return std::tuple{Field("success", &uploadCounts::Success), Field("failed", &uploadCounts::Failed)};
}

// Sends the error's text as the reply's value under code 1, the general failure; the codes for a
// missing id or picture go out without text.
void fail(Context& c, const Error& e) { Response(c, kFailed, common::json::Value(e.msg)); }

// Null when the context holds no "user" of exactly this pointer type, so callers must test the
// result before using it.
std::shared_ptr<LoginUser> caller(const Context& c) {
    const auto* user = c.GetAs<std::shared_ptr<LoginUser>>("user");
    return user ? *user : nullptr;
}

// The id of a logo in lower case, or the code that refuses it: an empty id, or one that
// can name no file of the folder (not 24 hex digits: a path among others).
std::expected<std::string, ApiCode> logoId(std::string_view id) {
    // The order picks the code: "" gives 10007, "../x" gives 10012. Only text that passes both
    // checks may become part of a file path.
    if (id.empty()) return std::unexpected(kNoId);
    if (!common::db::IsOidHex(id)) return std::unexpected(kNoResource);
    // The dereference relies on the hex check above. Lower case matters because the id is also the
    // file's name, and file names can be case-sensitive.
    return *common::json::NormalizeOid(id);
}

std::string localTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills a local buffer instead of shared static storage, so handlers on several
    // threads can format times at once.
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

void listHandler(Context& c) {
    listBody body;
    if (auto st = c.BindJSON(body); !st) return fail(c, st.error());
    auto page = gLogoSrv()->GetList(body.Limit, body.Page);
    if (!page) return fail(c, page.error());
    // The total counts the whole collection, not the page: 45 records read with limit 20 and page
    // 3 give a total of 45 and a list of 5.
    Response(c, kOk, common::json::ToValue(common::httputils::ListRes{page->Total, common::json::ToValue(page->List)}));
}

// A file that fails does not stop the ones after it, and the reply has code 0 even then. Three
// files of which one fails answer success 2 and failed 1, so the client must read the counts.
void uploadHandler(Context& c) {
    auto form = common::websrv::ParseMultipart(c.GetHeader("Content-Type"), c.BodyView());
    if (!form) return fail(c, form.error());
    const auto user = caller(c);
    const LoginUser nobody;
    uploadCounts counts;
    for (const auto& part : form->Files) {
        // Parts under another field name are skipped and enter neither count.
        if (part.Field != kFilesField) continue;
        if (auto st = gLogoSrv()->Upload(user ? *user : nobody, part); st) {
            ++counts.Success;
        } else {
            ++counts.Failed;
            std::printf("[%s]upload boot logo failed %s\n", localTimeText().c_str(), st.error().msg.c_str());
            std::fflush(stdout);
        }
    }
    Response(c, kOk, common::json::ToValue(counts));
}

void viewHandler(Context& c) {
    idBody body;
    if (auto st = c.BindJSON(body); !st) return fail(c, st.error());
    auto id = logoId(body.Id);
    if (!id) return Response(c, id.error());
    auto b64 = common::utils::GetFileB64(logoFile(*id));
    if (!b64) return fail(c, b64.error());
    Response(c, kOk, common::json::Value(kDataUrlPrefix + *b64));
}

void downloadHandler(Context& c) {
    auto id = logoId(c.Query("id"));
    if (!id) return Response(c, id.error());
    // The offered name carries the time of the request in Unix seconds, not the logo's id.
    const std::string name = "boot_logo_" + std::to_string(std::time(nullptr)) + ".png";
    const std::string path = logoFile(*id);
    common::utils::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A missing file gets the same code as a malformed id; other open errors are reported with
        // the system's text. errno must be read before another call can change it.
        if (errno == ENOENT) return Response(c, kNoResource);
        return fail(c, Error("open " + path + ": " + std::strerror(errno)));
    }
    // The longest signature that detectContentType knows has 14 bytes, so one short read of the
    // beginning is enough to tell the type.
    char head[512];
    const ssize_t n = ::read(fd.get(), head, sizeof head);
    c.SetHeader("Content-Disposition", "attachment;filename=\"" + name + "\"");
    // An empty file or a failed read leaves an empty head, which matches no signature and is
    // announced as application/octet-stream.
    c.File({path, detectContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0)), ""});
}

void dispatchHandler(Context& c) {
    dispatchBody body;
    if (auto st = c.BindJSON(body); !st) return fail(c, st.error());
    auto id = logoId(body.Id);
    if (!id) return Response(c, id.error());
    const auto user = caller(c);
    // The requested devices are filtered through the login user. Without a user the list is empty,
    // and the message is still published with no devices in it.
    const std::vector<std::string> devs = user ? user->KeepOwnDevices(body.Device) : std::vector<std::string>{};
    // Only a missing file is answered here. Any other access error falls through to Dispatch,
    // which reads the file and reports its own error.
    if (::access(logoFile(*id).c_str(), F_OK) != 0 && errno == ENOENT) return Response(c, kNoResource);
    if (auto st = gLogoSrv()->Dispatch(*id, devs); !st) return fail(c, st.error());
    Response(c, kOk);
}

void deleteHandler(Context& c) {
    idBody body;
    if (auto st = c.BindJSON(body); !st) return fail(c, st.error());
    if (body.Id.empty()) return Response(c, kNoId);
    // Unlike the other routes, a malformed id here answers code 1 with an error text. The file is
    // not looked at, so a record can be deleted even when its picture is gone.
    if (!common::db::IsOidHex(body.Id)) return fail(c, Error(common::json::kErrInvalidOid));
    if (auto st = gLogoSrv()->DeleteLogo(*common::json::NormalizeOid(body.Id)); !st) return fail(c, st.error());
    Response(c, kOk);
}

}  // namespace

// Upload alone is classed as a long job, since one request can carry many files to hash and write;
// the other routes keep the default class.
std::vector<srvmagn::RouteHandler> Routes() {
    return {
        {"post", "/server/bootlogo/list", "", listHandler},
        {"post", "/server/bootlogo/upload", "", uploadHandler, common::websrv::RouteClass::LongJob},
        {"get", "/server/bootlogo/download", "", downloadHandler},
        {"post", "/server/bootlogo/dispatch", "", dispatchHandler},
        {"post", "/server/bootlogo/view", "", viewHandler},
        {"post", "/server/bootlogo/delete", "", deleteHandler},
    };
}

}  // namespace nv::system::bootlogo
