/*
 * Initialises GStreamer a single time per process and prints the version of the library in use.
 */
#include "common/gst/internal.hpp"

#include <cstdio>
#include <mutex>

namespace nv::common::gst {

void X_gst_shim_init() {
    // Callers that arrive during the first run wait in call_once, so none returns before gst_init
    // has finished.
    static std::once_flag once;
    std::call_once(once, [] {
        std::fputs("[ GSTREAMER ] shim init\n", stderr);
        gst_init(nullptr, nullptr);
        guint major = 0, minor = 0, micro = 0, nano = 0;
        gst_version(&major, &minor, &micro, &nano);
        const char* suffix = nano == 1 ? "(CVS)" : nano == 2 ? "(Prerelease)" : "";
        std::printf("[ GST ] program is linked against GStreamer %u.%u.%u %s\n", major, minor, micro, suffix);
        std::fflush(stdout);
    });
}

}  // namespace nv::common::gst
