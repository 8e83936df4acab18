#pragma once
// Parts of the UI-package package that its own files share and tests reach directly.
#include "common/git/git.hpp"
#include "common/utils/error.hpp"
#include "common/utils/timedmutex.hpp"
#include "srvmagn/srvmagn.hpp"
#include "system/uipkg/uipkg.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nv::common::websrv {
struct FormFile;
}

namespace nv::system::uipkg {

inline constexpr const char* kDescriptorName = "ui_package.json";
inline constexpr const char* kFileField = "file";

inline constexpr const char* kErrNoFile = "http: no such file";
inline constexpr const char* kErrNoDescriptor = "no `ui_package.json` was found";
inline constexpr const char* kErrReadDescriptor = "read `ui_package.json` error";
inline constexpr const char* kErrNoId = "资源id不能为空";
inline constexpr const char* kErrBadId = "资源id无效";

// What one upload may unpack, counted as it is written.
inline constexpr std::size_t kMaxEntries = 10000;
inline constexpr std::uint64_t kMaxUnpackedBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxDescriptorBytes = 1ull << 20;
// Keeps every unpacked path well inside PATH_MAX, so the folders can always be walked and removed.
inline constexpr std::size_t kMaxEntryName = 1024;

// Devices fetch the files; nobody but the server writes them.
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kFolderMode = 0755;

// An upload is unpacked beside the packages under a name of this prefix and swapped in
// only when it is complete.
inline constexpr std::string_view kTempPrefix = ".uipkg-";

std::string qmlDir();
std::string uiRepoDir();
std::string packageDir(const std::string& id);

// Usable as a folder name: not empty, not "." or "..", without "/" or NUL, and not
// hidden among the uploads being unpacked.
bool isPlainName(std::string_view id);

// --- the folder walk shared by the listing and the packing
struct walkHandlers {
    // Each plain file, with its path below the root ('/' between names); an error stops the walk.
    std::function<Status(const std::string& rel, const std::string& path)> file;
    // A folder that cannot be read; an error stops the walk.
    std::function<Status(const std::string& path, const Error& err)> unreadable;
    // Whether to enter a folder at the top, by its name; all when empty.
    std::function<bool(const std::string& name)> enterTop;
};
// Depth first, the names of every folder in ascending byte order; links and anything
// else that is neither a file nor a folder are passed over.
Status walkFiles(const std::string& root, const walkHandlers& handlers);

// --- steps of the operations; they take no lock of their own
// The descriptor of an archive; a descriptor that does not parse leaves empty the
// fields it could not fill.
Result<mUi> dbGetUiInfo(std::string_view archive);
// Unpacks the archive and writes the descriptor into the folder of its id, replacing
// an earlier version only once everything is written; on failure nothing changes.
Status dbUnzipUi(std::string_view archive, const mUi& ui);
// The package folder's files as a ZIP archive.
Result<std::string> dbZipUi(const std::string& id);
// The descriptors below the packages' folder; what cannot be read is logged and passed over.
std::vector<mUi> dbGetUiList();
// Removes the temporary folders of uploads that never finished.
void removeStaleUploads();

// The service: one lock, so its operations run one at a time.
class uiSrv : public srvmagn::MicroSrv {
public:
    Status uplaod(const common::websrv::FormFile& part);
    Result<std::string> downlaod(const std::string& id);
    Status remove(const std::string& id);
    Result<std::vector<mUi>> getList();
    Status dispatch(const std::vector<std::string>& devs, const std::string& id);
    Status syncUIResository(const common::git::CloneOptions& opts = {});

    // Every action answers nothing, without error.
    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override;

private:
    common::utils::TimedMutex lock;  // storage calls wait for it by their deadline
};

std::shared_ptr<uiSrv>& gUiSrv();

}  // namespace nv::system::uipkg
