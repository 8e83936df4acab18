// nvgitclone: clones one https repository with libgit2 and reports to its parent on
// standard output (see protocol.hpp). It runs as a process of its own because libgit2
// can wait on a silent server for ever; the parent kills it then.
#include "common/git/protocol.hpp"
#include "common/utils/deleter.hpp"

#include <git2.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

namespace protocol = nv::common::git::protocol;
using Clock = std::chrono::steady_clock;
using RepositoryPtr = std::unique_ptr<git_repository, nv::common::utils::Deleter<git_repository_free>>;

// Reports no more often than this; the last one follows the clone.
constexpr std::chrono::milliseconds kReportEvery{100};

struct CloneState {
    unsigned long long maxBytes = 0;
    bool tooLarge = false;
    Clock::time_point lastReport{};
    git_indexer_progress last{};
};

void writeLine(const std::string& line) {
    std::string out = line;
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void report(CloneState& s, bool force) {
    const auto now = Clock::now();
    if (!force && now - s.lastReport < kReportEvery) return;
    s.lastReport = now;
    writeLine(std::string(1, protocol::kProgress) + " " + std::to_string(s.last.received_objects) + " " +
              std::to_string(s.last.total_objects) + " " + std::to_string(s.last.received_bytes));
}

int onTransfer(const git_indexer_progress* stats, void* payload) {
    auto& s = *static_cast<CloneState*>(payload);
    s.last = *stats;
    if (stats->received_bytes > s.maxBytes) {
        s.tooLarge = true;
        return -1;  // stops the transfer
    }
    report(s, false);
    return 0;
}

int onSideband(const char*, int, void* payload) {
    report(*static_cast<CloneState*>(payload), false);
    return 0;
}

void onCheckout(const char*, size_t, size_t, void* payload) { report(*static_cast<CloneState*>(payload), false); }

// No configuration file of the machine or the user takes part (no url rewrites, no
// proxies, no credential helpers); certificates come from SSL_CERT_FILE when it is set.
bool isolate() {
    for (int level : {GIT_CONFIG_LEVEL_PROGRAMDATA, GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG,
                      GIT_CONFIG_LEVEL_GLOBAL})
        if (git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "") != 0) return false;
    const char* certFile = std::getenv("SSL_CERT_FILE");
    if (certFile && *certFile && git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, certFile, nullptr) != 0)
        return false;
    return true;
}

std::string lastError(const char* fallback) {
    const git_error* e = git_error_last();
    return e && e->message ? e->message : fallback;
}

int fail(const std::string& text) {
    writeLine(std::string(1, protocol::kError) + " " + text);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Dies with the server; a parent gone before this line leaves us with another one.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 5) return fail("usage: nvgitclone <parent pid> <max bytes> <url> <dir>");
    if (std::to_string(getppid()) != argv[1]) return 1;
    CloneState state;
    char* end = nullptr;
    state.maxBytes = std::strtoull(argv[2], &end, 10);
    if (!end || *end != '\0') return fail("bad byte limit");
    const char* url = argv[3];
    const char* dir = argv[4];

    if (git_libgit2_init() < 0) return fail(lastError("libgit2 could not start"));
    if (!isolate()) return fail(lastError("libgit2 could not be configured"));

    git_clone_options opts;
    git_clone_options_init(&opts, GIT_CLONE_OPTIONS_VERSION);
    opts.fetch_opts.callbacks.transfer_progress = onTransfer;
    opts.fetch_opts.callbacks.sideband_progress = onSideband;
    opts.fetch_opts.callbacks.payload = &state;
    opts.checkout_opts.progress_cb = onCheckout;
    opts.checkout_opts.progress_payload = &state;

    git_repository* cloned = nullptr;
    const int rc = git_clone(&cloned, url, dir, &opts);
    RepositoryPtr repo(cloned);
    if (rc != 0) {
        if (state.tooLarge) return fail("more than " + std::to_string(state.maxBytes) + " bytes received");
        return fail(lastError("git clone failed"));
    }
    report(state, true);
    writeLine(std::string(1, protocol::kDone));
    return 0;
}
