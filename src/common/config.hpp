#pragma once
// The configuration file (/etc/nvserver.conf): seven keys over defaults, read anew
// at every ask, plus the settings that must not be built in.
#include <string>

namespace nv::common {

// The server's identity: subject of every login token, base of the task service's identity.
inline constexpr const char* NV_SERVER_ID = "norvale-nvserver";

struct nvConfig {
    int ListenPort = 443;
    int HttpPort = 80;
    int FirmwarePort = 8000;
    std::string MqServer = "localhost";
    int MqPort = 1883;
    std::string Db = "localhost";
    int DbPort = 27017;
};

// The defaults overlaid with the file: a missing or unreadable file, or one that is
// not JSON, gives every default; a key whose value has the wrong type keeps its default.
nvConfig parseParm();

int GetConfigWebPort();
int GetConfigHttpPort();
int GetConfigFirmwarePort();
std::string GetConfigMqServer();
int GetConfigMqPort();
std::string GetConfigDB();
int GetConfigDbPort();

// Settings: further text keys of the same file, each with its default.
inline constexpr const char* kSettingDebugPassword = "debug-password";
inline constexpr const char* kSettingTokenKey = "token-key";
inline constexpr const char* kSettingAdminPassword = "admin-password";
inline constexpr const char* kSettingCloudSalt = "cloud-salt";
inline constexpr const char* kSettingUuid = "uuid";
inline constexpr const char* kSettingCloudServer = "cloud-server";
inline constexpr const char* kSettingFullname = "fullname";
inline constexpr const char* kSettingModelRepo = "model-repo";
inline constexpr const char* kSettingUiRepo = "ui-repo";
inline constexpr const char* kSettingTlsCert = "tls-cert";
inline constexpr const char* kSettingTlsKey = "tls-key";

// The setting's text from the file, or its default ("" for unknown keys).
std::string GetSetting(const std::string& key);

}  // namespace nv::common
