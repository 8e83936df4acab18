#pragma once
// Parts of the media library that its own files share and tests reach directly.
#include "common/db/deadline.hpp"
#include "common/utils/logger.hpp"
#include "common/utils/timedmutex.hpp"
#include "nvserver/model/reply.hpp"
#include "srvmagn/srvmagn.hpp"
#include "system/media/media.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::common::websrv {
class Context;
}

namespace nv::system::media {

inline constexpr const char* kCollection = "media";

inline constexpr const char* kErrDeleteUserDir = "不能删除用户级目录";
inline constexpr const char* kErrNoPermission = "无此操作权限";
inline constexpr const char* kErrNoTargetDir = "目标文件夹不存在或已删除";
inline constexpr const char* kErrMoveIntoSelf = "无法移动目标文件夹";
inline constexpr const char* kErrRenameUserDir = "不能修改用户级目录名称";
inline constexpr const char* kErrNoUploadPath = "未指定上传路径";
inline constexpr const char* kErrBadDirId = "目录id无效";
inline constexpr const char* kErrNoDir = "目录不存在或已删除";
inline constexpr const char* kErrOnlyMp3 = "媒体文件只支持mp3文件";
inline constexpr const char* kErrUserLevelDir = "不允许创建用户级目录";
inline constexpr const char* kErrBadPid = "pid无效";
inline constexpr const char* kErrNoParent = "父目录不存在";
inline constexpr const char* kErrArgs = "incorrect args";
inline constexpr const char* kErrAction = "service:sytem:media action not found";

common::utils::Logger& logger();

bool isAdmin(const std::string& alias);
// The ownership rule: "admin" or the item's owner may act on it.
bool canAct(const std::string& alias, const MediaT& item);

// The folder of the stored files, and the file of a stored name; nullopt for a name
// that is not a plain file name (so a removal never reaches the folder itself).
std::string mediaDir();
std::optional<std::string> storedFile(std::string_view storedName);

// --- storage operations on the collection; they take no lock of their own
Result<std::vector<MediaT>> dbGetMediaList(const std::string& pid,
                                           common::db::Deadline deadline = common::db::CallDeadline());
Result<std::vector<MediaT>> dbGetAllMediaDirs(const std::string& alias,
                                              common::db::Deadline deadline = common::db::CallDeadline());
// The empty record when there is none.
Result<MediaT> dbGetMediaById(const std::string& id, common::db::Deadline deadline = common::db::CallDeadline());
Status dbCreateMedia(const MediaT& item, common::db::Deadline deadline = common::db::CallDeadline());
Result<std::vector<MediaT>> dbGetMediaByIds(const std::vector<std::string>& ids,
                                            common::db::Deadline deadline = common::db::CallDeadline());
// The items and everything below them, level by level.
Result<std::vector<MediaT>> dbGetMediaRecursive(const std::vector<MediaT>& items);
Status dbDeleteMedia(const std::vector<std::string>& ids);
Status dbMoveMedia(const std::string& pid, const std::string& owner, const std::vector<std::string>& ids);
Status dbSetMediaOwner(const std::string& owner, const std::vector<std::string>& ids);
// The folder with that id; nullopt when there is none or it is no folder.
Result<std::optional<MediaT>> dbIsMediaDirExistedById(const std::string& id,
                                                      common::db::Deadline deadline = common::db::CallDeadline());
Status dbModifyMediaName(const std::string& name, const std::string& id);
Result<std::vector<MediaT>> dbGetMediaByOwner(const std::string& alias,
                                              common::db::Deadline deadline = common::db::CallDeadline());
Result<bool> dbHasUserDir(const std::string& alias, common::db::Deadline deadline = common::db::CallDeadline());

// The media service: one lock serialising the library, all data in the store.
class mediaSrv : public srvmagn::MicroSrv {
public:
    Result<std::vector<MediaT>> getMediaList(const std::string& alias, const std::string& pid);
    Result<std::vector<MediaT>> getAllMediaDirs(const std::string& alias);
    Result<MediaT> getMediaInfo(const std::string& id);
    Status newMedia(const MediaT& item);
    Status deleteMedia(const std::string& alias, const std::vector<std::string>& ids);
    Status moveMedia(const std::string& alias, const std::vector<std::string>& ids, const std::string& pid);
    Status modifyMedia(const std::string& alias, const std::string& name, const std::string& id);
    Result<std::vector<srvmagn::Media>> getMediaByIds(const std::vector<std::string>& ids);

    Result<bool> isUserDirExisted(const std::string& alias);
    Status deleteUsersMedia(const std::string& alias);

    // "get" with one argument, a list of ids.
    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override;

private:
    common::utils::TimedMutex lock;  // storage calls wait for it by their deadline
};

std::shared_ptr<mediaSrv>& gMediaSrv();

// Removes the stored files of the audio items; a failed removal is ignored.
void removeStoredFiles(const std::vector<MediaT>& items);

// --- handlers of the routes, answering the plain reply record
using nvserver::model::Reply;

void getMediaListHandler(common::websrv::Context& c);
void getAllMediaDirsHandler(common::websrv::Context& c);
void downloadHandler(common::websrv::Context& c);
void uploadHandler(common::websrv::Context& c);
void newDirHandler(common::websrv::Context& c);
void deleteHandler(common::websrv::Context& c);
void moveHandler(common::websrv::Context& c);
void updateHandler(common::websrv::Context& c);

}  // namespace nv::system::media
