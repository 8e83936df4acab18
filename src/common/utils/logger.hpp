#pragma once
// Named, levelled package loggers (spdlog underneath).
#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace nv::common::utils {

using Logger = std::shared_ptr<spdlog::logger>;

// The package's logger under `name`, made at level Debug on first use.
Logger NewLogger(const std::string& name);

// Writes "date time text" to standard error, as the standard log does.
void StdLog(const std::string& text);

}  // namespace nv::common::utils
