#pragma once
// The scenario service object, for the package's handlers and its tests.
#include "common/model/scenario.hpp"
#include "common/utils/error.hpp"
#include "srvmagn/records.hpp"
#include "srvmagn/srvmagn.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nv::system::scenario {

struct builtIn {
    const char* AlterId;
    const char* Name;
    bool Standby;
};
inline constexpr builtIn kBuiltIns[] = {
    {"default_active_scenario", "上课", false},
    {"default_standby_disable_scenario", "禁用", true},
    {"default_standby_enable_scenario", "启用", true},
};

class scnSrv : public srvmagn::MicroSrv {
public:
    // Rebuilds the maps from the store and stores the missing built-ins; running it
    // again is what a restart does.
    void start();

    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override;

    Status add(const srvmagn::Scenario& req);
    Status remove(const std::string& key);
    // Publishes "scenario/changed" after the lock is released.
    Status rename(const std::string& id, const std::string& name);
    std::vector<srvmagn::Scenario> list();

private:
    using scnMap = std::map<std::string, common::model::Scenario>;

    // Callers hold lock_.
    std::optional<common::model::Scenario> getScenario(const std::string& key) const;
    void file(const common::model::Scenario& scn);
    void handleDefaultScn(const builtIn& b, std::set<std::string>& names);

    scnMap activeScnMap_;
    scnMap standbyScnMap_;
    scnMap alertScnMap_;
    std::timed_mutex lock_;  // storage calls wait for it by their deadline
};

std::shared_ptr<scnSrv>& gScnSrv();

}  // namespace nv::system::scenario
