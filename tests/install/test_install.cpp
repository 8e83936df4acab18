// `cmake --install` of this build into a temporary DESTDIR, twice, as an administrator
// installs and later upgrades: the layout, the modes, the configuration's defaults, the
// certificate, what a second install keeps, and the unit as systemd reads it.
#include "common/config.hpp"
#include "process.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace nv::testsupport {
namespace {

namespace fs = std::filesystem;

// Installs the finished build into throwaway DESTDIR trees and checks the result from outside: as
// files and modes, through openssl, and through systemd's own verifier. Every external command
// goes through run(), which hands back the exit code together with the captured output, so a
// failed check can print what the tool said. The fixture gives each test a fresh, empty `dest`; a
// test that needs an upgrade installs into the same tree again. NV_BUILD_DIR must name the build
// directory, and cmake, openssl and systemd-analyze must be runnable by name.
std::string buildDir() {
    const char* dir = std::getenv("NV_BUILD_DIR");
    if (!dir) throw std::runtime_error("NV_BUILD_DIR is not set");
    return dir;
}

// Runs a command with `env` added; returns its exit code and output.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    TempDir logDir;
    const std::string log = logDir.Path() + "/out";
    Process p(argv, log, env);
    const int status = p.Wait();
    // The log is read while logDir still exists, because the returned pair is built before the
    // locals are destroyed. A command ended by a signal gives -1, which no normal exit can
    // produce: exit(3) gives 3, SIGKILL gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(log)};
}

