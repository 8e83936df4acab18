// The descriptor of an uploaded archive and the unpacking of its files. Archive names
// come from outside: every entry is checked before anything is written, files are
// made only below a fresh folder, through folders opened without following links,
// and the bytes are counted as they are written, whatever the headers claim.
#include "common/json/json.hpp"
#include "common/utils/files.hpp"
#include "common/utils/posix.hpp"
#include "common/utils/utils.hpp"
#include "system/uipkg/archive.hpp"
#include "system/uipkg/uipkg_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

namespace nv::system::uipkg {
namespace {

using common::utils::Fd;

std::unexpected<Error> sysFail(const std::string& what, const std::string& name) {
    return Fail(what + " " + name + ": " + std::strerror(errno));
}

// An entry's name split at '/', without empty and "." steps; a name that is too long,
// absolute or takes a ".." step is refused.
Result<std::vector<std::string>> entrySteps(const std::string& name) {
    if (name.size() > kMaxEntryName)
        return Fail("archive entry " + name.substr(0, 64) + "...: the name is longer than " +
                    std::to_string(kMaxEntryName) + " bytes");
    if (name.starts_with('/')) return Fail("archive entry " + name + ": the name is absolute");
    std::vector<std::string> steps;
    std::string_view rest = name;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view step = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (step == "..") return Fail("archive entry " + name + ": the name takes a \"..\" step");
        if (!step.empty() && step != ".") steps.emplace_back(step);
    }
    return steps;
}

// A file to write: the entry's index and its path below the package folder.
struct plannedFile {
    zip_uint64_t index;
    std::vector<std::string> steps;
};

// The files the archive unpacks to, in archive order; any entry that is refused refuses all.
Result<std::vector<plannedFile>> planFiles(zip_t* za) {
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > kMaxEntries)
        return Fail("the archive holds more than " + std::to_string(kMaxEntries) + " entries");
    std::vector<plannedFile> files;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        const std::string name = entryName(za, i);
        auto steps = entrySteps(name);
        if (!steps) return std::unexpected(steps.error());
        const entryKind kind = kindOf(za, i);
        if (kind == entryKind::Other) return Fail("archive entry " + name + ": neither a file nor a folder");
        // Folders come with their files; the server writes its own descriptor.
        if (kind == entryKind::Folder || steps->empty() || name == kDescriptorName) continue;
        files.push_back({i, std::move(*steps)});
    }
    return files;
}

// The folder an upload fills, removed with whatever it holds when its owner goes: after
// the swap that is the earlier version, if there was one.
class tempFolder {
public:
    explicit tempFolder(std::string path) : path_(std::move(path)) {}
    tempFolder(const tempFolder&) = delete;
    tempFolder& operator=(const tempFolder&) = delete;
    ~tempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

Result<Fd> openFolder(int at, const std::string& name) {
    Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return sysFail("open", name);
    return fd;
}

// The folder of steps[0..n-1] below `root`, made where missing.
Result<Fd> makeParents(int root, const std::vector<std::string>& steps) {
    Fd dir(::dup(root));
    if (!dir) return sysFail("dup", "folder");
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        if (::mkdirat(dir.get(), steps[i].c_str(), kFolderMode) != 0 && errno != EEXIST)
            return sysFail("mkdir", steps[i]);
        auto next = openFolder(dir.get(), steps[i]);
        if (!next) return next;
        dir = std::move(*next);
    }
    return dir;
}

Result<Fd> createFile(int dir, const std::string& name) {
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd) return sysFail("create", name);
    return fd;
}

Status writeFile(int fd, std::string_view data, const std::string& name) {
    if (!common::utils::WriteAll(fd, data)) return sysFail("write", name);
    return {};
}

