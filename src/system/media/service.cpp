// The media service: ownership checks, delete, move and rename over subtrees, the
// bus action "get" and the functions of the user service.
#include "common/db/db.hpp"
#include "nvserver/model/user.hpp"
#include "system/media/media_internal.hpp"
#include "system/system.hpp"

#include <algorithm>
#include <filesystem>

namespace nv::system::media {
namespace {

// Keeps the order and any duplicates of the items, so a caller that needs a subset of ids must
// split the items first.
std::vector<std::string> idsOf(const std::vector<MediaT>& items) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(item.Id);
    return ids;
}

// The given items and everything below them.
Result<std::vector<MediaT>> loadSubtrees(const std::vector<std::string>& ids, common::db::Deadline deadline) {
    auto items = dbGetMediaByIds(ids, deadline);
    if (!items) return std::unexpected(items.error());
    return dbGetMediaRecursive(*items);
}

}  // namespace

bool isAdmin(const std::string& alias) { return alias == nvserver::model::kAdminAlias; }

// Shared plays no part here, so a shared item is listed for other users but they can't move,
// rename or delete it.
bool canAct(const std::string& alias, const MediaT& item) { return isAdmin(alias) || alias == item.Owner; }

common::utils::Logger& logger() {
    static common::utils::Logger log = common::utils::NewLogger("media");
    return log;
}

// The static is built once, on first use, and handed out by reference, so the route handlers, the
// bus and the user service's functions all contend for the same lock.
std::shared_ptr<mediaSrv>& gMediaSrv() {
    static auto srv = std::make_shared<mediaSrv>();
    return srv;
}

// Folders have no stored file and are skipped, as is an item whose Url gives no usable path. The
// error_code form of remove doesn't throw, so one bad file can't stop the loop.
void removeStoredFiles(const std::vector<MediaT>& items) {
    for (const auto& item : items) {
        if (item.Type == kTypeFolder) continue;
        if (auto path = storedFile(item.Url)) {
            std::error_code ec;
            std::filesystem::remove(*path, ec);
        }
    }
}

Result<std::vector<MediaT>> mediaSrv::getMediaList(const std::string& alias, const std::string& pid) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    auto items = dbGetMediaList(pid, lk->Deadline());
    // An error and the administrator's list go back unfiltered. For anyone else, an item stays
    // when he owns it or when it is marked Shared.
    if (!items || isAdmin(alias)) return items;
    std::erase_if(*items, [&](const MediaT& m) { return !canAct(alias, m) && !m.Shared; });
    return items;
}

Result<std::vector<MediaT>> mediaSrv::getAllMediaDirs(const std::string& alias) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    return dbGetAllMediaDirs(alias, lk->Deadline());
}

Result<MediaT> mediaSrv::getMediaInfo(const std::string& id) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    return dbGetMediaById(id, lk->Deadline());
}

Status mediaSrv::newMedia(const MediaT& item) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    return dbCreateMedia(item, lk->Deadline());
}

// All or nothing as far as permission goes: the whole subtree is walked and checked before the
// first record is deleted, so one foreign item deep below a folder refuses the entire request.
Status mediaSrv::deleteMedia(const std::string& alias, const std::vector<std::string>& ids) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    auto walked = loadSubtrees(ids, lk->Deadline());
    if (!walked) return std::unexpected(walked.error());
    for (const auto& item : *walked) {
        if (item.Pid.empty()) return Fail(kErrDeleteUserDir);
        if (!canAct(alias, item)) return Fail(kErrNoPermission);
    }
    // Audio items go before their folders. If deleting them fails, the folders are still there and
    // the items can still be reached through their parents. The loop moves the records out of
    // walked, which must not be read afterwards.
    std::vector<MediaT> folders, rest;
    for (auto& item : *walked) (item.Type == kTypeFolder ? folders : rest).push_back(std::move(item));
    if (!rest.empty()) {
        if (auto st = dbDeleteMedia(idsOf(rest)); !st) return st;
        // Runs after the records are deleted, so a failed delete returns with the sound files
        // still in place.
        removeStoredFiles(rest);
    }
    if (folders.empty()) return {};
    return dbDeleteMedia(idsOf(folders));
}

