// The descriptors below the packages' folder, at any depth.
#include "common/json/json.hpp"
#include "common/utils/files.hpp"
#include "common/utils/logger.hpp"
#include "system/uipkg/uipkg_internal.hpp"

#include <filesystem>

namespace nv::system::uipkg {

std::vector<mUi> dbGetUiList() {
    std::vector<mUi> list;
    const std::string qml = qmlDir();
    std::error_code ec;
    // Before the first upload the folder may not exist; that counts as an empty list, not as an
    // error.
    if (!std::filesystem::exists(qml, ec)) return list;
    walkHandlers h;
    h.file = [&](const std::string& rel, const std::string& path) -> Status {
        // Matches the end of the relative path, so "42/ui_package.json" is found as well as deeper
        // ones.
        if (!rel.ends_with(kDescriptorName)) return {};
        auto text = common::utils::ReadFile(path);
        mUi ui;
        Status parsed = text ? common::json::Unmarshal(*text, ui) : std::unexpected(text.error());
        // One unreadable descriptor hides no other package.
        if (!parsed) common::utils::StdLog("ui package list: " + path + " passed over: " + parsed.error().msg);
        else list.push_back(std::move(ui));
        // Success is returned even after a parse failure, because an error would stop the walk.
        return {};
    };
    h.unreadable = [](const std::string&, const Error& err) -> Status {
        common::utils::StdLog("ui package list: passed over: " + err.msg);
        return {};
    };
    // Keeps folders of unfinished uploads out of the list; the test applies to top-level names
    // only.
    h.enterTop = [](const std::string& name) { return !name.starts_with(kTempPrefix); };
    (void)walkFiles(qml, h);
    return list;
}

}  // namespace nv::system::uipkg
