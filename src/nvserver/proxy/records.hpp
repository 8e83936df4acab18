#pragma once
// What the cloud and the agent send each other over the cloud broker.
#include "common/json/json.hpp"
#include "nvserver/model/cloud.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nv::nvserver::proxy {

inline constexpr const char* kTopicRpcRequest = "norvale/server/rpc/request/";  // + uuid
inline constexpr const char* kTopicCloudOnline = "norvale/cloud/server/online";
inline constexpr const char* kTopicCloudBoot = "norvale/cloud/server/boot/";  // + uuid
inline constexpr const char* kTopicLocalOnline = "norvale/local/server/online";
inline constexpr const char* kTopicSyncUser = "norvale/local/server/sync/user";
inline constexpr const char* kTopicState = "norvale/local/server/state/";  // + uuid
inline constexpr const char* kTopicRpcResponse = "norvale/local/rpc/response";
inline constexpr const char* kTopicOffline = "norvale/local/server/offline";

inline constexpr const char* kLoginUrl = "login";

// A request to switch one device to its active scenario.
struct CloudBootRequest {
    std::string Id;  // a device id
    std::string Sign;
};
constexpr auto NvFields(std::type_identity<CloudBootRequest>) {
    using common::json::Field;
    return std::tuple{Field("id", &CloudBootRequest::Id), Field("sign", &CloudBootRequest::Sign)};
}

struct RpcRequest {
    std::string Uuid;  // the cloud's request id, echoed back
    std::string Url;   // "login", or the path and query of a local API route
    std::string Method;
    common::json::Bytes Param;  // the request body
    std::map<std::string, std::string> Header;
};
constexpr auto NvFields(std::type_identity<RpcRequest>) {
    using common::json::Field;
    return std::tuple{Field("uuid", &RpcRequest::Uuid), Field("url", &RpcRequest::Url),
                      Field("method", &RpcRequest::Method), Field("param", &RpcRequest::Param),
                      Field("header", &RpcRequest::Header)};
}

struct CloudLoginParam {
    std::string Phone;
    std::string Sign;
};
constexpr auto NvFields(std::type_identity<CloudLoginParam>) {
    using common::json::Field;
    return std::tuple{Field("phone", &CloudLoginParam::Phone), Field("sign", &CloudLoginParam::Sign)};
}

struct CloudRpcReply {
    std::string Uuid;
    int Status = 0;
    std::string Msg;
    common::json::Value Data;
};
constexpr auto NvFields(std::type_identity<CloudRpcReply>) {
    using common::json::Field;
    return std::tuple{Field("uuid", &CloudRpcReply::Uuid), Field("status", &CloudRpcReply::Status),
                      Field("msg", &CloudRpcReply::Msg), Field("data", &CloudRpcReply::Data)};
}

// The data of a successful cloud login.
struct CloudLoginData {
    std::string Datetime;
    std::int64_t Expire = 0;
    std::string Token;
    common::json::Value User;  // null without a user
};
constexpr auto NvFields(std::type_identity<CloudLoginData>) {
    using common::json::Field;
    return std::tuple{Field("datetime", &CloudLoginData::Datetime), Field("expire", &CloudLoginData::Expire),
                      Field("token", &CloudLoginData::Token), Field("user", &CloudLoginData::User)};
}

struct CloudUserSync {
    std::string Uuid;
    std::vector<model::CloudUser> User;
};
constexpr auto NvFields(std::type_identity<CloudUserSync>) {
    using common::json::Field;
    return std::tuple{Field("uuid", &CloudUserSync::Uuid), Field("user", &CloudUserSync::User)};
}

}  // namespace nv::nvserver::proxy
