#pragma once
// The lines a package logger writes while a capture lives, as "level text" without the
// line end. spdlog's list of a logger's sinks may not change while another thread logs
// through it, and the packages' threads log at any time: a logger gets one distributing
// sink, once, and captures come and go inside it, under its lock.
#include "common/utils/logger.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <vector>

namespace nv::testsupport {

class LogCapture {
public:
    // Gives `logger` its distributing sink. A namespace-scope constant of the test file
    // calls it, so it comes before any thread logs.
    static bool Prepare(const common::utils::Logger& logger);

    explicit LogCapture(const common::utils::Logger& logger);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;
    std::string All() const;  // the lines, each with a line end
    bool Has(const std::string& line) const;
    bool HasPrefix(const std::string& prefix) const;
    bool Mentions(const std::string& text) const;

private:
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace nv::testsupport
