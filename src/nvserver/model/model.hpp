#pragma once
// Records of the server's own routes: the user record as login reads it, the
// logged-in caller with its permission helpers, the plain reply record, the
// hashing of login passwords, the IoT device model of the catalogue, and the records
// the cloud server and the server exchange.
#include "nvserver/model/cloud.hpp"
#include "nvserver/model/iotmodel.hpp"
#include "nvserver/model/loginuser.hpp"
#include "nvserver/model/password.hpp"
#include "nvserver/model/response.hpp"
#include "nvserver/model/user.hpp"
