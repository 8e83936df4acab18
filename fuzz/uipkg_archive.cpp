// UI packages as uploaded: the descriptor read from a ZIP archive, then the archive
// unpacked, each input into a fresh install root (NV_ROOT) of its own. Nothing may land
// outside the package folder, nothing but plain files and folders may be made, no
// temporary folder may stay, and the package packed again must read back to the same
// descriptor.
#include "common/json/json.hpp"
#include "fuzz.hpp"
#include "system/uipkg/uipkg_internal.hpp"

#include <sys/stat.h>

namespace uipkg = nv::system::uipkg;
namespace fs = std::filesystem;
namespace json = nv::common::json;
using nv::fuzz::Check;

namespace {

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// Links or devices below `dir` could lead outside it.
void checkTree(const std::string& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        Check(::lstat(e.path().c_str(), &st) == 0, "an unpacked entry can be examined");
        Check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "an unpacked entry is a plain file or folder");
    }
}

void checkOnly(const std::string& dir, const std::string& name) {
    const auto names = namesIn(dir);
    Check(names.size() == 1 && names.front() == name, "nothing lands beside the package folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto archive = nv::fuzz::Text(data, size);
    nv::fuzz::TempDir sandbox;
    const std::string root = sandbox.Path() + "/root";
    fs::create_directories(root + "/home/nvserver");
    ::setenv("NV_ROOT", root.c_str(), 1);

    auto ui = uipkg::dbGetUiInfo(archive);
    // The unpacker must be safe on any archive, so one without a descriptor is unpacked too.
    const uipkg::mUi package = ui ? *ui : uipkg::mUi{.Id = "pkg"};
    const bool plain = uipkg::isPlainName(package.Id);
    const bool unpacked = plain && uipkg::dbUnzipUi(archive, package).has_value();

    checkOnly(sandbox.Path(), "root");
    checkOnly(root, "home");
    checkOnly(root + "/home", "nvserver");
    const std::string qml = uipkg::qmlDir();
    if (fs::exists(qml)) {
        checkOnly(root + "/home/nvserver", "qml");
        const auto names = namesIn(qml);
        Check(names.size() == (unpacked ? 1u : 0u), "only the package folder stays, and only when it was unpacked");
        checkTree(qml);
    }
    if (unpacked) {
        const auto packed = uipkg::dbZipUi(package.Id);
        Check(packed.has_value(), "an unpacked package packs again");
        const auto reread = uipkg::dbGetUiInfo(*packed);
        Check(reread.has_value() && json::Marshal(*reread) == json::Marshal(package),
              "a package packed again has its descriptor");
    }
    return 0;
}
