#pragma once
#include "common/json/json.hpp"

#include <string>

namespace nv::nvserver::model {

// What the cloud server grants: the broker (a URI whose scheme selects TCP, TLS or
// WebSocket) and the credentials to use there.
struct BrokerInfo {
    std::string Broker;
    std::string User;
    std::string Password;
};
constexpr auto NvFields(std::type_identity<BrokerInfo>) {
    using common::json::Field;
    return std::tuple{Field("broker", &BrokerInfo::Broker), Field("user", &BrokerInfo::User),
                      Field("password", &BrokerInfo::Password)};
}

// The cloud server's reply to the grant request.
struct BrokerGrant {
    int Status = 0;
    std::string Msg;
    BrokerInfo Data;
};
constexpr auto NvFields(std::type_identity<BrokerGrant>) {
    using common::json::Field;
    return std::tuple{Field("status", &BrokerGrant::Status), Field("msg", &BrokerGrant::Msg),
                      Field("data", &BrokerGrant::Data)};
}

// One user as the cloud keeps it.
struct CloudUser {
    std::string Alias;
    std::string Phone;
    std::string Uname;
};
constexpr auto NvFields(std::type_identity<CloudUser>) {
    using common::json::Field;
    return std::tuple{Field("alias", &CloudUser::Alias), Field("phone", &CloudUser::Phone),
                      Field("uname", &CloudUser::Uname)};
}

}  // namespace nv::nvserver::model
