/*
 * Hands out shared named loggers that write to standard error, and prints plain timestamped lines
 * without them.
 */
#include "common/utils/logger.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace nv::common::utils {

Logger NewLogger(const std::string& name) {
    static std::mutex mu;
    // Makes lookup and creation one step; otherwise two threads could both miss the name, and
    // spdlog throws when a name is registered twice.
    std::scoped_lock lk(mu);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = spdlog::stderr_logger_mt(name);
    logger->set_level(spdlog::level::debug);
    logger->set_pattern("%Y/%m/%d %H:%M:%S.%e [%n] %l: %v");
    return logger;
}

void StdLog(const std::string& text) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

}  // namespace nv::common::utils
