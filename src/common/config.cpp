/*
 * Reads the JSON configuration file and lays its values over built-in defaults. parseParm and
 * GetSetting both start from the defaults, get the top-level object from readFile, and let the
 * take functions overwrite a field only when the value fits. Nothing is cached, so each call opens
 * and parses the file again.
 */
#include "common/config.hpp"

#include "common/paths/paths.hpp"
#include "common/utils/text.hpp"

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

namespace nv::common {
namespace json = boost::json;
namespace {

// The file's first JSON value when it is an object.
std::optional<json::object> readFile() {
    std::ifstream in(paths::ConfigFile(), std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json::stream_parser parser;
    boost::system::error_code ec;
    // Only the first value counts: whatever follows it is never read.
    parser.write_some(text.data(), text.size(), ec);
    // An empty file, or one cut short inside its object, gets its error from finish here.
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec || !parser.done()) return std::nullopt;
    json::value v = parser.release();
    if (!v.is_object()) return std::nullopt;
    return std::move(v.as_object());
}

// The value of the last key that names `key` without regard to case: every such key
// is taken in turn, so the last one stands.
const json::value* findKey(const json::object& obj, std::string_view key) {
    const json::value* found = nullptr;
    for (const auto& kv : obj)
        if (utils::EqualFold(kv.key(), key)) found = &kv.value();
    return found;
}

void takeInt(const json::object& obj, std::string_view key, int& field) {
    const json::value* v = findKey(obj, key);
    if (!v) return;
    // The range is tested before the cast, which would otherwise turn 4294967376 into 80. A
    // fraction, a quoted number or one out of range leaves the field as it was.
    if (v->is_int64() && v->as_int64() >= INT32_MIN && v->as_int64() <= INT32_MAX)
        field = static_cast<int>(v->as_int64());
    else if (v->is_uint64() && v->as_uint64() <= INT32_MAX)
        field = static_cast<int>(v->as_uint64());
}

void takeText(const json::object& obj, std::string_view key, std::string& field) {
    // With {"db":"a","DB":5} the number is the value found, so the field keeps its default and
    // does not fall back to "a".
    const json::value* v = findKey(obj, key);
    if (v && v->is_string()) field = std::string(v->as_string());
}

struct SettingDefault {
    std::string_view key, value;
};
constexpr SettingDefault kSettingDefaults[] = {
    {kSettingTlsCert, "server.crt"},
    {kSettingTlsKey, "server.key"},
};

}  // namespace

nvConfig parseParm() {
    nvConfig cfg;
    const auto obj = readFile();
    if (!obj) return cfg;
    takeInt(*obj, "listen-port", cfg.ListenPort);
    takeInt(*obj, "http-port", cfg.HttpPort);
    takeInt(*obj, "firmware-port", cfg.FirmwarePort);
    takeText(*obj, "mq-server", cfg.MqServer);
    takeInt(*obj, "mq-port", cfg.MqPort);
    takeText(*obj, "db", cfg.Db);
    takeInt(*obj, "db-port", cfg.DbPort);
    return cfg;
}

// Each getter reads the file for itself; a server and port that must match should come from one
// parseParm call.
int GetConfigWebPort() { return parseParm().ListenPort; }
int GetConfigHttpPort() { return parseParm().HttpPort; }
int GetConfigFirmwarePort() { return parseParm().FirmwarePort; }
std::string GetConfigMqServer() { return parseParm().MqServer; }
int GetConfigMqPort() { return parseParm().MqPort; }
std::string GetConfigDB() { return parseParm().Db; }
int GetConfigDbPort() { return parseParm().DbPort; }

std::string GetSetting(const std::string& key) {
    std::string value;
    // Defaults match by exact case, though the file's keys do not. The default goes in first, so a
    // value that is not a string leaves it standing.
    for (const auto& d : kSettingDefaults)
        if (d.key == key) value = d.value;
    if (const auto obj = readFile()) takeText(*obj, key, value);
    return value;
}

}  // namespace nv::common
