/*
 * Tests the general helpers: digests, random tags, base64 of files, whole-file reads, atomic
 * writes, an untyped queue and the running of programs. File tests work in a temporary folder of
 * their own. The program tests share a fixture that writes small shell scripts into a folder and
 * names it in NV_CMD_DIR, so that arguments, exit codes, open descriptors and time limits can be
 * checked without touching the system.
 */
#include "common/utils/utils.hpp"
#include "process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>
#include <regex>

namespace nv::common::utils {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

TEST(Digest, KnownValuesInLowerCaseHex) {
    struct Case {
        std::string_view text, md5, sha256;
    };
    const Case kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"admin123456", "a66abb5684c45962d887564f08346e8d",
         "ac0e7d037817094e9e0b4441f9bae3209d67b02fa484917065f71b16109a1a78"},
        {"\xe4\xb8\xad", "aed1dfbc31703955e64806b799b67645",
         "a567bdaa11367f260f0708391f4d10766b5962f565d9e432f17981a3584fe1e2"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GetMd5Sum(c.text), c.md5);
        auto sha = GetSHA256FromString(c.text);
        // The SHA-256 call returns a result that may hold an error, so it is checked before it is
        // read. The MD5 call gives the text directly.
        ASSERT_TRUE(sha);
        EXPECT_EQ(*sha, c.sha256);
    }
}

TEST(ConfigTag, ThirtyTwoLowerHexWithoutDashesAndDistinct) {
    const auto a = NewConfigTag(), b = NewConfigTag();
    // regex_match has to cover the whole text, so this also rules out dashes and any other length.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
    // A UUID has 8 and then 4 digits before its version digit; without dashes that digit is at
    // index 12.
    EXPECT_EQ(a[12], '4');  // version 4
    EXPECT_NE(a, b);
}

TEST(FileB64, EncodesWholeFileOrReportsReadError) {
    TempDir dir;
    struct Case {
        std::string content, b64;
    };
    // Lengths 0 to 3 cover both kinds of padding and none at all. The last row passes its length
    // of 6, since a string built from the bare literal would end at the zero byte.
    for (const auto& c : {Case{"", ""}, Case{"a", "YQ=="}, Case{"ab", "YWI="}, Case{"abc", "YWJj"},
                          Case{std::string("\x89PNG\0\xff", 6), "iVBORwD/"}}) {
        WriteFile(dir.Path() + "/f", c.content);
        EXPECT_EQ(GetFileB64(dir.Path() + "/f"), c.b64);
    }
    auto missing = GetFileB64(dir.Path() + "/none");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().msg.find("/none"), std::string::npos);
}

TEST(ReadFile, WholeBytesOrTheReasonWithThePath) {
    TempDir dir;
    // The explicit length 4 keeps the zero byte, which a reader using C strings would stop at.
    // With the long tail the file has 40004 bytes.
    const std::string bytes = std::string("a\0b\n", 4) + std::string(40000, 'x');
    WriteFile(dir.Path() + "/f", bytes);
    EXPECT_EQ(common::utils::ReadFile(dir.Path() + "/f"), bytes);
    auto missing = common::utils::ReadFile(dir.Path() + "/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().msg, "open " + dir.Path() + "/none: No such file or directory");
    // Opening a folder for reading can succeed on Linux, so a successful open alone must not count
    // as a successful read.
    EXPECT_FALSE(common::utils::ReadFile(dir.Path()));  // a folder
}

TEST(WriteFileAtomic, ConcurrentWritersOfOneFileEachReplaceItWhole) {
    TempDir dir;
    // Nothing here creates sub, so WriteFileAtomic has to make the folder, with six threads
    // arriving at once.
    const std::string path = dir.Path() + "/sub/f";
    constexpr int kWriters = 6, kRounds = 40;
    std::atomic<int> failures = 0;
    {
        // The block ends by joining the writers, so the checks below see the file after the last
        // of 240 replacements.
        std::vector<std::jthread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                const std::string data(64 * 1024, static_cast<char>('a' + w));
                for (int i = 0; i < kRounds; ++i)
                    if (!WriteFileAtomic(path, data, 0640)) ++failures;
            });
    }
    EXPECT_EQ(failures, 0);
    const std::string got = testsupport::ReadFile(path);
    ASSERT_EQ(got.size(), 64u * 1024);
    // A writer fills the file with its own letter. Which one comes last is open, but a mix of
    // letters would mean two writes ran into each other.
    EXPECT_EQ(got, std::string(got.size(), got[0]));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path() + "/sub"), {}), 1);
}

