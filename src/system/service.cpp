/*
 * Splits a bus call's action at its slash and hands the rest to the object filed under the first
 * part, whose answer goes back unchanged. Init puts the single dispatcher on the bus and
 * RegisterSubSrv fills its name map, which a mutex guards.
 */
#include "system/system.hpp"
#include "system/system_internal.hpp"

#include <algorithm>
#include <string_view>
#include <map>
#include <mutex>

namespace nv::system {
namespace {

class sysService : public srvmagn::MicroSrv {
public:
    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override {
        // Exactly one slash is accepted: "scenario/get" calls "scenario" with "get", while "get"
        // and "a/b/c" fail with different errors.
        const auto slashes = std::ranges::count(action, '/');
        if (slashes > 1) return Fail(kErrAction);
        if (slashes == 0) return Fail(kErrSubService);
        const auto cut = action.find('/');
        auto sub = find(action.substr(0, cut));
        if (!sub) return Fail(kErrSubService);
        return sub->MicroSrvApi(action.substr(cut + 1), args);
    }

    void add(const std::string& name, std::shared_ptr<srvmagn::MicroSrv> service) {
        std::scoped_lock lk(mu_);
        // Filing a name again replaces the earlier service.
        subSrvs_[name] = std::move(service);
    }

private:
    // Returns a shared copy, so the lock is free while the sub-service runs and the object stays
    // alive even if replaced meanwhile.
    std::shared_ptr<srvmagn::MicroSrv> find(const std::string& name) const {
        std::scoped_lock lk(mu_);
        auto it = subSrvs_.find(name);
        return it == subSrvs_.end() ? nullptr : it->second;
    }

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<srvmagn::MicroSrv>> subSrvs_;
};

std::shared_ptr<sysService>& gSysSrv() {
    static auto srv = std::make_shared<sysService>();
    return srv;
}

}  // namespace

common::utils::Logger& logger() {
    static common::utils::Logger log = common::utils::NewLogger("system");
    return log;
}

void Init() {
    logger();
    srvmagn::RegisterMicroService(srvmagn::SystemSrv, gSysSrv());
}

void RegisterSubSrv(const std::string& name, std::shared_ptr<srvmagn::MicroSrv> service) {
    gSysSrv()->add(name, std::move(service));
}

}  // namespace nv::system
