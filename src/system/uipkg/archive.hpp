#pragma once
// ZIP archives in memory through libzip: reading entries with their sizes checked as
// the bytes come, and building an archive from files.
#include "common/utils/deleter.hpp"
#include "common/utils/error.hpp"

#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nv::system::uipkg {

using ZipPtr = std::unique_ptr<zip_t, common::utils::Deleter<zip_discard>>;

// Opens the bytes, which must outlive the archive, for reading; the error is libzip's text.
Result<ZipPtr> openArchive(std::string_view bytes);

// The entry's name as stored, without any conversion of its encoding.
std::string entryName(zip_t* za, zip_uint64_t index);

// What an entry is meant to become.
enum class entryKind { File, Folder, Other };
entryKind kindOf(zip_t* za, zip_uint64_t index);

// Reads the entry in pieces and hands each to `sink`; the entry must give exactly the
// size its header states: reading stops as soon as it gives more.
using chunkSink = std::function<Status(std::string_view chunk)>;
Status copyEntry(zip_t* za, zip_uint64_t index, const chunkSink& sink);

struct packedFile {
    std::string name;  // '/' between folder names
    std::string content;
};
// A ZIP archive of deflated entries in the given order, without modification times.
Result<std::string> buildArchive(const std::vector<packedFile>& files);

}  // namespace nv::system::uipkg
