#pragma once
// The records of broadcast tasks: the task with its playlist items and play setting,
// the paging-console playlist and the course-swap day; their validation, the
// random-play rule and the scheduled playlist.
#include "common/json/fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace nv::task {

inline constexpr const char* kTypeTimely = "timely";
inline constexpr const char* kTypeCaller = "caller";
inline constexpr const char* kItemMedia = "media";
inline constexpr const char* kItemControl = "control";
inline constexpr const char* kItemCaller = "caller";
inline constexpr const char* kUnresolvedMedia = "Err:无效文件";

inline constexpr int kVolumeMax = 64;
inline constexpr int kVolumeNone = -1;

// One entry of a playlist. Times are nanoseconds from the start of play.
struct taskItem {
    int Start = 0;  // seconds after the start of play; 0: straight after the item before
    std::string Type;
    std::string Id;  // media or scenario id
    std::string Name;
    int Duration = 0;       // seconds; for media 0 is the file's own length
    int MediaDuration = 0;  // whole seconds of the file
    std::string Url;        // file path; empty: nothing to play
    std::int64_t ScheTime = 0;  // -1: skipped
    std::int64_t ScheDuration = 0;
    bool Force = false;
    std::string Note;
};
constexpr auto NvFields(std::type_identity<taskItem>) {
    using common::json::Field;
    return std::tuple{Field("start", &taskItem::Start),
                      Field("type", &taskItem::Type),
                      Field("id", &taskItem::Id).Oid(),
                      Field("name", &taskItem::Name).NoBson(),
                      Field("duration", &taskItem::Duration),
                      Field("media_duration", &taskItem::MediaDuration).NoBson(),
                      Field("url", &taskItem::Url).NoJson().NoBson(),
                      Field("schedule_time", &taskItem::ScheTime).NoBson(),
                      Field("sche_duration", &taskItem::ScheDuration).NoJson().NoBson(),
                      Field("force", &taskItem::Force),
                      Field("note", &taskItem::Note)};
}

using ExecuteType = int;
inline constexpr ExecuteType ExecuteWeekType = 0;
inline constexpr ExecuteType ExecuteDateType = 1;

// Weekly play modes (the text at a weekday's index of ExecuteDate).
inline constexpr const char* kModeStop = "stop";
inline constexpr const char* kModeInsert = "insert";
inline constexpr const char* kModeLoop = "loop";
inline constexpr const char* kModeOnce = "once";

struct playSetting {
    int ExecuteType = ExecuteWeekType;  // an ExecuteType value
    std::string ExecuteTime;               // HH:MM:SS
    std::vector<std::string> ExecuteDate;  // weekly: Monday first; dated: YYYY-MM-DD
};
constexpr auto NvFields(std::type_identity<playSetting>) {
    using common::json::Field;
    return std::tuple{Field("execute_type", &playSetting::ExecuteType), Field("execute_time", &playSetting::ExecuteTime),
                      Field("execute_date", &playSetting::ExecuteDate)};
}

struct playStateT {
    std::string State;
    std::string Name;
    int Volume = 0;
    bool Mute = false;
};
constexpr auto NvFields(std::type_identity<playStateT>) {
    using common::json::Field;
    return std::tuple{Field("state", &playStateT::State), Field("name", &playStateT::Name),
                      Field("volume", &playStateT::Volume), Field("mute", &playStateT::Mute)};
}

struct mTask {
    std::string Id;
    std::string Name;
    std::vector<std::string> Receiver;
    std::vector<taskItem> Playlist;
    playSetting PlaySetting;
    std::string Creator;
    std::uint64_t Priority = 0;
    std::int64_t CreateTime = 0;
    std::string Type;
    playStateT PlayState;
    int Port = 0;
    int Volume = 0;
    bool Mute = false;
    bool Random = false;
    std::int64_t Duration = 0;
    std::string Parent;

    // Whether the play ends on the day it starts; see the validation rules.
    bool ValidTaskDuration() const;
    // An ordinary task without any play time.
    bool EmptyExecDate() const;
};
constexpr auto NvFields(std::type_identity<mTask>) {
    using common::json::Field;
    return std::tuple{Field("id", &mTask::Id).Bson("_id").Oid(),
                      Field("name", &mTask::Name),
                      Field("receiver", &mTask::Receiver),
                      Field("playlist", &mTask::Playlist).OmitEmpty().BsonOmitEmpty(),
                      Field("playsetting", &mTask::PlaySetting),
                      Field("creator", &mTask::Creator),
                      Field("priority", &mTask::Priority),
                      Field("create_time", &mTask::CreateTime),
                      Field("Type", &mTask::Type).Bson("type"),
                      Field("playstate", &mTask::PlayState).ReadOnly().NoBson(),
                      Field("port", &mTask::Port).NoJson().NoBson(),
                      Field("volume", &mTask::Volume),
                      Field("mute", &mTask::Mute),
                      Field("random", &mTask::Random),
                      Field("duration", &mTask::Duration),
                      Field("parent", &mTask::Parent)};
}

// A paging-console playlist.
struct mPlayList {
    std::string Id;
    std::string User;
    std::string Name;
    std::vector<std::string> Medias;
};
constexpr auto NvFields(std::type_identity<mPlayList>) {
    using common::json::Field;
    return std::tuple{Field("id", &mPlayList::Id).Bson("_id").Oid(), Field("user", &mPlayList::User).BsonOmitEmpty(),
                      Field("name", &mPlayList::Name),
                      Field("medias", &mPlayList::Medias).Oid().OmitEmpty().BsonOmitEmpty()};
}

// A course-swap day: on Date (YYYY/MM/DD) the timetable of weekday Week runs.
struct mAdjCourse {
    std::string Id;
    std::string Date;
    int Week = 0;

    // Week 0..6, a real calendar date, not before today (local clock).
    bool Valid() const;
};
constexpr auto NvFields(std::type_identity<mAdjCourse>) {
    using common::json::Field;
    return std::tuple{Field("id", &mAdjCourse::Id).Bson("_id").Oid(), Field("date", &mAdjCourse::Date),
                      Field("week", &mAdjCourse::Week)};
}

// The random-play setting of a task.
enum RandomTag : int {
    RandomListValidTag = 0,
    RandomListEmptyTag = 1,
    RandomListContainCtrlTag = 2,
    RandomListTimeInvalidTag = 3,
};
RandomTag GetRandomTaskSetting(const mTask& task);

// A new list of the same length and order, every item resolved on the bus ("media/get",
// "scenario/get") and given its offset and play length; the input is not changed.
std::vector<taskItem> GetScheduledTaskList(const std::vector<taskItem>& items);

// Seconds since midnight of a time of day "H:MM:SS" or "HH:MM:SS"; nothing otherwise.
std::optional<int> ParseTimeOfDay(std::string_view text);
// The time written as HH:MM:SS when it reads as a time of day; any other text unchanged.
std::string NormalizeTimeOfDay(std::string_view text);

// The text form of an object id for the bus and for keys: 24 lower-case hex digits,
// the zero id written out.
std::string HexId(const std::string& id);

}  // namespace nv::task
