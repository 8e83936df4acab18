// The service object: each operation holds the lock for its whole run, so uploads,
// downloads, dispatches, deletions, listings and syncs run one at a time.
#include "common/config.hpp"
#include "common/db/deadline.hpp"
#include "common/paths/paths.hpp"
#include "common/utils/utils.hpp"
#include "common/websrv/multipart.hpp"
#include "srvmagn/devsrv.hpp"
#include "system/system.hpp"
#include "system/uipkg/uipkg_internal.hpp"

#include <filesystem>
#include <system_error>

namespace nv::system::uipkg {
namespace {

namespace fs = std::filesystem;

// remove_all does not treat a missing path as an error, so deleting an unknown id succeeds and a
// first sync needs no earlier clone.
Status removeFolder(const std::string& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return Fail("remove " + dir + ": " + ec.message());
    return {};
}

}  // namespace

std::string qmlDir() { return common::paths::HomeFile("qml"); }
std::string uiRepoDir() { return common::paths::HomeFile("ui"); }
// Joins the id unchecked, so callers must have passed it through isPlainName: an empty id would
// name the folder of all packages.
std::string packageDir(const std::string& id) { return qmlDir() + "/" + id; }

// A NUL would cut the path short in system calls. An id with the temporary prefix would be left
// out of the list and removed at the next start.
bool isPlainName(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos && !id.starts_with(kTempPrefix);
}

void removeStaleUploads() {
    std::error_code ec;
    // A missing folder sets `ec` and ends the loop at once.
    for (fs::directory_iterator it(qmlDir(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(kTempPrefix)) {
            // Has its own error code, so a folder that cannot be removed does not end the loop.
            std::error_code removeEc;
            fs::remove_all(it->path(), removeEc);
        }
}

std::shared_ptr<uiSrv>& gUiSrv() {
    static auto srv = std::make_shared<uiSrv>();
    return srv;
}

void Init() {
    // Runs before the service is registered: it takes no lock and would also delete the folder of
    // an upload in progress.
    removeStaleUploads();
    RegisterSubSrv("uipkg", gUiSrv());
}

Status uiSrv::uplaod(const common::websrv::FormFile& part) {
    // The lock is held until return. If it cannot be had, the error goes back before anything is
    // touched.
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    auto ui = dbGetUiInfo(part.Data);
    if (!ui) return std::unexpected(ui.error());
    if (ui->Id.empty()) ui->Id = common::utils::NewConfigTag();
    // Checked after the id is filled in, so it covers an id from the archive and a generated one
    // alike.
    if (!isPlainName(ui->Id)) return Fail(kErrBadId);
    // Replaces whatever the archive stated; dbUnzipUi then writes this changed descriptor, not the
    // uploaded one.
    ui->ServerId = common::GetSetting(common::kSettingUuid);
    return dbUnzipUi(part.Data, *ui);
}

Result<std::string> uiSrv::downlaod(const std::string& id) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    return dbZipUi(id);
}

Status uiSrv::remove(const std::string& id) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    // Relies on the handler having checked the id.
    return removeFolder(packageDir(id));
}

Result<std::vector<mUi>> uiSrv::getList() {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    return dbGetUiList();
}

Status uiSrv::dispatch(const std::vector<std::string>& devs, const std::string& id) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    auto archive = dbZipUi(id);
    if (!archive) return std::unexpected(archive.error());
    // Success means the message was published; nothing here waits for a device. The archive is
    // moved into the message, so it must not be used afterwards.
    srvmagn::PublishMessage("system", srvmagn::devsrv::kTopicDispatchUi, srvmagn::DevUiPkg{devs, std::move(*archive)});
    return {};
}

Status uiSrv::syncUIResository(const common::git::CloneOptions& opts) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    const std::string url = common::GetSetting(common::kSettingUiRepo);
    // Refused before anything is removed, so a wrong setting costs nothing.
    if (auto st = common::git::CheckCloneUrl(url); !st) return st;
    const std::string dir = uiRepoDir();
    // Git clones only into a missing or empty folder, so the earlier clone has to go first.
    if (auto st = removeFolder(dir); !st) return st;
    return common::git::Clone(url, dir, opts);
}

Result<std::any> uiSrv::MicroSrvApi(const std::string&, const srvmagn::Args&) { return std::any{}; }

}  // namespace nv::system::uipkg
