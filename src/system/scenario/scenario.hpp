#pragma once
// Device scenarios: every scenario of the collection "scenario" kept in memory, the
// three built-ins made at start-up, the bus actions "get", "defaultActive" and
// "defaultStandby" of the system's sub-service "scenario", and the /scenario routes.
#include "srvmagn/records.hpp"

#include <vector>

namespace nv::system::scenario {

inline constexpr const char* kErrInUse = "该场景被使用";
inline constexpr const char* kErrBuiltIn = "内置场景不能被删除";
inline constexpr const char* kErrNoSuchScenario = "no such scenario";
inline constexpr const char* kErrNotFound = "not found";
inline constexpr const char* kErrArgs = "incorrect args";
inline constexpr const char* kErrAction = "service:devices action not found";

// Makes the indexes, loads every stored scenario, stores the missing built-ins and
// files the service as the system's sub-service "scenario". Routes() is ready after it.
void Init();

// new, delete, list and update under /scenario; all but the list need "scenario".
std::vector<srvmagn::RouteHandler> Routes();

}  // namespace nv::system::scenario
