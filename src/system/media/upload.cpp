// POST /api/media/file/upload?id=folder: mp3 files into a folder, each probed by ffprobe.
#include "common/json/decode.hpp"
#include "common/websrv/context.hpp"
#include "common/websrv/multipart.hpp"
#include "system/media/media_internal.hpp"
#include "system/media/probe.hpp"

#include <bson/bson.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace nv::system::media {
namespace {

constexpr std::string_view kFileField = "file";

// The stored name: a fresh object id's 24 lower-case hex digits.
std::string newStoredName() {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    char hex[25];
    bson_oid_to_string(&oid, hex);
    return hex;
}

Error sysError(const std::string& op, const std::string& path, int err) {
    return Error(op + " " + path + ": " + std::strerror(err));
}

// Writes the data to a new file (mode 0666 before the umask); a failure removes what was written.
Status saveFile(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(sysError("open", path, errno));
    int err = 0;
    for (std::size_t done = 0; done < data.size() && err == 0;) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno != EINTR) err = errno;
        else if (n > 0) done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0) return {};
    ::unlink(path.c_str());
    return std::unexpected(sysError("write", path, err));
}

// Removes the file unless it was kept.
class FileGuard {
public:
    explicit FileGuard(std::string path) : path_(std::move(path)) {}
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    ~FileGuard() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    void Keep() { path_.clear(); }

private:
    std::string path_;
};

// The item the probe describes: the last mp3 stream gives sample rate and channels.
MediaT describe(const mMediaInfo& info) {
    MediaT m;
    m.BitRate = parseDecimal(info.Format.BitRate);
    m.Duration = parseDecimal(info.Format.Duration);
    m.Track = parseInteger(info.Format.Tags.Track);
    m.Title = info.Format.Tags.Title;
    m.Artist = info.Format.Tags.Artist;
    m.Album = info.Format.Tags.Album;
    m.Genre = info.Format.Tags.Genre;
    m.Channels = 1;
    for (const auto& s : info.Streams) {
        if (s.CodecName != "mp3") continue;
        m.SampleRate = parseInteger(s.SampleRate);
        m.Channels = s.Channels;
    }
    return m;
}

// Stores one part of the form into the folder: the file under a fresh stored name and
// its record. Nothing of a refused file stays behind.
Status storeUpload(const common::websrv::FormFile& part, const MediaT& folder) {
    if (!part.Filename.ends_with(".mp3") || !looksLikeMpegAudio(part.Data.substr(0, 3))) return Fail(kErrOnlyMp3);

    const std::string stored = newStoredName();
    const std::string final = *storedFile(stored);
    // Probed under a temporary name, so only an accepted file ever has its stored name.
    const std::string temp = mediaDir() + "/." + stored + ".upload";
    if (auto st = saveFile(temp, part.Data); !st) return st;
    FileGuard tempGuard(temp);

    auto info = probeFile(temp);
    if (!info) return std::unexpected(info.error());
    if (info->Format.FormatName != "mp3") return Fail(kErrOnlyMp3);

    std::error_code ec;
    std::filesystem::rename(temp, final, ec);
    if (ec) return std::unexpected(Error("rename " + temp + " " + final + ": " + ec.message()));
    tempGuard.Keep();
    FileGuard finalGuard(final);

    MediaT item = describe(*info);
    item.Pid = folder.Id;
    item.Name = part.Filename;
    item.Type = kTypeAudio;
    item.Owner = folder.Owner;
    item.Size = static_cast<std::int64_t>(part.Data.size());
    item.Url = stored;
    item.CreateTime = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    item.Shared = false;
    if (auto st = gMediaSrv()->newMedia(item); !st) return st;
    finalGuard.Keep();
    return {};
}

Status upload(common::websrv::Context& c) {
    const auto query = c.QueryOpt("id");
    if (!query || query->empty()) return Fail(kErrNoUploadPath);
    // Lower case, as stored ids are: the walk finds children by the parent's id text.
    const auto folderId = common::json::NormalizeOid(*query);
    if (!folderId) return Fail(kErrBadDirId);

    auto folder = gMediaSrv()->getMediaInfo(*folderId);
    if (!folder) return std::unexpected(folder.error());
    if (folder->Type != kTypeFolder) return Fail(kErrNoDir);
    if (!canAct(c.GetString("alias"), *folder)) return Fail(kErrNoPermission);

    auto form = common::websrv::ParseMultipart(c.GetHeader("Content-Type"), c.BodyView());
    if (!form) return std::unexpected(form.error());
    for (const auto& part : form->Files) {
        if (part.Field != kFileField) continue;
        if (auto st = storeUpload(part, *folder); !st) return st;
    }
    return {};
}

}  // namespace

void uploadHandler(common::websrv::Context& c) { Reply(c, upload(c)); }

}  // namespace nv::system::media
