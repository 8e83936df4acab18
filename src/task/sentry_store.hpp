#pragma once
// The scheduler's reads and writes of the play settings in "broadcast". A task holds
// one setting in "playsetting" and, once the play-setting route stored a list, the
// whole list in "playsettings".
#include "common/json/fields.hpp"
#include "common/utils/error.hpp"
#include "task/model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace nv::task {

struct taskPlaySettings {
    std::string Id;
    playSetting PlaySetting;
    std::optional<std::vector<playSetting>> PlaySettings;  // absent: only PlaySetting counts
};
constexpr auto NvFields(std::type_identity<taskPlaySettings>) {
    using common::json::Field;
    return std::tuple{Field("id", &taskPlaySettings::Id).Bson("_id").Oid(),
                      Field("playsetting", &taskPlaySettings::PlaySetting),
                      Field("playsettings", &taskPlaySettings::PlaySettings)};
}

// The settings of every stored task.
Result<std::vector<taskPlaySettings>> dbGetTaskPlaySettings();
// The settings of one task.
Result<taskPlaySettings> dbGetTaskPlaySetting(const std::string& id);
// Writes "playsetting", and "playsettings" when the record holds a list, on the task.
Status dbSetTaskPlaySetting(const taskPlaySettings& task);

}  // namespace nv::task
