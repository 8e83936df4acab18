/*
 * Checks the NTP server list at two levels: the text functions on plain strings, then adding,
 * deleting and listing on a real etc/ntp.conf below the test's own root. The routes take a JSON
 * body, edit the file and then run "service ntp restart", which a stub command answers and logs.
 * The tests therefore look at three things: the reply, the file's text and the command log. The
 * file has to exist before a route is called, since a missing one is an error and is not created.
 */
#include "env.hpp"
#include "nvserver/handler/handler.hpp"
#include "nvserver/handler/internal.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nv::nvserver::handler {
namespace {

using testing::Call;
using testing::HandlerEnv;
using Names = std::vector<std::string>;

TEST(NtpText, NamesOfPoolAndServerLinesOnceAndSorted) {
    struct Case {
        const char* conf;
        Names names;
    };
    // Choosing a line and splitting it are separate steps. "server\tx" begins with the word but
    // has no blank, so there is no second field and no name. "server  two-blanks" has an empty
    // field between its blanks, and that empty name is kept.
    const Case kCases[] = {
        {"", {}},
        {"# server commented\ndriftfile /var/lib/ntp\nrestrict default", {}},
        {"server b.example iburst\npool a.example\nserver b.example", {"a.example", "b.example"}},
        {"server 10.0.0.2\nserver 10.0.0.1\n", {"10.0.0.1", "10.0.0.2"}},
        {"server\npool", {}},                        // no second field
        {"serverfoo x\npoolside y", {"x", "y"}},     // the lines only begin with the words
        {"  server indented\nserver\tx", {}},        // fields split at single blanks only
        {"server  two-blanks", {""}},
        {"server x\r\n", {"x\r"}},
    };
    for (const auto& c : kCases) EXPECT_EQ(ntpNames(c.conf), c.names) << c.conf;
}

TEST(NtpText, NamesAreHostNamesOrAddresses) {
    const std::string label63(63, 'a'), label64(64, 'a');
    // Three labels of 63, three dots and 61 more letters make 189 + 3 + 61 = 253, the longest name
    // allowed. One more letter gives a last label of 62, which is still legal, so that case fails
    // by total length alone.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // A line break has to be refused because the name is written into a file read by lines:
    // "a\nserver evil" would become two entries.
    const struct {
        std::string name;
        bool valid;
    } kCases[] = {
        {"pool.ntp.org", true}, {"ntp1", true}, {"a-b.c-d", true}, {"10.0.0.1", true}, {"2001:db8::1", true},
        {"::1", true}, {label63 + ".x", true}, {name253, true}, {"1.2.3.4.5", true},  // a host name by the rules
        {"", false}, {"-a.b", false}, {"a-.b", false}, {"a..b", false}, {".a", false}, {"a.", false},
        {label64 + ".x", false}, {name253 + "b", false}, {"a b", false}, {"a\tb", false}, {"a\nserver evil", false},
        {"a_b", false}, {"a;b", false}, {"[::1]", false}, {"fe80::1%eth0", false}, {"ntp.例子", false},
    };
    for (const auto& c : kCases) EXPECT_EQ(validNtpName(c.name), c.valid) << c.name;
}

TEST(NtpText, DropsServerLinesThatContainTheText) {
    const std::string conf = "driftfile /x/10.0.0\nserver 10.0.0.1\npool 10.0.0.2 iburst\nserver 10.1.0.1\n";
    EXPECT_EQ(dropNtpLines(conf, "10.0.0"), "driftfile /x/10.0.0\nserver 10.1.0.1\n");
    EXPECT_EQ(dropNtpLines(conf, "10.1"), "driftfile /x/10.0.0\nserver 10.0.0.1\npool 10.0.0.2 iburst\n");
    // nullopt means that no line was dropped. It differs from the empty string below, which is the
    // valid result of dropping the only line.
    EXPECT_EQ(dropNtpLines(conf, "10.9"), std::nullopt);
    EXPECT_EQ(dropNtpLines(conf, "driftfile"), std::nullopt);
    EXPECT_EQ(dropNtpLines("server a", "a"), "");
}

TEST(NtpText, TrimsWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trimSpace(" \t 10.0.0.1 \r\n"), "10.0.0.1");
    EXPECT_EQ(trimSpace(" a b "), "a b");
    EXPECT_EQ(trimSpace(" \n "), "");
}

