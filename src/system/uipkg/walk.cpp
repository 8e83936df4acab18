/*
 * Walks a folder tree depth first, in sorted name order, and hands each regular file to a handler
 * with its path below the root. The first failed status a handler returns ends the whole walk; an
 * unreadable folder is put to its own handler, whose answer decides the same way.
 */
#include "system/uipkg/uipkg_internal.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace nv::system::uipkg {
namespace {

namespace fs = std::filesystem;

Status walkFolder(const std::string& dir, const std::string& rel, const walkHandlers& h) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) return h.unreadable(dir, Error("open " + dir + ": " + ec.message()));
    std::ranges::sort(names);  // byte order: char_traits<char> compares as unsigned char
    for (const auto& name : names) {
        const std::string path = dir + "/" + name;
        const std::string below = rel.empty() ? name : rel + "/" + name;
        // The link itself is examined, not its target, so links match neither branch and cannot
        // lead the walk in circles.
        const auto type = fs::symlink_status(path, ec).type();
        Status st;
        if (type == fs::file_type::directory) {
            // `rel` is empty only at the root, so deeper folders are entered unasked.
            if (rel.empty() && h.enterTop && !h.enterTop(name)) continue;
            st = walkFolder(path, below, h);
        } else if (type == fs::file_type::regular) {
            st = h.file(below, path);
        }
        if (!st) return st;
    }
    return {};
}

}  // namespace

Status walkFiles(const std::string& root, const walkHandlers& handlers) { return walkFolder(root, "", handlers); }

}  // namespace nv::system::uipkg
