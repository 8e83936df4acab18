/*
 * Asks the device and group service about a user's groups and devices. Every question goes through
 * ask, and the untyped answer is read by asList as a list of strings or as nothing. The callers
 * then choose what a missing list means: an error, an empty list or unchanged groups.
 */
#include "system/user/devices.hpp"

#include "srvmagn/devsrv.hpp"
#include "srvmagn/srvmagn.hpp"

#include <cstdio>
#include <optional>

namespace nv::system::user {
namespace {

namespace devsrv = srvmagn::devsrv;
using Ids = std::vector<std::string>;

Result<std::any> ask(const char* action, const IdList& ids) {
    srvmagn::Args args;
    // A null list sends no arguments, just as an empty one does.
    if (ids)
        for (const auto& id : *ids) args.emplace_back(id);
    return srvmagn::CallServiceApiArgs(srvmagn::DeviceSrv, action, args);
}

std::optional<Ids> asList(const std::any& answer) {
    // The pointer form of any_cast gives null for another type, where the reference form would
    // throw.
    if (const auto* ids = std::any_cast<Ids>(&answer)) return *ids;
    return std::nullopt;
}

// The answered list, or nothing on a failed call or another kind of answer.
std::optional<Ids> askList(const char* action, const IdList& ids) {
    auto answer = ask(action, ids);
    if (!answer) return std::nullopt;
    return asList(*answer);
}

}  // namespace

Result<Ids> filterGroup(const IdList& group) {
    if (!group) return Ids{};
    auto answer = ask(devsrv::kGroupIdFilter, group);
    if (!answer) {
        std::printf("call api err %s\n", answer.error().msg.c_str());
        std::fflush(stdout);
        return std::unexpected(answer.error());
    }
    return asList(*answer).value_or(Ids{});
}

Ids getFilterGroup(const mUser& user) { return filterGroup(user.Group).value_or(Ids{}); }

void setFilterGroup(mUser& user) {
    if (!user.Group) {
        user.Group = Ids{};
        return;
    }
    auto answer = ask(devsrv::kGroupIdFilter, user.Group);
    // The groups stay as they were, so an outage of the service does not wipe them.
    if (!answer) return;
    user.Group = asList(*answer).value_or(Ids{});
}

Ids getAllGroupID(const mUser& user) {
    if (!user.Group) return {};
    return askList(devsrv::kGroupIdGet, user.Group).value_or(Ids{});
}

Ids getGroupDevice(mUser& user) {
    // A manager passes even with null groups, as they are replaced below.
    if (!user.Group && !user.IsManager()) return {};
    if (user.IsManager()) {
        auto all = askList(devsrv::kAllGroupIdGet, std::nullopt);
        if (!all) return {};
        // Copied before the move on the next line empties `all`; the device question below then
        // uses these groups.
        user.Group = *all;
        user.AllGroup = std::move(*all);
    }
    return askList(devsrv::kDeviceIdGet, user.Group).value_or(Ids{});
}

std::set<std::string> getDeviceMap(mUser& user) {
    const Ids ids = getGroupDevice(user);
    return {ids.begin(), ids.end()};
}

}  // namespace nv::system::user
