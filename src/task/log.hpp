#pragma once
// The broadcast package's logger ("task"), shared by all its files.
#include "common/utils/logger.hpp"

namespace nv::task {

const common::utils::Logger& logger();

}  // namespace nv::task
