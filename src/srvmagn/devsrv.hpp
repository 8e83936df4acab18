#pragma once
// What this system asks of the device and group service (bus id 1, publisher "devsrv"),
// which lives outside it. Every argument is one text; list results are lists of texts.
namespace nv::srvmagn::devsrv {

inline constexpr const char* kPublisher = "devsrv";

inline constexpr const char* kAllGroupIdGet = "all_group_id/get";
inline constexpr const char* kGroupIdGet = "group_id/get";
inline constexpr const char* kGroupIdGetNoRecursive = "group_id/get_no_recursive";
inline constexpr const char* kGroupIdFilter = "group_id/filter";
inline constexpr const char* kDeviceIdGet = "device_id/get";
inline constexpr const char* kDeviceIdGetNoRecursive = "device_id/get_no_recursive";
inline constexpr const char* kAssetIdGet = "asset_id/get";
inline constexpr const char* kScenarioReference = "scenario/reference";  // answers an integer

// Messages it receives.
inline constexpr const char* kTopicScenarioSet = "scenario/set";          // DevScenaCtrl
inline constexpr const char* kTopicDispatchBootLogo = "dispatchBootLogo";  // DevBootLogoPkg
inline constexpr const char* kTopicDispatchUi = "dispatchui";              // DevUiPkg
inline constexpr const char* kTopicUserSet = "user/set";                  // DevUserCtrl
inline constexpr const char* kTopicScenarioChanged = "scenario/changed";  // scenario id text

// Message it sends.
inline constexpr const char* kTopicGroupChange = "group/change";

}  // namespace nv::srvmagn::devsrv
