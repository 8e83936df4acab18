/*
 * Reads ZIP archives held in memory and builds new ones there, with libzip doing the format work.
 * A reader calls openArchive first and passes the handle, with an entry's index, to entryName,
 * kindOf and copyEntry. The input bytes are borrowed for as long as that handle lives. Building
 * runs the other way: buildArchive queues the files on an archive backed by a memory source,
 * zip_close does the writing, and sourceBytes takes the result out. A libzip source changes owner
 * only when the call that takes it succeeds, which decides what each failure path frees.
 */
#include "system/uipkg/archive.hpp"

#include <sys/stat.h>

namespace nv::system::uipkg {
namespace {

using ZipFilePtr = std::unique_ptr<zip_file_t, common::utils::Deleter<zip_fclose>>;
using ZipSourcePtr = std::unique_ptr<zip_source_t, common::utils::Deleter<zip_source_free>>;

// A sink gets at most 65536 bytes per call, so the memory for reading does not grow with the
// entry.
constexpr std::size_t kChunk = 64 * 1024;
// MS-DOS attribute bit of a folder.
constexpr zip_uint32_t kDosDirectory = 0x10;
// 1980-01-01 00:00:00, the earliest time an entry can hold, stands for none.
constexpr zip_uint16_t kNoDosTime = 0;
// A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below, so
// year 0, month 1, day 1 gives 32 + 1 = 33.
constexpr zip_uint16_t kNoDosDate = (1 << 5) | 1;

// Owns a zip_error_t.
class zipError {
public:
    zipError() { zip_error_init(&e_); }
    // A copy would share the error's inner text, and zip_error_fini would then run on it twice.
    zipError(const zipError&) = delete;
    zipError& operator=(const zipError&) = delete;
    ~zipError() { zip_error_fini(&e_); }
    zip_error_t* get() { return &e_; }
    // Returns a copy, because the text libzip hands out belongs to the error and goes with it.
    std::string text() { return zip_error_strerror(&e_); }

private:
    zip_error_t e_;
};

Error sourceError(zip_source_t* src) { return Error(zip_error_strerror(zip_source_error(src))); }

// The bytes that a buffer source holds after an archive was written into it.
Result<std::string> sourceBytes(zip_source_t* src) {
    zip_stat_t st;
    zip_stat_init(&st);
    // libzip sets a bit in `valid` for each field it filled in; without ZIP_STAT_SIZE the size
    // means nothing.
    if (zip_source_stat(src, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::unexpected(sourceError(src));
    if (zip_source_open(src) != 0) return std::unexpected(sourceError(src));
    std::string out(st.size, '\0');
    const zip_int64_t n = zip_source_read(src, out.data(), st.size);
    zip_source_close(src);
    // The buffer is read in one call, so a count below the stated size is a failure too.
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return std::unexpected(sourceError(src));
    return out;
}

}  // namespace

Result<ZipPtr> openArchive(std::string_view bytes) {
    zipError err;
    // The 0 tells libzip not to free the bytes; it reads them in place and takes no copy.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, err.get());
    if (!src) return Fail(err.text());
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, err.get());
    if (!za) {
        // A failed open leaves the source with the caller; after a successful one the archive owns
        // it.
        zip_source_free(src);
        return Fail(err.text());
    }
    return ZipPtr(za);
}

std::string entryName(zip_t* za, zip_uint64_t index) {
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    // libzip gives null for an index it cannot resolve, which becomes an empty name.
    return name ? name : "";
}

entryKind kindOf(zip_t* za, zip_uint64_t index) {
    const bool slash = entryName(za, index).ends_with('/');
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) != 0) return entryKind::Other;
    // Unix archivers keep the file mode in the upper 16 bits. For example, 0x81A40000 >> 16 is
    // 0100644, whose type is S_IFREG, while a link's mode 0120777 ends up as Other.
    if (system == ZIP_OPSYS_UNIX) {
        switch ((attributes >> 16) & S_IFMT) {
            case 0: break;  // no type given: the name tells
            case S_IFREG: return slash ? entryKind::Folder : entryKind::File;
            case S_IFDIR: return entryKind::Folder;
            default: return entryKind::Other;  // a link, a device, a pipe
        }
    } else if (attributes & kDosDirectory) {
        return entryKind::Folder;
    }
    return slash ? entryKind::Folder : entryKind::File;
}

// Pieces reach the sink before the whole entry has been checked, so on an error the caller must
// drop what it already took.
Status copyEntry(zip_t* za, zip_uint64_t index, const chunkSink& sink) {
    const std::string name = entryName(za, index);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        return Fail(name + ": " + zip_strerror(za));
    ZipFilePtr file(zip_fopen_index(za, index, 0));
    if (!file) return Fail(name + ": " + zip_strerror(za));
    const Error wrongSize(name + ": the entry's data does not have the size its header states");
    std::string buf(kChunk, '\0');
    zip_uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
        if (n < 0) return Fail(name + ": " + zip_file_strerror(file.get()));
        if (n == 0) break;
        total += static_cast<zip_uint64_t>(n);
        // Tested before the sink is called, so the sink never sees a piece that goes past the
        // stated size. An entry of 100000 bytes can come as 65536 and 34464, then 0 ends the loop.
        if (total > st.size) return std::unexpected(wrongSize);
        if (auto s = sink(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s) return s;
    }
    // Catches the opposite case, data that ends early.
    if (total != st.size) return std::unexpected(wrongSize);
    return {};
}

Result<std::string> buildArchive(const std::vector<packedFile>& files) {
    // The archive written by libzip when it has no entries: the end record alone.
    if (files.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    zipError err;
    ZipSourcePtr out(zip_source_buffer_create(nullptr, 0, 0, err.get()));
    if (!out) return Fail(err.text());
    // Two references are needed: zip_close uses up the archive's, and the one held by `out` keeps
    // the finished bytes readable.
    zip_source_keep(out.get());  // read after the archive is closed
    ZipPtr za(zip_open_from_source(out.get(), ZIP_TRUNCATE, err.get()));
    if (!za) {
        zip_source_free(out.get());  // the reference the archive would have taken
        return Fail(err.text());
    }
    for (const auto& f : files) {
        // The contents stay in `files` until the archive is closed.
        zip_source_t* src = zip_source_buffer(za.get(), f.content.data(), f.content.size(), 0);
        if (!src) return Fail(f.name + ": " + zip_strerror(za.get()));
        // Takes over `src` only on success, hence the free below. Without the overwrite flag, a
        // name that is already in the archive is an error.
        const zip_int64_t index = zip_file_add(za.get(), f.name.c_str(), src, 0);
        if (index < 0) {
            zip_source_free(src);
            return Fail(f.name + ": " + zip_strerror(za.get()));
        }
        const auto i = static_cast<zip_uint64_t>(index);
        // Level 0 is the default deflate level. The fixed time keeps the moment of packing out of
        // the archive.
        if (zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_dostime(za.get(), i, kNoDosTime, kNoDosDate, 0) != 0)
            return Fail(f.name + ": " + zip_strerror(za.get()));
    }
    // The contents are read, compressed and written only here. On failure the handle stays valid
    // and ZipPtr discards it; on success it is already freed, so it must be released to avoid a
    // second free.
    if (zip_close(za.get()) != 0) return Fail(zip_strerror(za.get()));
    (void)za.release();  // zip_close freed it
    return sourceBytes(out.get());
}

}  // namespace nv::system::uipkg
