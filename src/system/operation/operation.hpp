#pragma once
// The operations log: maintenance entries of the collection "operation", read page by
// page with filters, added, changed, deleted and exported as a workbook through six
// routes. The service is the system service's sub-service "operations", with no actions.
#include "common/json/json.hpp"
#include "srvmagn/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nv::system::operation {

inline constexpr const char* kCollection = "operation";

// A fault category; entries may hold any text, these are the ones offered.
using faultType = std::string;
inline const std::vector<faultType> gFaultType{"网络故障", "显示故障", "电脑故障", "中控故障", "其他故障"};

// One entry. Replies leave absent texts out; stored documents hold every key, null for
// the absent ones.
struct opRecord {
    std::string Id{};  // 24 lower-case hex digits, made by the server
    std::optional<std::int64_t> Time{};  // Unix seconds
    std::optional<std::string> Location{};
    std::optional<std::string> Operator{};
    std::optional<std::string> Attendant{};
    std::optional<faultType> Fault{};
    std::optional<std::string> Action{};
    bool Solve = false;
};
constexpr auto NvFields(std::type_identity<opRecord>) {
    using common::json::Field;
    return std::tuple{Field("oid", &opRecord::Id),
                      Field("time", &opRecord::Time),
                      Field("location", &opRecord::Location).OmitEmpty(),
                      Field("operator", &opRecord::Operator).OmitEmpty(),
                      Field("attendant", &opRecord::Attendant).OmitEmpty(),
                      Field("fault", &opRecord::Fault).OmitEmpty(),
                      Field("action", &opRecord::Action).OmitEmpty(),
                      Field("solve", &opRecord::Solve)};
}

// The body of a list or an export: a page and the conditions given (a given empty text
// is a condition on the empty text).
struct opQuery {
    std::int64_t Page = 0;  // from 1
    std::int64_t Limit = 0;
    std::optional<std::int64_t> Start{};
    std::optional<std::int64_t> Stop{};
    std::optional<faultType> Fault{};
    std::optional<std::string> Operator{};
    std::optional<std::string> Location{};
};
constexpr auto NvFields(std::type_identity<opQuery>) {
    using common::json::Field;
    return std::tuple{Field("page", &opQuery::Page),        Field("limit", &opQuery::Limit),
                      Field("time0", &opQuery::Start),      Field("time1", &opQuery::Stop),
                      Field("fault", &opQuery::Fault),      Field("operator", &opQuery::Operator),
                      Field("location", &opQuery::Location)};
}

// Files the service as the system service's sub-service "operations".
void Init();

// The six routes under /api; each needs only a valid login.
std::vector<srvmagn::RouteHandler> Routes();

}  // namespace nv::system::operation
