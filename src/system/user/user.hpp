#pragma once
// Users: the records of the collections "user" and "sync" with every read and write
// of them (store.hpp), and the user service, sub-service "user" of the system service
// (service.hpp), which keeps the login cache that the token check reads, renews the
// user-list tag after each change and publishes the devices' card lists as "user/set".
// It also syncs users from an MS SQL source on a daily schedule, imports card users
// from CSV, and serves the thirteen user routes.
#include "srvmagn/records.hpp"
#include "system/user/records.hpp"

#include <vector>

namespace nv::system::user {

// Once at start-up: makes the logger "system/user", the administrator account when it
// is missing, loads the users, starts the bus receiver "users" on the device service's
// "group/change" and the sync schedule, and files the service as the sub-service "user".
void Init();

// The thirteen routes under /api, each needing the permission "user".
std::vector<srvmagn::RouteHandler> Routes();

}  // namespace nv::system::user
