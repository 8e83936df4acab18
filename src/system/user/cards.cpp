/*
 * Builds the JSON card lists for the devices from the stored card users. Each call reads the users
 * afresh, parseIcCard decides who is listed, and getGroupDevice decides on which devices. Because
 * that last step asks the device service user by user, the cost grows with the number of users.
 */
#include "system/user/cards.hpp"

#include "system/user/devices.hpp"
#include "system/user/internal.hpp"
#include "system/user/store.hpp"

#include <algorithm>
#include <limits>

namespace nv::system::user {
namespace {

namespace json = common::json;

icCardUser entryOf(const mUser& user, std::uint32_t ic) { return {ic, user.Uname, user.Num}; }

}  // namespace

Result<std::uint32_t> parseIcCard(std::string_view ic) {
    // all_of is true for an empty string, so emptiness needs its own test. Signs and spaces are
    // refused too.
    if (ic.empty() || !std::ranges::all_of(ic, [](char c) { return c >= '0' && c <= '9'; }))
        return Fail("invalid syntax");
    std::uint64_t value = 0;
    for (char c : ic) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot wrap however long the text is.
        // "4294967296" reaches 429496729 * 10 + 6, one above the limit, and fails; "007" gives 7.
        if (value > std::numeric_limits<std::uint32_t>::max()) return Fail("value out of range");
    }
    return static_cast<std::uint32_t>(value);
}

srvmagn::Bytes getIcUsersPayload(const std::string& tag, bool encrypt) {
    auto users = dbGetIcUsers();
    if (!users) return {};
    cardPayload payload{tag, encrypt, {}, {}};
    for (auto& user : *users) {
        auto ic = parseIcCard(user.IC);
        if (!ic) continue;
        const icCardUser entry = entryOf(user, *ic);
        payload.UserList.push_back(entry);
        // A user without devices is still in UserList but under no device.
        for (const auto& dev : getGroupDevice(user)) payload.DevUserList[dev].push_back(entry);
    }
    return json::Marshal(payload);
}

std::optional<std::map<std::string, srvmagn::Bytes>> getDevIcUserPayload(const std::string& tag, bool encrypt) {
    auto users = dbGetIcUsers();
    if (!users) return std::nullopt;
    std::map<std::string, std::vector<icCardUser>> lists;
    for (auto& user : *users) {
        // Having no card is normal, so only a card that is present but unreadable is logged.
        if (user.IC.empty()) continue;
        auto ic = parseIcCard(user.IC);
        if (!ic) {
            logger()->error("{} parse ic card err {}", user.Uname, ic.error().msg);
            continue;
        }
        const icCardUser entry = entryOf(user, *ic);
        for (const auto& dev : getGroupDevice(user)) lists[dev].push_back(entry);
    }
    std::map<std::string, srvmagn::Bytes> out;
    for (auto& [dev, entries] : lists) out[dev] = json::Marshal(devCardList{tag, encrypt, std::move(entries)});
    return out;
}

srvmagn::Bytes getIcUsersByDevice(const std::string& device, const std::string& tag, bool encrypt) {
    auto users = dbGetIcUsers();
    if (!users) return {};
    devCardList list{tag, encrypt, {}};
    for (auto& user : *users) {
        auto ic = parseIcCard(user.IC);
        // The card is tested first, which spares the device service a question about users who
        // cannot be listed.
        if (ic && getDeviceMap(user).contains(device)) list.UserList.push_back(entryOf(user, *ic));
    }
    return json::Marshal(list);
}

}  // namespace nv::system::user
