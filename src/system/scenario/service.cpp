#include "common/db/db.hpp"
#include "common/model/scenario.hpp"
#include "common/utils/text.hpp"
#include "srvmagn/devsrv.hpp"
#include "system/scenario/scenario.hpp"
#include "system/scenario/scenario_internal.hpp"
#include "system/system.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace nv::system::scenario {
namespace {

namespace model = common::model;
namespace devsrv = srvmagn::devsrv;

inline constexpr const char* kPublisher = "system";

bool isBuiltIn(const std::string& alterId) {
    return std::ranges::any_of(kBuiltIns, [&](const builtIn& b) { return alterId == b.AlterId; });
}

// The plain name when free, else "_copy", then "_copy2", "_copy3", ...: a built-in
// under a taken name could never be stored and would get a new id at every start.
std::string builtInName(const builtIn& b, const std::set<std::string>& taken) {
    std::string name = b.Name;
    if (!taken.contains(name)) return name;
    name += "_copy";
    for (int n = 2; taken.contains(name); ++n) name = std::string(b.Name) + "_copy" + std::to_string(n);
    return name;
}

// The device service answers a count of any integer type; any other answer counts as no use.
template <class... Ints>
bool anyIntAbove0(const std::any& answer) {
    bool used = false;
    ((std::any_cast<Ints>(&answer) ? (used = *std::any_cast<Ints>(&answer) > 0, true) : false) || ...);
    return used;
}

bool inUse(const std::any& answer) {
    return anyIntAbove0<int, long, long long, unsigned, unsigned long, unsigned long long, short, unsigned short>(
        answer);
}

// 24 hex digits name an object id whatever their case; the maps keep ids in lower case.
std::string normalKey(std::string key) {
    return common::db::IsOidHex(key) ? common::utils::ToLowerAscii(key) : key;
}

std::string anyId(const std::map<std::string, model::Scenario>& m) { return m.empty() ? "" : m.begin()->first; }

}  // namespace

std::shared_ptr<scnSrv>& gScnSrv() {
    static auto srv = std::make_shared<scnSrv>();
    return srv;
}

void Init() {
    gScnSrv()->start();
    RegisterSubSrv("scenario", gScnSrv());
}

void scnSrv::start() {
    std::scoped_lock lk(lock_);
    activeScnMap_.clear();
    standbyScnMap_.clear();
    alertScnMap_.clear();
    // Neither failure stops start-up: the service runs on what it could read.
    (void)model::DbInitScnIndex();
    auto stored = model::DbGetScenario();
    std::set<std::string> names;
    if (stored) {
        for (const auto& scn : *stored) {
            names.insert(scn.Name);
            file(scn);
        }
    }
    for (const auto& b : kBuiltIns)
        if (!alertScnMap_.contains(b.AlterId)) handleDefaultScn(b, names);
}

void scnSrv::handleDefaultScn(const builtIn& b, std::set<std::string>& names) {
    const model::Scenario scn{common::db::NewOid(), b.AlterId, builtInName(b, names), b.Standby};
    // Unstored (no database), the built-in serves from memory and the next start makes it again.
    (void)model::DbNewScenario(scn);
    names.insert(scn.Name);
    file(scn);
}

void scnSrv::file(const model::Scenario& scn) {
    if (!scn.AlterId.empty()) alertScnMap_[scn.AlterId] = scn;
    (scn.Standby ? standbyScnMap_ : activeScnMap_)[scn.Id] = scn;
}

std::optional<model::Scenario> scnSrv::getScenario(const std::string& key) const {
    for (const auto* m : {&activeScnMap_, &standbyScnMap_, &alertScnMap_})
        if (auto it = m->find(key); it != m->end()) return it->second;
    return std::nullopt;
}

Result<std::any> scnSrv::MicroSrvApi(const std::string& action, const srvmagn::Args& args) {
    if (action == "get") {
        const auto key = args.size() == 1 ? TextArg(args[0]) : std::nullopt;
        if (!key) return Fail(kErrArgs);
        std::scoped_lock lk(lock_);
        auto scn = getScenario(*key);
        if (!scn) return Fail(kErrNotFound);
        return std::any(srvmagn::Scenario{scn->Id, scn->AlterId, scn->Name, scn->Standby});
    }
    if (action == "defaultActive") {
        std::scoped_lock lk(lock_);
        return std::any(anyId(activeScnMap_));
    }
    if (action == "defaultStandby") {
        std::scoped_lock lk(lock_);
        return std::any(anyId(standbyScnMap_));
    }
    return Fail(kErrAction);
}

Status scnSrv::add(const srvmagn::Scenario& req) {
    model::Scenario scn{"", req.AlterId, req.Name, req.Standby};
    if (common::db::IsOidHex(req.AlterId)) {
        scn.Id = normalKey(req.AlterId);
        scn.AlterId.clear();
    }
    // The zero id would be replaced by the store, leaving the maps with the wrong one.
    if (scn.Id.empty() || scn.Id == std::string(24, '0')) scn.Id = common::db::NewOid();
    auto lk = common::db::LockForStorage(lock_);
    if (!lk) return std::unexpected(lk.error());
    if (auto st = model::DbNewScenario(scn, lk->Deadline()); !st) return st;
    file(scn);
    return {};
}

Status scnSrv::remove(const std::string& rawKey) {
    const std::string key = normalKey(rawKey);
    // Held across the device-service call, which must not wait for a scenario action.
    auto lk = common::db::LockForStorage(lock_);
    if (!lk) return std::unexpected(lk.error());
    auto uses = srvmagn::CallServiceApi(srvmagn::DeviceSrv, devsrv::kScenarioReference, key);
    if (!uses) return std::unexpected(uses.error());
    if (inUse(*uses)) return Fail(kErrInUse);
    auto scn = getScenario(key);
    if (scn && isBuiltIn(scn->AlterId)) return Fail(kErrBuiltIn);
    if (auto st = model::DbDeleteScenario(key, lk->Deadline()); !st) return st;
    if (scn) {
        activeScnMap_.erase(scn->Id);
        standbyScnMap_.erase(scn->Id);
        if (!scn->AlterId.empty()) alertScnMap_.erase(scn->AlterId);
    }
    return {};
}

Status scnSrv::rename(const std::string& id, const std::string& name) {
    {
        auto lk = common::db::LockForStorage(lock_);
        if (!lk) return std::unexpected(lk.error());
        scnMap* holder = standbyScnMap_.contains(id) ? &standbyScnMap_
                         : activeScnMap_.contains(id) ? &activeScnMap_
                                                      : nullptr;
        if (!holder) return Fail(kErrNoSuchScenario);
        model::Scenario scn = holder->at(id);
        scn.Name = name;
        if (auto st = model::DbUpdateScenario(scn, lk->Deadline()); !st) return st;
        (*holder)[id] = scn;
        if (!scn.AlterId.empty()) alertScnMap_[scn.AlterId] = scn;
    }
    // Outside the lock, so a receiver that asks "scenario/get" is never blocked by us.
    srvmagn::PublishMessage(kPublisher, devsrv::kTopicScenarioChanged, id);
    return {};
}

std::vector<srvmagn::Scenario> scnSrv::list() {
    std::scoped_lock lk(lock_);
    std::vector<srvmagn::Scenario> rows;
    for (const auto* m : {&activeScnMap_, &standbyScnMap_})
        for (const auto& [id, scn] : *m) rows.push_back({id, "", scn.Name, scn.Standby});
    return rows;
}

}  // namespace nv::system::scenario