// Moved items take the destination's owner as well as its id as parent, so a subtree keeps a
// single owner, which deleteUsersMedia relies on when it selects by owner alone.
Status mediaSrv::moveMedia(const std::string& alias, const std::vector<std::string>& ids, const std::string& pid) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    auto dest = dbIsMediaDirExistedById(pid, lk->Deadline());
    if (!dest) return std::unexpected(dest.error());
    if (!*dest) return Fail(kErrNoTargetDir);
    const MediaT& to = **dest;
    if (!canAct(alias, to)) return Fail(kErrNoPermission);

    // The given items are loaded separately from the walk because their number is needed below. It
    // can be smaller than ids.size() when some ids match nothing.
    auto given = dbGetMediaByIds(ids);
    if (!given) return std::unexpected(given.error());
    auto walked = dbGetMediaRecursive(*given);
    if (!walked) return std::unexpected(walked.error());
    for (const auto& item : *walked) {
        if (!canAct(alias, item)) return Fail(kErrNoPermission);
        // Refuses a destination inside what is being moved. With folder A holding folder B, moving
        // A into B walks A, B and meets B's id here. Without this the two would become each
        // other's ancestors and dbGetMediaRecursive would never finish.
        if (item.Id == to.Id) return Fail(kErrMoveIntoSelf);
    }
    // The walk starts with the given items; the rest lie below them and keep their parents.
    const std::vector<MediaT> below(walked->begin() + static_cast<std::ptrdiff_t>(given->size()), walked->end());
    // Say folder A with two songs is given: given holds 1 item, walked 3, below 2. A gets the new
    // parent and owner here, while the two songs get only the new owner further down and stay
    // inside A.
    if (!given->empty()) {
        if (auto st = dbMoveMedia(to.Id, to.Owner, idsOf(*given)); !st) return st;
    }
    if (below.empty()) return {};
    return dbSetMediaOwner(to.Owner, idsOf(below));
}

Status mediaSrv::modifyMedia(const std::string& alias, const std::string& name, const std::string& id) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    auto item = dbGetMediaById(id, lk->Deadline());
    if (!item) return std::unexpected(item.error());
    // An unknown id arrives as the empty record, whose Pid is also empty, so it is refused here
    // too. This check therefore has to come before the ownership check.
    if (item->Pid.empty()) return Fail(kErrRenameUserDir);
    if (!canAct(alias, *item)) return Fail(kErrNoPermission);
    return dbModifyMediaName(name, id);
}

Result<std::vector<srvmagn::Media>> mediaSrv::getMediaByIds(const std::vector<std::string>& ids) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    std::vector<std::string> valid;
    // Malformed ids are dropped before the query is built, so one bad id doesn't spoil the rest.
    // The result follows the store's order, not that of ids, and has no entry for an id that isn't
    // found.
    std::ranges::copy_if(ids, std::back_inserter(valid), common::db::IsOidHex);
    auto items = dbGetMediaByIds(valid, lk->Deadline());
    if (!items) return std::unexpected(items.error());
    std::vector<srvmagn::Media> out;
    out.reserve(items->size());
    for (const auto& m : *items)
        out.push_back(srvmagn::Media{m.Id, m.Name, m.Type, m.Duration, mediaDir() + "/" + m.Url});
    return out;
}

Result<bool> mediaSrv::isUserDirExisted(const std::string& alias) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    return dbHasUserDir(alias, lk->Deadline());
}

// Needs no walk over subtrees: uploads and moves both give an item its folder's owner. An alias
// without items counts as success.
Status mediaSrv::deleteUsersMedia(const std::string& alias) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    auto items = dbGetMediaByOwner(alias, lk->Deadline());
    if (!items) return std::unexpected(items.error());
    if (items->empty()) return {};
    if (auto st = dbDeleteMedia(idsOf(*items)); !st) return st;
    removeStoredFiles(*items);
    return {};
}

Result<std::any> mediaSrv::MicroSrvApi(const std::string& action, const srvmagn::Args& args) {
    if (action != "get") return Fail(kErrAction);
    if (args.size() != 1) return Fail(kErrArgs);
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, and matches
    // only exactly std::vector<std::string>. The answer likewise holds a
    // std::vector<srvmagn::Media>, which the caller must cast to exactly.
    const auto* ids = std::any_cast<std::vector<std::string>>(&args[0]);
    if (!ids) return Fail(kErrAction);
    auto media = getMediaByIds(*ids);
    if (!media) return std::unexpected(media.error());
    return std::any(std::move(*media));
}

void Init() {
    logger();
    RegisterSubSrv("media", gMediaSrv());
}

Result<bool> IsUserDirExisted(const std::string& alias) { return gMediaSrv()->isUserDirExisted(alias); }

Status CreateMedia(const MediaT& item) { return gMediaSrv()->newMedia(item); }

Status DeleteUsersMedia(const std::string& alias) { return gMediaSrv()->deleteUsersMedia(alias); }

}  // namespace nv::system::media
