#pragma once
// The lines a package logger wrote while the capture lived, as "level text".
#include "common/utils/logger.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nv::system::webrtc::testing {

class LogCapture {
public:
    explicit LogCapture(common::utils::Logger logger)
        : logger_(std::move(logger)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() { std::erase(logger_->sinks(), sink_); }

    bool Has(const std::string& line) {
        for (auto l : sink_->last_formatted()) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l == line) return true;
        }
        return false;
    }
    bool HasPrefix(const std::string& prefix) {
        auto lines = sink_->last_formatted();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }

    bool Mentions(const std::string& text) {
        auto lines = sink_->last_formatted();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.contains(text); });
    }

private:
    common::utils::Logger logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace nv::system::webrtc::testing