// Writes every planned file below `root`, counting the bytes of them all against the limit.
Status unpackFiles(zip_t* za, const std::vector<plannedFile>& files, int root) {
    std::uint64_t written = 0;
    for (const auto& f : files) {
        auto parent = makeParents(root, f.steps);
        if (!parent) return std::unexpected(parent.error());
        auto out = createFile(parent->get(), f.steps.back());
        if (!out) return std::unexpected(out.error());
        const std::string name = entryName(za, f.index);
        auto st = copyEntry(za, f.index, [&](std::string_view chunk) -> Status {
            written += chunk.size();
            if (written > kMaxUnpackedBytes)
                return Fail("the archive unpacks to more than " + std::to_string(kMaxUnpackedBytes >> 20) + " MiB");
            return writeFile(out->get(), chunk, name);
        });
        if (!st) return st;
    }
    return {};
}

// Puts the complete folder `fresh` at `target`; an earlier version ends up at `fresh`
// (whose owner removes it) or is removed here.
Status swapIn(const std::string& fresh, const std::string& target) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno == ENOENT) {
        if (::rename(fresh.c_str(), target.c_str()) == 0) return {};
        return sysFail("rename", fresh);
    }
    if (errno != EINVAL && errno != ENOSYS) return sysFail("rename", fresh);
    // A file system that cannot exchange: two renames, the earlier version put back if the second fails.
    const std::string aside = qmlDir() + "/" + std::string(kTempPrefix) + common::utils::NewConfigTag();
    if (::rename(target.c_str(), aside.c_str()) != 0) return sysFail("rename", target);
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        auto failed = sysFail("rename", fresh);
        ::rename(aside.c_str(), target.c_str());
        return failed;
    }
    std::error_code ec;
    std::filesystem::remove_all(aside, ec);
    return {};
}

}  // namespace

Result<mUi> dbGetUiInfo(std::string_view archive) {
    auto za = openArchive(archive);
    if (!za) return std::unexpected(za.error());
    const zip_int64_t count = zip_get_num_entries(za->get(), 0);
    std::optional<zip_uint64_t> found;
    for (zip_uint64_t i = 0; !found && i < static_cast<zip_uint64_t>(std::max<zip_int64_t>(count, 0)); ++i)
        if (entryName(za->get(), i) == kDescriptorName) found = i;
    if (!found) return Fail(kErrNoDescriptor);
    std::string text;
    auto st = copyEntry(za->get(), *found, [&](std::string_view chunk) -> Status {
        if (text.size() + chunk.size() > kMaxDescriptorBytes) return Fail(kErrReadDescriptor);
        text.append(chunk);
        return {};
    });
    if (!st) return Fail(kErrReadDescriptor);
    mUi ui;
    // A key of the wrong type leaves only its own field empty, so the id survives it.
    (void)common::json::UnmarshalEachKey(text, ui);
    return ui;
}

Status dbUnzipUi(std::string_view archive, const mUi& ui) {
    auto za = openArchive(archive);
    if (!za) return std::unexpected(za.error());
    auto files = planFiles(za->get());
    if (!files) return std::unexpected(files.error());

    const std::string qml = qmlDir();
    if (::mkdir(qml.c_str(), kFolderMode) != 0 && errno != EEXIST) return sysFail("mkdir", qml);
    tempFolder fresh(qml + "/" + std::string(kTempPrefix) + common::utils::NewConfigTag());
    if (::mkdir(fresh.path().c_str(), kFolderMode) != 0) return sysFail("mkdir", fresh.path());
    auto root = openFolder(AT_FDCWD, fresh.path());
    if (!root) return std::unexpected(root.error());

    if (auto st = unpackFiles(za->get(), *files, root->get()); !st) return st;
    auto descriptor = createFile(root->get(), kDescriptorName);
    if (!descriptor) return std::unexpected(descriptor.error());
    if (auto st = writeFile(descriptor->get(), common::json::Marshal(ui), kDescriptorName); !st) return st;
    return swapIn(fresh.path(), packageDir(ui.Id));
}

}  // namespace nv::system::uipkg
