#pragma once
// The web servers: the HTTPS front (web interface, login, WebSocket, the JSON API
// under /api), the HTTP listener that sends browsers to it, and the firmware file
// server. Other packages mount their routes here:
//   RegisterApi(row)            a row of a route table, under /api behind the token check
//   RegisterApiRoute(route)     the same, for a row with a body limit of its own
//   Handle(method, path, fn)    a route of the front outside /api ("/login", "/socket")
//   HandleApi(method, path, fn) a route of the front's own under /api, behind the token check
// Every route reads its bodies into memory up to kMaxApiBody unless it says otherwise,
// and runs as RouteClass::Storage unless it says otherwise.
// The token check and the permission middleware come from the packages that own
// them, plugged in at start-up with SetApiGroupChain, SetApiGroupAdmission and
// SetPermissionMiddleware.
#include "common/websrv/context.hpp"
#include "common/websrv/router.hpp"
#include "common/websrv/server.hpp"
#include "srvmagn/records.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::common::websrv {

// The body limit of the JSON API (and of every route that sets none of its own).
inline constexpr std::size_t kMaxApiBody = 1024 * 1024;
inline const BodyOptions kApiBody{.Limit = kMaxApiBody, .SpoolDir = ""};
// The body limit of the file uploads that set no size of their own (media, UI
// packages, boot logos).
inline constexpr std::size_t kMaxUploadBody = 64ull * 1024 * 1024;
// A file upload's body, written to a file without a name in the server's home folder
// as it arrives.
BodyOptions UploadBody(std::size_t limit = kMaxUploadBody);

// Makes the logger "common/websrv", builds the front with its own routes and the
// /api group, then starts the redirect, HTTPS and firmware listeners.
void Init();

// Mounts the row on /api: method "post" gives POST, any other text GET; a row with
// a permission runs the permission middleware with it before its handler, and on the
// header of a request with a body, before the body is read.
void RegisterApi(const srvmagn::RouteHandler& route);

// A row of a route table with how its request bodies are read (see BodyOptions).
struct ApiRoute {
    srvmagn::RouteHandler Row;
    BodyOptions Body = kApiBody;
};
// As RegisterApi, with the route's own body options.
void RegisterApiRoute(const ApiRoute& route);
// Mounts a route of the front outside /api.
void Handle(std::string_view method, std::string_view path, HandlerFunc handler, BodyOptions body = kApiBody,
            RouteClass cls = RouteClass::Storage);
// Mounts a route of the front's own on /api for the method as HTTP spells it ("DELETE").
void HandleApi(std::string_view method, std::string_view path, HandlerFunc handler,
               RouteClass cls = RouteClass::Storage);

// The chain that runs before every /api route (the token check); until set, none.
void SetApiGroupChain(HandlersChain chain);
// The check on the header of a request with a body to an /api route, before the
// body is read (see RouterGroup::SetAdmission); until set, none.
void SetApiGroupAdmission(HandlerFunc check);
// Makes the middleware that requires the given permissions; until set, routes with
// a permission run without that check.
void SetPermissionMiddleware(std::function<HandlerFunc(std::vector<std::string>)> auth);

// "index1.html" for phones and tablets by their User-Agent, else "index.html".
std::string PageTemplate(std::string_view userAgent);
// Where the HTTP listener sends a browser that asked for `host`.
std::string RedirectLocation(std::string_view host, int listenPort);

}  // namespace nv::common::websrv
