/*
 * Runs a catalogue sync from start to end: it reads the repository setting, clears the folder,
 * clones into it, reads the model files and passes their contents to api::SyncModel. The first
 * step that fails ends the run with its error, so the catalogue is not touched unless the clone
 * succeeded. The handler turns the resulting counts into one line of text for the caller.
 */
#include "nvserver/handler/modelsync.hpp"

#include "common/config.hpp"
#include "common/git/git.hpp"
#include "common/paths/paths.hpp"
#include "nvserver/api/iotmodel.hpp"
#include "nvserver/handler/modelfiles.hpp"
#include "nvserver/model/reply.hpp"
#include "nvserver/model/response.hpp"

#include <filesystem>
#include <mutex>

namespace nv::nvserver::handler {
namespace {

// Syncs share one folder: the lock covers the removal, the clone, the walk and the updates.
std::mutex syncMu;

// A folder that does not exist is no error for remove_all, so the first sync passes here too.
Status removeFolder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return Fail("remove " + dir + ": " + ec.message());
    return {};
}

Result<api::SyncCounts> syncModels() {
    const std::string url = common::GetSetting(common::kSettingModelRepo);
    // Refused before anything is removed, so a wrong setting costs nothing.
    if (auto st = common::git::CheckCloneUrl(url); !st) return std::unexpected(st.error());
    const std::string dir = common::paths::HomeFile("model");
    if (auto st = removeFolder(dir); !st) return std::unexpected(st.error());
    if (auto st = common::git::Clone(url, dir); !st) return std::unexpected(st.error());
    const ModelFiles files = ReadModelFiles(dir);
    auto counts = api::SyncModel(files.Contents);
    // Skipped files never reach api::SyncModel, so they are added here: 2 invalid and 1 too large
    // are reported as 3.
    if (counts) counts->Invalid += files.TooLarge;
    return counts;
}

}  // namespace

void SyncModel(common::websrv::Context& c) {
    // Held until the answer is written; a second request waits here and then does a full sync of
    // its own.
    std::scoped_lock lk(syncMu);
    auto counts = syncModels();
    if (!counts) return model::Reply(c, std::unexpected(counts.error()));
    model::Response r;
    r.Msg = "同步完成, 更新：" + std::to_string(counts->Updated) + "条, 失败：" + std::to_string(counts->Failed) +
            "条, 无效: " + std::to_string(counts->Invalid) + "条";
    c.JSON(200, r);
}

}  // namespace nv::nvserver::handler
