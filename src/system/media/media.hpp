#pragma once
// The media library: folders and mp3 items of every user in the collection "media",
// their sound files under paths::HomeFile("media"). Offers the item record, the three
// functions the user service calls, the route table and the bus sub-service "media"
// ("media/get" turns item ids into playable records).
#include "common/json/json.hpp"
#include "common/utils/error.hpp"
#include "srvmagn/records.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nv::system::media {

inline constexpr const char* kTypeFolder = "folder";
inline constexpr const char* kTypeAudio = "audio";

// One item: a folder or an audio item. Url (the stored file name), Owner and Shared
// never leave the server and can't be set from a body.
struct MediaT {
    std::string Id{};   // 24 hex digits; "" until inserted
    std::string Pid{};  // parent folder's id; "" for a user-level folder
    std::string Name{};
    std::string Type{};
    std::int64_t Size = 0;
    std::int64_t CreateTime = 0;  // Unix seconds
    int SampleRate = 0;
    double Duration = 0;  // seconds
    double BitRate = 0;
    std::string Title{};
    std::string Artist{};
    std::string Album{};
    int Track = 0;
    int Channels = 0;
    std::string Genre{};
    std::string Url{};
    std::string Owner{};
    bool Shared = false;
};
constexpr auto NvFields(std::type_identity<MediaT>) {
    using common::json::Field;
    return std::tuple{Field("id", &MediaT::Id).Bson("_id").Oid(),
                      Field("pid", &MediaT::Pid),
                      Field("name", &MediaT::Name),
                      Field("type", &MediaT::Type),
                      Field("size", &MediaT::Size).BsonOmitEmpty(),
                      Field("create_time", &MediaT::CreateTime).BsonOmitEmpty(),
                      Field("sample_rate", &MediaT::SampleRate).BsonOmitEmpty(),
                      Field("duration", &MediaT::Duration).BsonOmitEmpty(),
                      Field("bit_rate", &MediaT::BitRate).BsonOmitEmpty(),
                      Field("title", &MediaT::Title).BsonOmitEmpty(),
                      Field("artist", &MediaT::Artist).BsonOmitEmpty(),
                      Field("album", &MediaT::Album).BsonOmitEmpty(),
                      Field("track", &MediaT::Track).BsonOmitEmpty(),
                      Field("channels", &MediaT::Channels),
                      Field("genre", &MediaT::Genre).BsonOmitEmpty(),
                      Field("url", &MediaT::Url).NoJson().BsonOmitEmpty(),
                      Field("owner", &MediaT::Owner).NoJson(),
                      Field("shared", &MediaT::Shared).NoJson()};
}

// Makes the logger "media" and files the service as the system service's sub-service
// "media".
void Init();

// The eight routes under /api, each with the permission "media".
std::vector<srvmagn::RouteHandler> Routes();

// True when the alias has a user-level folder (an item of his with an empty "pid").
Result<bool> IsUserDirExisted(const std::string& alias);
// Inserts the item as it is (a fresh id when its Id is "").
Status CreateMedia(const MediaT& item);
// Deletes every item of the alias and the stored files of his audio items.
Status DeleteUsersMedia(const std::string& alias);

}  // namespace nv::system::media
