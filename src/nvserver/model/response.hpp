#pragma once
#include "common/json/json.hpp"

#include <string>

namespace nv::nvserver::model {

// The plain reply record that handlers fill themselves; "data" is written as null when empty.
struct Response {
    int Status = 0;
    std::string Msg;
    common::json::Value Data;
};
constexpr auto NvFields(std::type_identity<Response>) {
    using common::json::Field;
    return std::tuple{Field("status", &Response::Status), Field("msg", &Response::Msg),
                      Field("data", &Response::Data)};
}

}  // namespace nv::nvserver::model
