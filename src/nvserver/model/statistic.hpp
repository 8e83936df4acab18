#pragma once
// The device statistics records: power changes ("power"), offline events ("offline")
// and the powered seconds of all devices per day ("runtime").
#include "common/json/fields.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

namespace nv::nvserver::model {

inline constexpr const char* kPowerEnter = "enter";
inline constexpr const char* kPowerExit = "exit";

struct Power {
    std::string Id;  // object id, made on insert
    std::string DevId;
    std::string Type;  // kPowerEnter or kPowerExit
    std::string Ip;
    std::int64_t Timestamp = 0;  // Unix seconds
};
constexpr auto NvFields(std::type_identity<Power>) {
    using common::json::Field;
    return std::tuple{Field("id", &Power::Id).Bson("_id").Oid(), Field("devid", &Power::DevId),
                      Field("type", &Power::Type), Field("ip", &Power::Ip), Field("timestamp", &Power::Timestamp)};
}

struct Offline {
    std::string Id;  // object id, made on insert
    std::string DevId;
    std::string Ip;
    std::int64_t Timestamp = 0;
};
constexpr auto NvFields(std::type_identity<Offline>) {
    using common::json::Field;
    return std::tuple{Field("id", &Offline::Id).Bson("_id").Oid(), Field("devid", &Offline::DevId),
                      Field("ip", &Offline::Ip), Field("timestamp", &Offline::Timestamp)};
}

struct PowerTime {
    std::string Id;            // the day, YYYY-MM-DD in local time
    std::int64_t Value = 0;    // powered seconds of all devices that day
    std::int64_t Timestamp = 0;  // Unix seconds of the day's 00:00:00 local time
};
constexpr auto NvFields(std::type_identity<PowerTime>) {
    using common::json::Field;
    return std::tuple{Field("date", &PowerTime::Id).Bson("_id"), Field("value", &PowerTime::Value),
                      Field("timestamp", &PowerTime::Timestamp).OmitEmpty()};
}

}  // namespace nv::nvserver::model
