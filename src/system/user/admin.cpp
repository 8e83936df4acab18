// The administrator account, made once at first start.
#include "common/config.hpp"
#include "common/db/db.hpp"
#include "common/paths/paths.hpp"
#include "common/utils/utils.hpp"
#include "nvserver/model/password.hpp"
#include "system/media/media.hpp"
#include "system/user/internal.hpp"
#include "system/user/store.hpp"

#include <openssl/rand.h>

#include <algorithm>

namespace nv::system::user {
namespace {

namespace db = common::db;

constexpr const char* kAdminPasswordFile = "admin-password";
constexpr std::size_t kRandomPasswordBytes = 12;  // 16 characters of base64url

// The byte count is a multiple of 3, so the base64 text has no "=" padding: 12 bytes give exactly
// 16 characters. The two replacements then keep the text to letters, digits, "-" and "_".
Result<std::string> randomPassword() {
    std::string bytes(kRandomPasswordBytes, '\0');
    // RAND_bytes returns 1 on success only; with any other answer the buffer must not become a
    // password.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1)
        return Fail("random admin password failed");
    std::string text = common::utils::Base64Encode(bytes);
    std::ranges::replace(text, '+', '-');
    std::ranges::replace(text, '/', '_');
    return text;
}

// The "admin-password" setting; without one, a random password that only the file
// in the server's home folder (mode 0600) tells. The log names the file, never the password.
Result<std::string> adminInitialPassword() {
    // A configured password is returned at once, so no file is written for it.
    if (auto setting = common::GetSetting(common::kSettingAdminPassword); !setting.empty()) return setting;
    auto password = randomPassword();
    if (!password) return password;
    const std::string path = common::paths::HomeFile(kAdminPasswordFile);
    // The file must be written before the password is used. If that fails, no account is made,
    // since nobody could learn its password; the next start finds no administrator and draws a new
    // one.
    if (auto st = common::utils::WriteFileAtomic(path, *password + "\n", 0600); !st) return std::unexpected(st.error());
    logger()->warn("the administrator's initial password is in {}", path);
    return password;
}

Result<mUser> adminAccount() {
    auto password = adminInitialPassword();
    if (!password) return std::unexpected(password.error());
    auto hash = nvserver::model::HashPassword(*password);
    if (!hash) return std::unexpected(hash.error());
    mUser admin;
    admin.Uid = kAdminUid;
    admin.Uname = kAdminUname;
    admin.Alias = kAdminAlias;
    admin.Pwd = std::move(*hash);
    admin.Tid = kManagerTid;
    // An empty list, not null: the stored form tells "no permissions" from "never set".
    admin.Permission = std::vector<std::string>{};
    return admin;
}

}  // namespace

Status dbInitUser() {
    const db::Collection users(kUserCollection);
    // The account is looked up by its alias, not by its Uid.
    auto count = users.CountDocuments(db::D{{"alias", kAdminAlias}});
    if (!count) {
        common::utils::StdLog(count.error().msg);
        return std::unexpected(count.error());
    }
    // An existing account is left as it is, so changing the password setting later has no effect
    // on it here.
    if (*count != 0) return {};
    auto admin = adminAccount();
    if (!admin) {
        common::utils::StdLog(admin.error().msg);
        return std::unexpected(admin.error());
    }
    // The folder comes before the user, so the account never exists without it.
    auto hasDir = media::IsUserDirExisted(kAdminAlias);
    // Failures of the media library are logged and not returned; the insert below still runs.
    if (!hasDir) {
        common::utils::StdLog("无法获取admin媒体库信息:" + hasDir.error().msg);
    } else if (!*hasDir) {
        if (auto st = createMediaRoot(kAdminAlias); !st)
            common::utils::StdLog("创建admin媒体文件库失败:" + st.error().msg);
    }
    auto id = users.InsertOne(*admin);
    if (!id) return std::unexpected(id.error());
    return {};
}

// Name and owner are both the alias, which ties the folder to its user; the other fields keep
// their defaults.
Status createMediaRoot(const std::string& alias) {
    media::MediaT folder;
    folder.Name = alias;
    folder.Type = media::kTypeFolder;
    folder.Owner = alias;
    return media::CreateMedia(folder);
}

}  // namespace nv::system::user
