// The walk over a cloned model folder, on real files.
#include "nvserver/handler/modelfiles.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace nv::nvserver::handler {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// The sort is by name within each folder, not by whole path. The folder "m" comes before "m.json",
// so "m/z" is expected ahead of "m"; comparing whole paths would turn these two around, since '.'
// sorts before '/'. An upper case "B" comes before "a" for the same byte-order reason.
TEST(ReadModelFiles, WalksDepthFirstInByteOrderAndReadsOnlyJsonFiles) {
    TempDir root;
    const std::string r = root.Path();
    fs::create_directories(r + "/m");
    fs::create_directories(r + "/.git");
    WriteFile(r + "/m/z.json", "m/z");
    WriteFile(r + "/m.json", "m");
    WriteFile(r + "/B.json", "B");
    WriteFile(r + "/a.json", "a");
    WriteFile(r + "/\xc3\xa9.json", "e-acute");  // UTF-8 bytes sort after ASCII
    WriteFile(r + "/.git/x.json", ".git/x");   // the repository's own folder is walked too
    WriteFile(r + "/notes.txt", "txt");
    WriteFile(r + "/json", "no suffix");
    // No link is followed. Reading link.json would give "a" twice, entering linked would give
    // "m/z" twice, and loop.json points at itself.
    fs::create_symlink(r + "/a.json", r + "/link.json");
    fs::create_directory_symlink(r + "/m", r + "/linked");
    fs::create_symlink("loop.json", r + "/loop.json");
    ASSERT_EQ(::mkfifo((r + "/pipe.json").c_str(), 0600), 0);  // must not hang the walk

    const ModelFiles files = ReadModelFiles(r);
    EXPECT_EQ(files.Contents, (std::vector<std::string>{".git/x", "B", "a", "m/z", "m", "e-acute"}));
    // The skipped links, the pipe and the files without the suffix do not count as too large.
    EXPECT_EQ(files.TooLarge, 0);
}

TEST(ReadModelFiles, CountsFilesOverTheLimitsAsTooLarge) {
    TempDir root;
    const std::string r = root.Path();
    // The limit for one file is inclusive: exactly kMaxModelFileBytes is read whole, one byte more
    // is counted and not read.
    const std::string full(kMaxModelFileBytes, 'x');
    WriteFile(r + "/a-exact.json", full);
    WriteFile(r + "/b-over.json", full + "x");
    const ModelFiles one = ReadModelFiles(r);
    ASSERT_EQ(one.Contents.size(), 1u);
    EXPECT_EQ(one.Contents[0].size(), kMaxModelFileBytes);
    EXPECT_EQ(one.TooLarge, 1);

    // After kMaxModelFilesBytes have been read every further file counts, small ones too.
    const int fill = static_cast<int>(kMaxModelFilesBytes / kMaxModelFileBytes);
    // Numbering from 100 keeps the names equally long, so byte order is also number order.
    // a-exact.json is read first and uses one share of the total, which leaves room for fill - 1
    // of these files.
    for (int i = 0; i < fill; ++i) WriteFile(r + "/c" + std::to_string(100 + i) + ".json", full);
    WriteFile(r + "/d-small.json", "{}");
    const ModelFiles all = ReadModelFiles(r);
    EXPECT_EQ(all.Contents.size(), static_cast<std::size_t>(fill));
    EXPECT_EQ(all.TooLarge, 1 + 1 + 1);  // b-over, the last 1 MiB file, d-small
}

TEST(ReadModelFiles, ARootThatCannotBeReadGivesNothing) {
    TempDir root;
    fs::create_directories(root.Path() + "/real");
    WriteFile(root.Path() + "/real/a.json", "a");
    fs::create_directory_symlink(root.Path() + "/real", root.Path() + "/link");
    // The link leads to a folder that does hold a.json, so an empty result shows that a linked
    // root is not entered. It looks the same to the caller as a missing one.
    for (const std::string& dir : {root.Path() + "/missing", root.Path() + "/link"}) {
        const ModelFiles files = ReadModelFiles(dir);
        EXPECT_TRUE(files.Contents.empty()) << dir;
        EXPECT_EQ(files.TooLarge, 0) << dir;
    }
}

}  // namespace
}  // namespace nv::nvserver::handler
