#pragma once
// The card-user lists handed to the devices: every user whose IC reads as an unsigned
// 32-bit decimal number, under the user-list tag and the sync settings' encrypt flag.
#include "common/json/json.hpp"
#include "common/utils/error.hpp"
#include "srvmagn/records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::system::user {

struct icCardUser {
    std::uint32_t IcCard = 0;
    std::string Name;    // Uname
    std::string Userid;  // Num
};
constexpr auto NvFields(std::type_identity<icCardUser>) {
    using common::json::Field;
    return std::tuple{Field("icCard", &icCardUser::IcCard), Field("name", &icCardUser::Name),
                      Field("userid", &icCardUser::Userid)};
}

// One device's card list.
struct devCardList {
    std::string Tag;
    bool Encrypt = false;
    std::vector<icCardUser> UserList;
};
constexpr auto NvFields(std::type_identity<devCardList>) {
    using common::json::Field;
    return std::tuple{Field("tag", &devCardList::Tag), Field("encrypt", &devCardList::Encrypt),
                      Field("userList", &devCardList::UserList)};
}

// Every card user, and each device's list.
struct cardPayload {
    std::string Tag;
    bool Encrypt = false;
    std::vector<icCardUser> UserList;
    std::map<std::string, std::vector<icCardUser>> DevUserList;
};
constexpr auto NvFields(std::type_identity<cardPayload>) {
    using common::json::Field;
    return std::tuple{Field("tag", &cardPayload::Tag), Field("encrypt", &cardPayload::Encrypt),
                      Field("userList", &cardPayload::UserList), Field("devUserList", &cardPayload::DevUserList)};
}

// Digits only, at most 4294967295 (leading zeros allowed).
Result<std::uint32_t> parseIcCard(std::string_view ic);

// The card-user payload as JSON; empty bytes when the users cannot be read.
srvmagn::Bytes getIcUsersPayload(const std::string& tag, bool encrypt);
// Each device that has a card user, with the JSON of its list; nothing when the users
// cannot be read.
std::optional<std::map<std::string, srvmagn::Bytes>> getDevIcUserPayload(const std::string& tag, bool encrypt);
// The JSON of one device's list; empty bytes when the users cannot be read.
srvmagn::Bytes getIcUsersByDevice(const std::string& device, const std::string& tag, bool encrypt);

}  // namespace nv::system::user