TEST(Queue, FifoAndEmptyPop) {
    Queue q = NewQueue();
    EXPECT_FALSE(q.Pop().has_value());
    q.Push(1);
    // The queue stores std::any, and any_cast throws unless the type is exactly the one pushed.
    // The bare literal would be stored as const char* and fail the cast to std::string below.
    q.Push(std::string("two"));
    EXPECT_EQ(q.Len(), 2u);
    EXPECT_EQ(std::any_cast<int>(q.Pop()), 1);
    EXPECT_EQ(std::any_cast<std::string>(q.Pop()), "two");
    EXPECT_FALSE(q.Pop().has_value());
    q.Push(3);
    EXPECT_EQ(q.Len(), 1u);
}

// Fixture for programs: SetUp sends program lookup to the stub folder, and TearDown removes the
// variable so that later tests are not bound to it.
class ExecTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("NV_CMD_DIR", stubs.Path().c_str(), 1); }
    void TearDown() override { ::unsetenv("NV_CMD_DIR"); }
    // Writes a shell script under the given name and marks it executable, without which it could
    // not be started by name.
    void stub(const std::string& name, const std::string& body) {
        const auto path = stubs.Path() + "/" + name;
        WriteFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    TempDir stubs;
};

TEST_F(ExecTest, RunsStubsWithArgumentsAndNoShell) {
    // Brackets around each argument show where one ends, so a split of "a b" or an expanded *
    // would be seen. The line sent to stderr must not turn up in the result.
    stub("echoargs", R"(for a in "$@"; do printf '[%s]' "$a"; done; echo oops >&2)");
    EXPECT_EQ(ExecCmdWithResult("echoargs", {"a b", "$(reboot)", ";", "*"}), "[a b][$(reboot)][;][*]");
    stub("quiet", "exit 0");
    EXPECT_EQ(ExecCmdWithResult("quiet", {}), "");
    EXPECT_TRUE(ExecCmd("quiet", {}));
}

TEST_F(ExecTest, FailuresAreErrors) {
    stub("fails", "echo partial; exit 3");
    // The script prints before it fails, yet the caller gets just the error: output of a failed
    // program is not returned.
    auto r = ExecCmdWithResult("fails", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "exit status 3");
    EXPECT_EQ(ExecCmd("fails", {}).error().msg, "exit status 3");
    // Programs outside the stub folder are never run while it is set.
    EXPECT_EQ(ExecCmd("systemctl", {"reboot"}).error().msg,
              "exec: \"systemctl\": executable file not found in $PATH");
    EXPECT_FALSE(ExecCmd("/bin/true", {}));
}

TEST_F(ExecTest, InheritedDescriptorsAreClosed) {
    stub("fdopen", R"(if [ -e /proc/$$/fd/$1 ]; then echo open; else echo closed; fi)");
    // dup2 clears the close-on-exec flag on the copy, so descriptor 57 would pass into the child
    // unless the launcher closes it.
    const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 57);  // not close-on-exec
    // Descriptor 1 is the control: it shows that the script can report open, which gives the
    // closed below its meaning.
    EXPECT_EQ(ExecCmdWithResult("fdopen", {"1"}), "open\n");
    EXPECT_EQ(ExecCmdWithResult("fdopen", {std::to_string(leaked)}), "closed\n");
    ::close(leaked);
}

TEST_F(ExecTest, TimeLimitKillsTheProgram) {
    stub("sleepy", "sleep 30");
    const auto start = std::chrono::steady_clock::now();
    auto r = ExecCmdWithResult("sleepy", {}, std::chrono::milliseconds(200));
    EXPECT_FALSE(r);
    // The bound lies far above the 200 ms limit, to allow for slow machines, and far below the 30
    // s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace nv::common::utils
