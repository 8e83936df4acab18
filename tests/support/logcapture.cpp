/*
 * Keeps a logger's recent output in memory for tests to search. One distributing sink stays
 * attached to each logger, and every LogCapture hangs its own ring buffer there for as long as it
 * lives. The queries work on a fresh copy of the buffered lines, so each sees what had been logged
 * by the time of the call.
 */
#include "logcapture.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace nv::testsupport {
namespace {

// When the buffer is full the oldest lines drop out, so a search can miss an early line after 512
// newer ones.
constexpr std::size_t kLines = 512;

using Distributor = std::shared_ptr<spdlog::sinks::dist_sink_mt>;

Distributor distributorOf(const common::utils::Logger& logger) {
    static std::mutex mu;
    static std::map<const spdlog::logger*, Distributor> all;
    std::scoped_lock lk(mu);
    // The first request for a logger creates an empty entry, which is filled below. Later requests
    // find it and leave the logger's sink list alone.
    auto& dist = all[logger.get()];
    if (!dist) {
        dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        logger->sinks().push_back(dist);
    }
    return dist;
}

}  // namespace

bool LogCapture::Prepare(const common::utils::Logger& logger) { return distributorOf(logger) != nullptr; }

LogCapture::LogCapture(const common::utils::Logger& logger)
    : dist_(distributorOf(logger)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kLines)) {
    // Set on this sink alone, so the logger's other sinks keep their format. An info message
    // "ready" is kept as "info ready".
    sink_->set_pattern("%l %v");
    dist_->add_sink(sink_);
}

LogCapture::~LogCapture() { dist_->remove_sink(sink_); }

std::vector<std::string> LogCapture::Lines() const {
    auto lines = sink_->last_formatted();
    for (auto& l : lines)
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return lines;
}

std::string LogCapture::All() const {
    std::string all;
    for (const auto& l : Lines()) all += l + '\n';
    return all;
}

// Compares whole lines, level included: "info ready" matches where "ready" alone does not.
bool LogCapture::Has(const std::string& line) const { return std::ranges::count(Lines(), line) > 0; }

bool LogCapture::HasPrefix(const std::string& prefix) const {
    return std::ranges::any_of(Lines(), [&](const std::string& l) { return l.starts_with(prefix); });
}

bool LogCapture::Mentions(const std::string& text) const {
    return std::ranges::any_of(Lines(), [&](const std::string& l) { return l.contains(text); });
}

}  // namespace nv::testsupport
