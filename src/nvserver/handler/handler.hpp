#pragma once
// Handlers of the routes that the web front mounts in its own /api list: the IoT
// device model catalogue with its trees and its sync from the model repository.
#include "common/websrv/context.hpp"

#include <string>
#include <vector>

namespace nv::nvserver::handler {

struct Route {
    std::string Method;  // as HTTP spells it: "GET", "POST", "DELETE"
    std::string Path;    // under /api
    common::websrv::HandlerFunc Handler;
};

// The twelve routes of the catalogue, in the front's order.
std::vector<Route> IotModelRoutes();

}  // namespace nv::nvserver::handler
