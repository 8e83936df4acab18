/*
 * MqClient::RpcRequest writes the first record as JSON and publishes it; the answer is parsed into
 * the second just to find the waiting caller by its uuid, and that caller gets the raw reply text,
 * not the struct.
 */
#pragma once
// The request-reply records exchanged with one device over MQTT.
#include "common/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace nv::common::mqclient {

struct RpcRequest {
    std::string Action;
    std::string Uuid;  // set by MqClient::RpcRequest
    std::string Class;
    std::optional<std::int64_t> Index;
    json::Value Param;
};
constexpr auto NvFields(std::type_identity<RpcRequest>) {
    using json::Field;
    return std::tuple{Field("action", &RpcRequest::Action), Field("uuid", &RpcRequest::Uuid),
                      Field("class", &RpcRequest::Class).OmitEmpty(), Field("index", &RpcRequest::Index).OmitEmpty(),
                      Field("param", &RpcRequest::Param).OmitEmpty()};
}

struct RpcResponse {
    std::int64_t Status = 0;
    std::string Msg;
    // Must repeat the request's uuid: a reply with any other value finds no waiter and is dropped.
    std::string Uuid;
    json::Value Data;
};
constexpr auto NvFields(std::type_identity<RpcResponse>) {
    using json::Field;
    return std::tuple{Field("status", &RpcResponse::Status), Field("msg", &RpcResponse::Msg),
                      Field("uuid", &RpcResponse::Uuid), Field("data", &RpcResponse::Data)};
}

}  // namespace nv::common::mqclient