// Each test gets a new environment with an empty etc folder, so a test that needs ntp.conf writes
// it first.
class NtpFile : public ::testing::Test {
protected:
    std::string conf() const { return env.Path("/etc/ntp.conf"); }
    HandlerEnv env;
};

TEST_F(NtpFile, ParallelAddsAreAllKept) {
    // The text has no line break at its end. The first add must supply one, or its server line
    // would be glued to the driftfile line and the count below would be 23 instead of 24.
    testsupport::WriteFile(conf(), "driftfile /var/lib/ntp/ntp.drift");
    constexpr int kAdds = 24;
    {
        // Leaving this block joins the threads, so the file is read only after every add has
        // finished. Each add reads and rewrites the whole file; without a lock two of them could
        // start from the same text and one name would be lost.
        std::vector<std::jthread> adders;
        for (int i = 0; i < kAdds; ++i)
            adders.emplace_back([i] { EXPECT_TRUE(addNtpServer("ntp" + std::to_string(i) + ".example")); });
    }
    const auto names = ntpNames(testsupport::ReadFile(conf()));
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kAdds));
    EXPECT_EQ(addNtpServer("ntp3.example").error().msg, kErrNtpExists);
}

TEST_F(NtpFile, ALinkStaysALinkAndTheFileKeepsItsMode) {
    const std::string real = env.Path("/etc/ntpsec.conf");
    testsupport::WriteFile(real, "server a");
    ::chmod(real.c_str(), 0640);
    // Replacing the file by renaming a new one over ntp.conf would turn the link into a plain file
    // and leave the real one unchanged. The edit has to reach the link's target.
    std::filesystem::create_symlink(real, conf());

    ASSERT_TRUE(addNtpServer("b"));
    ASSERT_EQ(deleteNtpServers("a"), true);
    EXPECT_TRUE(std::filesystem::is_symlink(conf()));
    EXPECT_EQ(testsupport::ReadFile(real), "server b");
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Two entries are the link and its target, so no temporary file stays behind in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.Path("/etc")), {}), 2);
}

TEST_F(NtpFile, AMissingFileIsAnErrorForEveryRoute) {
    // The body is a valid request, so the message can only come from opening the file. The empty
    // command log below shows that nothing is restarted when the edit did not happen.
    const std::string want = "open " + conf() + ": No such file or directory";
    for (auto handler : {GetNtpList, NewNtp, DeleteNtp}) {
        const auto json = testing::Json(Call(handler, R"({"ntp":"10.0.0.1"})"));
        EXPECT_EQ(json.at("status"), 1);
        EXPECT_EQ(json.at("msg").as_string(), want);
    }
    EXPECT_EQ(env.Commands(), "");
}

TEST_F(NtpFile, ARestartThatFailsIsTold) {
    testsupport::WriteFile(conf(), "server a");
    env.Stub("service", "exit 3");
    // The new server stays in the file although the reply is an error: the edit is not rolled back
    // when the restart fails.
    EXPECT_EQ(Call(NewNtp, R"({"ntp":"b"})").Body, R"({"status":1,"msg":"exit status 3"})");
    EXPECT_EQ(testsupport::ReadFile(conf()), "server a\nserver b");
    // A delete does not tell it: the file was changed as asked.
    EXPECT_EQ(Call(DeleteNtp, R"({"ntp":"a"})").Body, R"({"status":0,"msg":""})");
    // The stub logs its arguments before it exits with 3, so failed restarts appear here too. The
    // second line shows that the delete also tried one.
    EXPECT_EQ(env.Commands(), "service ntp restart\nservice ntp restart\n");
}

TEST_F(NtpFile, UnreadableBodiesAreRefused) {
    testsupport::WriteFile(conf(), "server a");
    for (auto handler : {NewNtp, DeleteNtp}) {
        // A number where text is expected must fail before the file is touched. The wording of the
        // message is left open; it only must not be empty.
        const auto json = testing::Json(Call(handler, R"({"ntp":5})"));
        EXPECT_EQ(json.at("status"), 1);
        EXPECT_NE(json.at("msg"), "");
    }
    EXPECT_EQ(testsupport::ReadFile(conf()), "server a");
}

}  // namespace
}  // namespace nv::nvserver::handler
