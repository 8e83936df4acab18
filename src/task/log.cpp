/*
 * Builds the shared "task" logger once, on the first logger() call.
 */
#include "task/log.hpp"

namespace nv::task {

const common::utils::Logger& logger() {
    static const common::utils::Logger log = common::utils::NewLogger("task");
    return log;
}

}  // namespace nv::task
