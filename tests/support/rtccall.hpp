/*
 * Forks the program with pipes on its standard input and output, and its standard error in a file
 * of a temporary folder. Call writes a request and reads lines until one is a reply, setting the
 * others aside in log_. Finish closes the input, drains the output and reaps the child; the
 * destructor calls it too, so calling it early for the status is fine. Calls share one pipe pair
 * and one log without a lock, so they must not overlap.
 */
#pragma once
// The test caller rtccall (tests/e2e/intercom) as a child: one JSON line in, one reply
// line out. Everything else it writes, on either stream, is kept as its log.
#include "process.hpp"

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace nv::testsupport {

class RtcCall {
public:
    struct Options {
        bool verbose = false;  // every logger at Debug
    };

    explicit RtcCall(const std::string& root) : RtcCall(root, Options{}) {}
    RtcCall(const std::string& root, Options options) {
        int in[2], out[2];
        // O_CLOEXEC keeps the original pipe ends out of the new program, while the copies dup2
        // makes stay open. If the child kept the write end of its own input, it would never see
        // the end of input that Finish relies on.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        // NV_BUILD_DIR must be set, as the path is built from it without a check.
        const std::string program = std::string(std::getenv("NV_BUILD_DIR")) + "/tests/e2e/intercom/rtccall";
        const std::string errors = errorsFile();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) ::dup2(err, 2);
            ::setenv("NV_ROOT", root.c_str(), 1);
            ::execl(program.c_str(), program.c_str(), options.verbose ? "-v" : static_cast<char*>(nullptr),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = ::fdopen(out[0], "r");
    }
    ~RtcCall() { Finish(); }
    RtcCall(const RtcCall&) = delete;
    RtcCall& operator=(const RtcCall&) = delete;

    pid_t Pid() const { return pid_; }

    // The reply's "data", or the error text prefixed with "error: ".
    std::string Call(const std::string& action, const boost::json::object& streams, const std::string& offer) {
        // This also covers a caller whose pipes or fork failed, and one already finished.
        if (pid_ <= 0) return "error: rtccall is not running";
        const boost::json::object line{{"action", action}, {"streams", streams}, {"offer", offer}};
        const std::string text = boost::json::serialize(line) + "\n";
        if (::write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "error: write";
        std::string got;
        // Only a JSON object with a "data" member counts as the reply; any other line joins the
        // log and the reading goes on.
        while (readLine(got)) {
            std::error_code ec;
            auto v = boost::json::parse(got, ec);
            if (ec || !v.is_object() || !v.as_object().contains("data")) {
                log_ += got;
                continue;
            }
            const auto& o = v.as_object();
            // A reply carries both "error" and "data" as strings, and an empty "error" means
            // success.
            const std::string error(o.at("error").as_string());
            return error.empty() ? std::string(o.at("data").as_string()) : "error: " + error;
        }
        return "error: rtccall ended";
    }

    // Closes its input and waits for the exit status; its last lines join the log.
    int Finish() {
        if (pid_ <= 0) return -1;
        ::close(toChild_);
        // The output is read to its end before the wait: a child blocked on a full pipe could not
        // exit otherwise.
        for (std::string got; readLine(got);) log_ += got;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(fromChild_);
        // This makes a second Finish return -1 and leaves the destructor nothing to do.
        pid_ = -1;
        return status;
    }

    // What it wrote besides its replies: the lines read so far, then its standard error.
    std::string Log() const { return log_ + ReadFile(errorsFile()); }

    std::size_t Threads() const { return entries("task"); }
    std::size_t Descriptors() const { return entries("fd"); }

private:
    bool readLine(std::string& line) {
        // getline allocates the buffer, which must be freed even when it fails. The line keeps its
        // newline, so log lines can be joined as they are.
        char* got = nullptr;
        std::size_t cap = 0;
        const bool ok = ::getline(&got, &cap, fromChild_) > 0;
        line = ok ? got : "";
        std::free(got);
        return ok;
    }

    // Counts the entries of a folder under /proc/<pid>. Once the child is finished the path starts
    // with /proc/-1, which does not exist, and the count is 0.
    std::size_t entries(const std::string& what) const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/" + what, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

    std::string errorsFile() const { return dir_.Path() + "/stderr.log"; }

    TempDir dir_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    FILE* fromChild_ = nullptr;
    std::string log_;
};

}  // namespace nv::testsupport
