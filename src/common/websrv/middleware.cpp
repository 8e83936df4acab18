/*
 * Builds handlers that run ahead of a route's own. Cors and HttpsGuard pass a request on by
 * returning without Abort, whereas PanicLogger calls the rest of the chain from inside itself, so
 * that a throw from there unwinds into its catch blocks.
 */
#include "common/websrv/middleware.hpp"

#include <boost/json/object.hpp>

#include <exception>

namespace nv::common::websrv {

HandlerFunc Cors() {
    return [](Context& c) {
        c.SetHeader("Access-Control-Allow-Origin", "*");
        c.SetHeader("Access-Control-Allow-Credentials", "true");
        c.SetHeader("Access-Control-Allow-Headers", "Origin, Content-Type, Accept, token");
        c.SetHeader("Access-Control-Allow-Methods", "POST, GET, PUT");
        if (c.Method() == "OPTIONS") {
            c.Status(204);
            c.Abort();
        }
    };
}

HandlerFunc HttpsGuard() {
    return [](Context& c) {
        if (c.Req().Tls) return;
        c.String(400, "Bad Request");
        c.Abort();
    };
}

HandlerFunc PanicLogger(utils::Logger log) {
    return [log = std::move(log)](Context& c) {
        std::string what;
        try {
            c.Next();
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
        // The exception's text goes to the log only; the client gets a fixed message and learns
        // nothing of the cause.
        log->warn("{} {}", c.FullPath(), what);
        // The envelope of code 1, written here because the reply package builds on this one.
        c.JSON(500, boost::json::object{{"status", 1}, {"msg", "操作失败"}});
        c.Abort();
    };
}

}  // namespace nv::common::websrv
