// A package folder packed again for download and dispatch.
#include "common/utils/files.hpp"
#include "system/uipkg/archive.hpp"
#include "system/uipkg/uipkg_internal.hpp"

namespace nv::system::uipkg {

// Unlike the listing, one unreadable file or folder fails the whole call, so no partial package is
// handed out.
Result<std::string> dbZipUi(const std::string& id) {
    std::vector<packedFile> files;
    walkHandlers h;
    h.file = [&](const std::string& rel, const std::string& path) -> Status {
        auto content = common::utils::ReadFile(path);
        if (!content) return std::unexpected(content.error());
        // Names are relative to the package folder, so its descriptor sits at the archive's top,
        // where dbGetUiInfo looks for it.
        files.push_back({rel, std::move(*content)});
        return {};
    };
    h.unreadable = [](const std::string&, const Error& err) -> Status { return std::unexpected(err); };
    if (auto st = walkFiles(packageDir(id), h); !st) return std::unexpected(st.error());
    return buildArchive(files);
}

}  // namespace nv::system::uipkg
