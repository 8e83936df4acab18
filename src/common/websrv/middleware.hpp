#pragma once
// The middleware of the HTTPS front.
#include "common/utils/logger.hpp"
#include "common/websrv/context.hpp"

namespace nv::common::websrv {

// The CORS headers on every reply; OPTIONS on any path is answered 204 here.
HandlerFunc Cors();
// Lets through what arrived over TLS (the front's listener receives nothing else).
HandlerFunc HttpsGuard();
// Runs the rest of the chain; a handler that throws is logged at Warning with the
// route's full path and answered 500 with status 1, so a failure never looks like success.
HandlerFunc PanicLogger(utils::Logger log);

}  // namespace nv::common::websrv
