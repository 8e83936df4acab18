#pragma once
// What the upload learns about an mp3 file: a first look at its bytes, then ffprobe.
#include "common/json/json.hpp"
#include "common/utils/error.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace nv::system::media {

// ffprobe never reads anything but the one local file, and gives up after this.
inline constexpr std::chrono::seconds kProbeTimeout{20};

struct mStream {
    int Index = 0;
    std::string CodecName{};
    int Channels = 0;
    std::string SampleRate{};
};
constexpr auto NvFields(std::type_identity<mStream>) {
    using common::json::Field;
    return std::tuple{Field("index", &mStream::Index), Field("codec_name", &mStream::CodecName),
                      Field("channels", &mStream::Channels), Field("sample_rate", &mStream::SampleRate)};
}

struct mTags {
    std::string Title{}, Artist{}, Album{}, Track{}, Genre{};
};
constexpr auto NvFields(std::type_identity<mTags>) {
    using common::json::Field;
    return std::tuple{Field("title", &mTags::Title), Field("artist", &mTags::Artist), Field("album", &mTags::Album),
                      Field("track", &mTags::Track), Field("genre", &mTags::Genre)};
}

struct mFormat {
    std::string FormatName{};
    std::string Duration{};
    std::string BitRate{};
    mTags Tags{};
};
constexpr auto NvFields(std::type_identity<mFormat>) {
    using common::json::Field;
    return std::tuple{Field("format_name", &mFormat::FormatName), Field("duration", &mFormat::Duration),
                      Field("bit_rate", &mFormat::BitRate), Field("tags", &mFormat::Tags)};
}

// The part of ffprobe's JSON output that the upload reads.
struct mMediaInfo {
    std::vector<mStream> Streams{};
    mFormat Format{};
};
constexpr auto NvFields(std::type_identity<mMediaInfo>) {
    using common::json::Field;
    return std::tuple{Field("streams", &mMediaInfo::Streams), Field("format", &mMediaInfo::Format)};
}

// An ID3v2 tag or an MPEG audio frame sync at the start: anything else (a playlist, a
// container of another kind) never reaches ffprobe.
bool looksLikeMpegAudio(std::string_view head);

// Runs ffprobe on the file and decodes its output.
Result<mMediaInfo> probeFile(const std::string& path);

// Decimal numbers as the upload reads them: the whole text or 0.
double parseDecimal(std::string_view text);
int parseInteger(std::string_view text);

}  // namespace nv::system::media
