// The school logo and the firmware package. Each is written under a temporary name
// beside its file, then renamed, so a failed upload leaves the previous file whole
// and no reader (a browser, a device) ever gets part of one.
#include "common/httputils/httputils.hpp"
#include "common/paths/paths.hpp"
#include "common/utils/files.hpp"
#include "common/websrv/multipart.hpp"
#include "nvserver/handler/handler.hpp"
#include "nvserver/handler/internal.hpp"

namespace nv::nvserver::handler {
namespace {

using common::websrv::Context;
using common::websrv::FormFile;

constexpr mode_t kPublicFile = 0644;

// The form's file "file"; its data points into the request body.
Result<FormFile> formFile(const Context& c) {
    auto form = common::websrv::ParseMultipart(c.GetHeader("Content-Type"), c.BodyView());
    if (!form) return std::unexpected(form.error());
    const FormFile* file = form->File("file");
    if (!file) return Fail(kErrNoFile);
    return *file;
}

// The firmware route answers with "data" the empty text, and 406 for a refused file.
void firmwareReply(Context& c, int httpStatus, const Status& st) {
    c.JSON(httpStatus, common::httputils::DataRes{st ? 0 : 1, st ? "" : st.error().msg, ""});
}

}  // namespace

void UpdateLogoPic(Context& c) {
    if (c.BodyOverLimit()) return reply(c, Fail(kErrLogoSize));
    auto file = formFile(c);
    if (!file) return reply(c, std::unexpected(file.error()));
    if (file->Data.size() > kMaxLogoSize) return reply(c, Fail(kErrLogoSize));
    reply(c, common::utils::WriteFileAtomic(common::paths::LogoFile(), file->Data, kPublicFile));
}

void Swupload(Context& c) {
    auto file = formFile(c);
    if (!file) return firmwareReply(c, 406, std::unexpected(file.error()));
    if (!file->Filename.ends_with(".swu")) return firmwareReply(c, 406, Fail(kErrFirmwareName));
    firmwareReply(c, 200, common::utils::WriteFileAtomic(common::paths::FirmwarePackage(), file->Data, kPublicFile));
}

}  // namespace nv::nvserver::handler
