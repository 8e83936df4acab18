#pragma once
// Shared by the administration handlers, and reached by their tests.
#include "common/json/json.hpp"
#include "common/utils/error.hpp"
#include "common/websrv/context.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::nvserver::handler {

inline constexpr std::size_t kJsonBodyLimit = 64 * 1024;
// A logo of kMaxLogoSize and its form fit, so one byte more still gets the size refusal.
inline constexpr std::size_t kLogoFormLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxLogoSize = 1048576;
inline constexpr std::size_t kFirmwareFormLimit = 512ull * 1024 * 1024;
inline constexpr std::chrono::seconds kCommandTimeout{60};

inline constexpr const char* kPermSystem = "system";
inline constexpr const char* kPermFirmware = "firmware";

inline constexpr const char* kErrNoFile = "http: no such file";
inline constexpr const char* kErrLogoSize = "图片大小不能超过1MB";
inline constexpr const char* kErrFirmwareName = "请上传正确的升级包";
inline constexpr const char* kErrNtpExists = "ntp已存在";
inline constexpr const char* kErrNtpInvalid = "ntp地址无效";

// Answers HTTP 200 with the envelope: on success status 0, "msg" "" and `data` (left
// out when null); on failure status 1 with the error's text.
void reply(common::websrv::Context& c, const Status& st, common::json::Value data = nullptr);

template <class T>
void reply(common::websrv::Context& c, const Result<T>& result) {
    if (!result) return reply(c, std::unexpected(result.error()));
    reply(c, {}, common::json::ToValue(*result));
}

// "2024/03/05 07:08:09" in the server's local time zone.
std::string localTimeText(std::chrono::system_clock::time_point t);

// `s` without white space at either end.
std::string_view trimSpace(std::string_view s);

// The names of the "pool" and "server" lines of an NTP configuration: the second
// field of a line split at single blanks, each name once, in ascending byte order.
std::vector<std::string> ntpNames(std::string_view conf);
// A host name (dot-separated labels of letters, digits and hyphens, 1 to 63 each, no
// hyphen at either end, 253 in all) or an IPv4 or IPv6 literal.
bool validNtpName(std::string_view name);
// The configuration without its "pool" and "server" lines that contain `text`,
// other lines kept in order; nullopt when no line contains it.
std::optional<std::string> dropNtpLines(std::string_view conf, std::string_view text);

// Adds the line "server <name>" to the NTP configuration unless the name is listed.
Status addNtpServer(const std::string& name);
// Drops the lines that dropNtpLines drops; false when there were none (the file is untouched).
Result<bool> deleteNtpServers(const std::string& text);

}  // namespace nv::nvserver::handler
