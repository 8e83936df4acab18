/*
 * Checks that settings come from a JSON file laid over built-in defaults, and that the two
 * process-wide queues hold a fixed number of posts. The fixture points NV_ROOT at a fresh
 * temporary folder before a test runs, so parseParm and the getters find just the
 * etc/nvserver.conf which that test wrote. A table takes the parser through good and bad files,
 * then the getters are asked between rewrites of the file. The queue test uses no folder, but it
 * shares its queues with the rest of the process.
 */
#include "common/config.hpp"
#include "common/queues.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace nv::common {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

class ConfigTest : public ::testing::Test {
protected:
    // The member root is built before SetUp runs, so its path exists by now. The last argument 1
    // makes setenv replace the folder left over from the test before.
    void SetUp() override { ::setenv("NV_ROOT", root.Path().c_str(), 1); }
    void write(const std::string& text) { WriteFile(root.Path() + "/etc/nvserver.conf", text); }
    TempDir root;
};

// One row: the text of the file and the complete settings it must give. As want is a whole
// nvConfig, a row also checks that keys it does not mention stay at their defaults.
struct ConfCase {
    const char* name;
    const char* file;  // nullptr: no file at all
    nvConfig want;
};

const nvConfig kDefaults{};

// Builds an expected result: takes the defaults, lets the lambda alter its copy and returns it.
// Setting ListenPort to 8443 thus leaves every other field as nvConfig initialises it.
nvConfig with(auto change) {
    nvConfig c;
    change(c);
    return c;
}

// A value of the wrong type costs that one key: with listen-port given as text, db-port 27018 is
// still taken. A syntax error costs the whole file, even the 8443 that stood before the break.
// With two spellings of a key, file order decides: 82, then 81, gives 81.
const ConfCase kCases[] = {
    {"no file", nullptr, kDefaults},
    {"empty object", "{}", kDefaults},
    {"listen-port only", R"({"listen-port":8443})", with([](nvConfig& c) { c.ListenPort = 8443; })},
    {"text port keeps default, number taken", R"({"listen-port":"8443","db-port":27018})",
     with([](nvConfig& c) { c.DbPort = 27018; })},
    {"syntax error gives all defaults", R"({"listen-port":8443,)", kDefaults},
    {"not JSON", "listen-port=8443", kDefaults},
    {"not an object", "[8443]", kDefaults},
    {"key case ignored", R"({"Listen-Port":8443,"MQ-SERVER":"broker","DB":"mongo"})",
     with([](nvConfig& c) { c.ListenPort = 8443; c.MqServer = "broker"; c.Db = "mongo"; })},
    {"last of two spellings stands", R"({"http-port":82,"HTTP-PORT":81})", with([](nvConfig& c) { c.HttpPort = 81; })},
    {"fraction keeps default", R"({"mq-port":1883.5,"firmware-port":8001})",
     with([](nvConfig& c) { c.FirmwarePort = 8001; })},
    {"null keeps default", R"({"db":null,"mq-port":1884})", with([](nvConfig& c) { c.MqPort = 1884; })},
    {"unknown keys ignored", R"({"colour":"blue","db-port":1})", with([](nvConfig& c) { c.DbPort = 1; })},
    {"text where a number belongs", R"({"mq-server":5,"db":"h"})", with([](nvConfig& c) { c.Db = "h"; })},
    {"only the first value counts", R"({"http-port":8080} trailing)", with([](nvConfig& c) { c.HttpPort = 8080; })},
};

TEST_F(ConfigTest, ReadsFileOverDefaults) {
    for (const auto& tc : kCases) {
        SCOPED_TRACE(tc.name);
        // Clears the file of the row before, or a row with a null file would read it. When there
        // is nothing to delete, remove returns false and does not throw.
        std::filesystem::remove(root.Path() + "/etc/nvserver.conf");
        if (tc.file) write(tc.file);
        const nvConfig got = parseParm();
        EXPECT_EQ(got.ListenPort, tc.want.ListenPort);
        EXPECT_EQ(got.HttpPort, tc.want.HttpPort);
        EXPECT_EQ(got.FirmwarePort, tc.want.FirmwarePort);
        EXPECT_EQ(got.MqServer, tc.want.MqServer);
        EXPECT_EQ(got.MqPort, tc.want.MqPort);
        EXPECT_EQ(got.Db, tc.want.Db);
        EXPECT_EQ(got.DbPort, tc.want.DbPort);
    }
}

// Two different files within one test: a getter that kept its first answer would still say 8443
// after the second write. The remaining values differ from one another, so a getter reading the
// wrong key fails too.
TEST_F(ConfigTest, GettersReadTheFileAnewAtEachAsk) {
    write(R"({"listen-port":8443})");
    EXPECT_EQ(GetConfigWebPort(), 8443);
    write(R"({"listen-port":9443,"mq-server":"b","db":"d","db-port":2,"mq-port":3,"http-port":4,"firmware-port":5})");
    EXPECT_EQ(GetConfigWebPort(), 9443);
    EXPECT_EQ(GetConfigHttpPort(), 4);
    EXPECT_EQ(GetConfigFirmwarePort(), 5);
    EXPECT_EQ(GetConfigMqServer(), "b");
    EXPECT_EQ(GetConfigMqPort(), 3);
    EXPECT_EQ(GetConfigDB(), "d");
    EXPECT_EQ(GetConfigDbPort(), 2);
}

TEST_F(ConfigTest, SettingsHaveDefaultsAndComeFromTheFile) {
    // No file has been written at this point, so these three answers are the defaults.
    EXPECT_EQ(GetSetting(kSettingTlsCert), "server.crt");
    EXPECT_EQ(GetSetting(kSettingTlsKey), "server.key");
    EXPECT_EQ(GetSetting(kSettingDebugPassword), "");
    write(R"({"debug-password":"0123456789","tls-cert":"site.pem","token-key":7})");
    EXPECT_EQ(GetSetting(kSettingDebugPassword), "0123456789");
    EXPECT_EQ(GetSetting(kSettingTlsCert), "site.pem");
    EXPECT_EQ(GetSetting(kSettingTokenKey), "");  // wrongly typed: default
}

TEST(ProcessQueues, EleventhPostIsDroppedAtOnce) {
    // The queues live as long as the process: an earlier run's posts are taken first.
    while (StatisticChan().TryPop()) {
    }
    while (CloudSyncUserChan().TryPop()) {
    }
    // The unary plus turns each lambda into a plain function pointer. Two lambdas have two types,
    // and the braced list needs a single one.
    for (auto* post : {+[] { return StatisticChan().TryPost({}); }, +[] { return CloudSyncUserChan().TryPost(1); }}) {
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(post());
        EXPECT_FALSE(post());
    }
    // A refused post must leave the queue as it was, so the length stays at ten.
    EXPECT_EQ(StatisticChan().Len(), 10u);
    EXPECT_EQ(CloudSyncUserChan().Len(), 10u);
}

}  // namespace
}  // namespace nv::common
