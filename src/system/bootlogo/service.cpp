// The service's operations: list, upload, dispatch and delete.
#include "common/db/db.hpp"
#include "common/paths/paths.hpp"
#include "common/utils/utils.hpp"
#include "common/websrv/multipart.hpp"
#include "nvserver/model/loginuser.hpp"
#include "srvmagn/devsrv.hpp"
#include "system/bootlogo/bootlogo_internal.hpp"
#include "system/system.hpp"

#include "common/utils/date.hpp"

#include <filesystem>
#include <system_error>

namespace nv::system::bootlogo {
std::string logoDir() { return common::paths::HomeFile("bootlogo"); }

std::string logoFile(const std::string& id) { return logoDir() + "/" + id; }

// Created on first use, which C++ makes thread-safe for a local static. Init registers this same
// instance that the handlers call.
std::shared_ptr<bootLogoSrv>& gLogoSrv() {
    static auto srv = std::make_shared<bootLogoSrv>();
    return srv;
}

void Init() { RegisterSubSrv("bootlogo", gLogoSrv()); }

Result<logoPage> bootLogoSrv::GetList(std::int64_t limit, std::int64_t page) { return dbGetBootLogoList(limit, page); }

// The content's hash decides identity: uploading the same bytes twice keeps one record with its
// id, creator and creation time, and only UpdateAt moves on.
Status bootLogoSrv::Upload(const nvserver::model::LoginUser& user, const common::websrv::FormFile& part) {
    auto sum = common::utils::GetSHA256FromString(part.Data);
    if (!sum) return std::unexpected(sum.error());
    auto logo = dbGetOneLogoBySum(*sum);
    if (!logo) return std::unexpected(logo.error());
    // An empty ID is how dbGetOneLogoBySum says that no record has this sum. The new id must be
    // set before logoFile builds a path from it.
    const bool fresh = logo->ID.empty();
    if (fresh) *logo = BootLogo{common::db::NewOid(), user.UserRecord().Alias, *sum, common::utils::UnixNow(), 0};
    logo->UpdateAt = common::utils::UnixNow();

    // The folder belongs to the installation: without it the upload fails, as nothing here makes it.
    std::error_code ec;
    if (!std::filesystem::is_directory(logoDir(), ec)) return Fail("open " + logoDir() + ": no such directory");
    const std::string path = logoFile(logo->ID);
    // The file is written before the record, so a failed write never leaves a new record without
    // its picture.
    if (auto st = common::utils::WriteFileAtomic(path, part.Data, kLogoFileMode); !st) return st;
    if (auto st = dbUpdateBootLogo(*logo); !st) {
        // A stored content keeps its file: it holds these very bytes and its record still names it.
        if (fresh) std::filesystem::remove(path, ec);
        return st;
    }
    return {};
}

Status bootLogoSrv::Dispatch(const std::string& id, const std::vector<std::string>& devs) {
    auto b64 = common::utils::GetFileB64(logoFile(id));
    if (!b64) return std::unexpected(b64.error());
    // The message carries the picture itself, not its id. PublishMessage reports nothing back, so
    // success here means that the file was read and the message handed to the bus, not that a
    // device took it.
    srvmagn::PublishMessage("system", srvmagn::devsrv::kTopicDispatchBootLogo,
                            srvmagn::DevBootLogoPkg{devs, std::move(*b64)});
    return {};
}

// After this the content's sum is unknown again, so uploading the same bytes makes a record with a
// new id.
Status bootLogoSrv::DeleteLogo(const std::string& id) { return dbDeleteBootLogo(id); }

Result<std::any> bootLogoSrv::MicroSrvApi(const std::string&, const srvmagn::Args&) { return std::any{}; }

}  // namespace nv::system::bootlogo