// DESTDIR travels in the environment and is put in front of the install prefix, so /usr/local/bin
// lands in <destdir>/usr/local/bin. The assertion is fatal only inside this helper: after a failed
// install the calling test runs on and its own checks fail too.
void install(const std::string& destdir, const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> argv{"cmake", "--install", buildDir()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    const auto [rc, out] = run(argv, {"DESTDIR=" + destdir});
    ASSERT_EQ(rc, 0) << out;
}

// lstat looks at a symbolic link itself, so a link in place of a file does not pass with its
// target's mode. The mask keeps the setuid, setgid and sticky bits, so an unexpected one shows up
// as a difference. A missing path gives 0, which differs from the file modes the tests expect.
unsigned mode(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The public key of a certificate or a private key, as openssl prints it.
std::string publicKey(const std::vector<std::string>& argv) {
    const auto [rc, out] = run(argv);
    // A failed openssl call becomes an empty string, so two failures would compare equal. A caller
    // has to rule out the empty result before comparing keys.
    return rc == 0 ? out : "";
}

class Install : public ::testing::Test {
protected:
    // Plain concatenation is used because `p` is absolute: joining with the filesystem `/`
    // operator would drop the temporary directory and point at the real system. `p` must therefore
    // start with a slash.
    std::string path(const std::string& p) const { return dest.Path() + p; }
    TempDir dest;
};

struct Entry {
    const char* path;
    unsigned mode;  // 0: a folder with the default mode
};

// Modes are compared exactly. The configuration can hold passwords and server.key is a private
// key, so both are 0600, while the certificate is public and stays readable by everyone.
const Entry kLayout[] = {
    {"/usr/local/bin/nvserver", 0755},
    {"/usr/local/bin/nvgitclone", 0755},
    {"/usr/local/lib/systemd/system/nvserver.service", 0644},
    {"/etc/nvserver.conf", 0600},
    {"/home/nvserver/media", 0},
    {"/home/nvserver/bootlogo", 0},
    {"/home/nvserver/firmware", 0},
    {"/usr/local/norvale/web", 0},
    {"/usr/local/norvale/ssl/server.crt", 0644},
    {"/usr/local/norvale/ssl/server.key", 0600},
};

TEST_F(Install, PutsEverythingInPlace) {
    install(dest.Path());
    for (const auto& e : kLayout) {
        SCOPED_TRACE(e.path);
        if (e.mode == 0) {
            EXPECT_TRUE(fs::is_directory(path(e.path)));
        } else {
            EXPECT_TRUE(fs::is_regular_file(path(e.path)));
            EXPECT_EQ(mode(path(e.path)), e.mode);
        }
    }
    // No work directory may stay behind next to the finished certificate and key.
    EXPECT_FALSE(fs::exists(path("/usr/local/norvale/ssl/.new")));
    // The installed binaries are this build's.
    EXPECT_EQ(ReadFile(path("/usr/local/bin/nvserver")), ReadFile(buildDir() + "/src/release/thrdpart/nvserver"));

    // The key belongs to the certificate.
    const std::string ssl = path("/usr/local/norvale/ssl");
    const std::string certKey = publicKey({"openssl", "x509", "-noout", "-pubkey", "-in", ssl + "/server.crt"});
    // Without this check a missing certificate and a missing key would both give "" and the
    // comparison below would pass.
    EXPECT_NE(certKey, "");
    EXPECT_EQ(certKey, publicKey({"openssl", "pkey", "-pubout", "-in", ssl + "/server.key"}));
}

TEST_F(Install, TheConfigurationHoldsEveryKeyAtItsDefault) {
    install(dest.Path());
    const auto file = boost::json::parse(ReadFile(path("/etc/nvserver.conf"))).as_object();

    // What the server takes when the file is missing.
    TempDir empty;
    ::setenv("NV_ROOT", empty.Path().c_str(), 1);
    const common::nvConfig defaults = common::parseParm();
    const std::pair<const char*, boost::json::value> kKeys[] = {
        {"listen-port", defaults.ListenPort}, {"http-port", defaults.HttpPort},
        {"firmware-port", defaults.FirmwarePort}, {"mq-server", defaults.MqServer.c_str()},
        {"mq-port", defaults.MqPort}, {"db", defaults.Db.c_str()}, {"db-port", defaults.DbPort},
    };
    const char* kSettings[] = {
        common::kSettingDebugPassword, common::kSettingTokenKey, common::kSettingAdminPassword,
        common::kSettingCloudSalt,     common::kSettingUuid,     common::kSettingCloudServer,
        common::kSettingFullname,      common::kSettingModelRepo, common::kSettingUiRepo,
        common::kSettingTlsCert,       common::kSettingTlsKey,
    };
    std::set<std::string> want;
    for (const auto& [key, value] : kKeys) {
        want.insert(key);
        // at() throws on an absent key and would end the test at the first one. With null in its
        // place, a missing key fails the comparison under its own name and the loop goes on.
        EXPECT_EQ(file.contains(key) ? file.at(key) : nullptr, value) << key;
    }
    for (const char* key : kSettings) {
        want.insert(key);
        EXPECT_EQ(file.contains(key) ? file.at(key) : nullptr, boost::json::value(common::GetSetting(key))) << key;
    }
    // The loop above ties the installed file to the built-in defaults; this one ties the defaults
    // of the secrets to the empty string. Together they show that a new installation ships no
    // ready-made password, key or salt.
    for (const char* secret : {common::kSettingDebugPassword, common::kSettingTokenKey,
                               common::kSettingAdminPassword, common::kSettingCloudSalt})
        EXPECT_EQ(common::GetSetting(secret), "") << secret << " is built in";
    ::unsetenv("NV_ROOT");

    std::set<std::string> got;
    for (const auto& kv : file) got.insert(kv.key());
    // Comparing whole sets works in both directions: a key missing from the file fails, and so
    // does a key in the file that neither table above lists. A new configuration key has to be
    // added to one of them.
    EXPECT_EQ(got, want);
}

TEST_F(Install, ASecondInstallKeepsWhatTheAdministratorHas) {
    install(dest.Path());
    const std::string conf = path("/etc/nvserver.conf");
    const std::string ssl = path("/usr/local/norvale/ssl");
    // Only two keys, unlike the full file the first install wrote, so a second install that merged
    // defaults back in would change the text and be noticed.
    const std::string edited = R"({"db":"10.1.2.3","admin-password":"S3cret!"})";
    WriteFile(conf, edited);
    WriteFile(ssl + "/server.crt", "the school's own certificate");
    WriteFile(ssl + "/server.key", "the school's own key");
    WriteFile(path("/home/nvserver/media/a.mp3"), "mp3");
    // Removing the binary shows that the second install really does its work: the administrator's
    // files stay, yet a missing program comes back.
    fs::remove(path("/usr/local/bin/nvserver"));

    install(dest.Path());
    EXPECT_EQ(ReadFile(conf), edited);
    EXPECT_EQ(mode(conf), 0600u);
    EXPECT_EQ(ReadFile(ssl + "/server.crt"), "the school's own certificate");
    EXPECT_EQ(ReadFile(ssl + "/server.key"), "the school's own key");
    EXPECT_EQ(ReadFile(path("/home/nvserver/media/a.mp3")), "mp3");
    EXPECT_TRUE(fs::is_regular_file(path("/usr/local/bin/nvserver")));

    // One of the two alone is kept as well: no key is made for somebody else's certificate.
    fs::remove(ssl + "/server.key");
    install(dest.Path());
    EXPECT_EQ(ReadFile(ssl + "/server.crt"), "the school's own certificate");
    EXPECT_FALSE(fs::exists(ssl + "/server.key"));
}

struct PrefixCase {
    const char* prefix;  // empty: the default
    const char* unitDir;
    const char* execStart;
};

// DESTDIR must not show up in the unit. With prefix /opt/nv the file lies in
// <root>/opt/nv/lib/systemd/system, but its ExecStart names /opt/nv/bin/nvserver, the path on the
// final machine.
const PrefixCase kPrefixes[] = {
    {"", "/usr/local/lib/systemd/system", "ExecStart=/usr/local/bin/nvserver"},
    {"/opt/nv", "/opt/nv/lib/systemd/system", "ExecStart=/opt/nv/bin/nvserver"},
};

TEST_F(Install, TheUnitStartsTheInstalledServerAsItIs) {
    for (const auto& c : kPrefixes) {
        SCOPED_TRACE(c.prefix);
        // A separate root for each prefix, so files from the first case cannot satisfy the checks
        // of the second.
        TempDir root;
        if (*c.prefix)
            install(root.Path(), {"--prefix", c.prefix});
        else
            install(root.Path());
        const std::string unit = ReadFile(root.Path() + c.unitDir + "/nvserver.service");
        // The newlines on both sides demand the whole line: an added argument or a longer path
        // after nvserver would not match.
        EXPECT_NE(unit.find(std::string("\n") + c.execStart + "\n"), std::string::npos) << unit;
        // The server's fixed paths and its real commands, not a test's (the unit's
        // environment holds only the allocator's settings).
        for (const char* env : {"NV_ROOT", "NV_CMD_DIR"})
            EXPECT_EQ(unit.find(env), std::string::npos) << env;
        // The configuration stays in /etc even when the prefix is /opt/nv; it does not move with
        // the prefix.
        EXPECT_TRUE(fs::exists(root.Path() + "/etc/nvserver.conf"));
    }
}

TEST_F(Install, SystemdFindsNothingToWarnAbout) {
    install(dest.Path());
    fs::create_directories(path("/usr/lib/systemd"));
    // With --root, systemd-analyze looks for units inside that tree only, so the host's own units
    // are copied in for nvserver.service to find the ones it refers to. Links are copied as links
    // because many unit names are aliases of others.
    fs::copy("/usr/lib/systemd/system", path("/usr/lib/systemd/system"),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto [rc, out] = run({"systemd-analyze", "verify", "--root=" + dest.Path(), "nvserver.service"});
    EXPECT_EQ(rc, 0) << out;
    // The verifier can print a warning and still exit with 0, so the output has to be empty as
    // well.
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace nv::testsupport
