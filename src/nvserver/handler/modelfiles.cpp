/*
 * Collects the text of the ".json" files under a folder while bounding the memory they take.
 * ReadModelFiles opens the root and hands it to a Walker, which recurses through the folders and
 * gathers contents and the count of skipped files. Entries are opened relative to their folder's
 * descriptor, without following links, so a path swapped during the walk cannot lead outside
 * through a link.
 */
#include "nvserver/handler/modelfiles.hpp"

#include "common/utils/posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace nv::nvserver::handler {
namespace {

using common::utils::Fd;

// The names in the folder, in ascending byte order (std::string compares bytes unsigned).
std::vector<std::string> sortedNames(int dirFd) {
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so the listing works on a duplicate and `dirFd`
    // stays open for the caller. Ownership passes to `dir` only once fdopendir has succeeded.
    Fd listing(::dup(dirFd));
    if (!listing) return names;
    DIR* dir = ::fdopendir(listing.get());
    if (!dir) return names;
    (void)listing.release();
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the walk repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

class Walker {
public:
    ModelFiles files;

    void Folder(int dirFd) {
        for (const auto& name : sortedNames(dirFd)) {
            struct stat st{};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                // `sub` stays open during the recursion, so each level of depth holds one more
                // descriptor.
                Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub) Folder(sub.get());
            } else if (S_ISREG(st.st_mode) && name.ends_with(".json")) {
                File(dirFd, name);
            }
        }
    }

private:
    void File(int dirFd, const std::string& name) {
        // Checked before a file is read, so the total can pass the limit by at most one file: with
        // one byte to spare, a file of 1 MiB is still taken.
        if (read_ >= kMaxModelFilesBytes) {
            ++files.TooLarge;
            return;
        }
        // O_NONBLOCK: a file swapped for a pipe since the stat must not hang the walk.
        Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st{};
        // The opened file is checked again, as the name may have changed hands since the folder's
        // stat.
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (static_cast<std::uint64_t>(st.st_size) > kMaxModelFileBytes) {
            ++files.TooLarge;
            return;
        }
        std::string content;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) return;  // unreadable: passed over
            if (n == 0) break;
            content.append(buf, static_cast<std::size_t>(n));
            if (content.size() > kMaxModelFileBytes) {  // grew since the stat
                ++files.TooLarge;
                return;
            }
        }
        // Counts kept files only; a file given up halfway does not use up the total.
        read_ += content.size();
        files.Contents.push_back(std::move(content));
    }

    std::uint64_t read_ = 0;
};

}  // namespace

ModelFiles ReadModelFiles(const std::string& root) {
    Walker walker;
    Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top) walker.Folder(top.get());
    return std::move(walker.files);
}

}  // namespace nv::nvserver::handler
