#pragma once
// The permission check that routes naming a permission put after the token check.
#include "common/websrv/context.hpp"

#include <string>
#include <vector>

namespace nv::nvserver::midware {

// Lets the request through when the caller is the administrator or the debugging
// account, or holds every permission of `permissions`; otherwise answers status 1.
common::websrv::HandlerFunc Auth(std::vector<std::string> permissions);

}  // namespace nv::nvserver::midware
