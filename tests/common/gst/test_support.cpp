/*
 * Prepares the process for GStreamer tests and makes their media on demand. A global test
 * environment points pipeline dumps at a temporary folder and sets the log policy before the shim
 * starts. Media files are encoded by ffmpeg into the same folder.
 */
#include "gst_fixture.hpp"
#include "process.hpp"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace nv::common::gst::test {
namespace {

testsupport::TempDir& folder() {
    static testsupport::TempDir dir;
    return dir;
}

class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Read by GStreamer at start only.
        ::setenv("GST_DEBUG_DUMP_DOT_DIR", DotDir().c_str(), 1);
        // A critical GLib message aborts the process, even where no test checks for it.
        g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
        X_gst_shim_init();
    }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

}  // namespace

const std::string& DotDir() {
    static const std::string dir = [] {
        const std::string d = folder().Path() + "/dot";
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// The name alone is the key: a second call with other arguments returns the first file. The lock
// is held while ffmpeg runs, so threads asking for one name encode it once, and a failed run
// stores nothing.
const std::string& MediaFile(const std::string& name, const std::vector<std::string>& ffmpegArgs) {
    static std::mutex mu;
    static std::map<std::string, std::string> made;
    std::scoped_lock lk(mu);
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    const std::string path = folder().Path() + "/" + name;
    std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), ffmpegArgs.begin(), ffmpegArgs.end());
    argv.push_back(path);
    testsupport::Process ffmpeg(argv, folder().Path() + "/ffmpeg.log");
    const int status = ffmpeg.Wait();
    if (status != 0 || !std::filesystem::exists(path)) throw std::runtime_error("ffmpeg failed for " + name);
    return made.emplace(name, path).first->second;
}

const std::string& Mp3File(double seconds) {
    // std::to_string gives six decimals, so 2 becomes tone-2.000000.mp3.
    const std::string s = std::to_string(seconds);
    return MediaFile("tone-" + s + ".mp3",
                     {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + s, "-ac", "2", "-b:a", "128k"});
}

Message WaitMessage(const Element& pipeline, MessageType types, std::chrono::milliseconds timeout) {
    return pipeline.GetBus().TimedPopFiltered(timeout, types);
}

}  // namespace nv::common::gst::test
