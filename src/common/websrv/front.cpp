/*
 * Builds one web engine for the whole process and starts the HTTPS, redirect and firmware
 * listeners. gwebSrv creates the engine with its middleware and the /api group on first use, so
 * registering a route needs no earlier call; Init adds the page and file routes, then listens. The
 * permission factory is held apart, under its own mutex, and looked up when a request comes in.
 */
#include "common/config.hpp"
#include "common/paths/paths.hpp"
#include "common/utils/logger.hpp"
#include "common/websrv/fileserver.hpp"
#include "common/websrv/middleware.hpp"
#include "common/websrv/websrv.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace nv::common::websrv {
namespace {

// Every address, as the listeners serve in production.
const std::string kAllAddresses;

utils::Logger logger() {
    static const utils::Logger log = utils::NewLogger("common/websrv");
    return log;
}

// Holds what the front must keep alive; a listener stored here stays owned for the rest of the
// process.
struct webMiniSrv {
    std::shared_ptr<Engine> engine;
    RouterGroup api;
    std::vector<std::shared_ptr<Listener>> listeners;
};

// The front lives as long as the process (never destroyed, so no connection outlives it).
webMiniSrv& gwebSrv() {
    static webMiniSrv* srv = [] {
        auto engine = std::make_shared<Engine>();
        // The middleware is in place before the group or any route is made, as all access to the
        // engine goes through this function.
        engine->Use(PanicLogger(logger()));
        engine->Use(Cors());
        engine->Use(HttpsGuard());
        RouterGroup api = engine->Group("/api");
        return new webMiniSrv{std::move(engine), std::move(api), {}};
    }();
    return *srv;
}

std::mutex authMu;
std::function<HandlerFunc(std::vector<std::string>)> authFactory;

HandlerFunc permission(std::string name) {
    // Looked up per request, so the middleware may be plugged in after the routes.
    return [name = std::move(name)](Context& c) {
        std::function<HandlerFunc(std::vector<std::string>)> factory;
        {
            std::scoped_lock lk(authMu);
            // Copied under the lock and called outside it, so a slow check does not hold up other
            // requests or a change of the factory.
            factory = authFactory;
        }
        if (factory) factory({name})(c);
    };
}

// Opens the page file anew for each request, so an edit on disk shows without a restart.
void indexPage(Context& c) {
    const std::string name = PageTemplate(c.GetHeader("User-Agent"));
    std::ifstream in(paths::WebDir() + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("html/template: \"" + name + "\" is undefined");
    std::ostringstream page;
    page << in.rdbuf();
    c.Data(200, "text/html; charset=utf-8", page.str());
}

void redirectToHttps(Context& c) {
    c.SetHeader("Location", RedirectLocation(c.GetHeader("Host"), GetConfigWebPort()));
    c.Status(301);
}

// GET and HEAD are separate routes, so both must be added.
void mountFiles(Engine& engine, const std::string& path, const HandlerFunc& handler) {
    engine.Handle("GET", path, {handler}, {}, {}, RouteClass::Inline);
    engine.Handle("HEAD", path, {handler}, {}, {}, RouteClass::Inline);
}

void startRedirect() {
    auto engine = std::make_shared<Engine>();
    engine->Handle("GET", "/", {redirectToHttps}, {}, {}, RouteClass::Inline);
    // Not reported, as the HTTP listener is only a convenience for browsers.
    if (auto l = Listen(engine, kAllAddresses, GetConfigHttpPort())) gwebSrv().listeners.push_back(*l);
}

void startHttps() {
    const std::string ssl = paths::SslDir() + "/";
    auto l = Listen(gwebSrv().engine, kAllAddresses, GetConfigWebPort(),
                    TlsFiles{ssl + GetSetting(kSettingTlsCert), ssl + GetSetting(kSettingTlsKey)});
    // A failure is only logged: the process goes on without this listener, and Init does not
    // report it.
    if (!l) return logger()->debug("TlsHandler {}", l.error().what());
    gwebSrv().listeners.push_back(*l);
}

// Like the redirect, this has an engine of its own, so the front's middleware and routes do not
// apply on its port.
void startFirmware() {
    auto engine = std::make_shared<Engine>();
    mountFiles(*engine, "/*filepath", FileServer(paths::FirmwareDir()));
    if (auto l = Listen(engine, kAllAddresses, GetConfigFirmwarePort())) gwebSrv().listeners.push_back(*l);
}

}  // namespace

// Matches case-sensitively anywhere in the text; an empty or unknown agent gets index.html.
std::string PageTemplate(std::string_view userAgent) {
    for (std::string_view mobile : {"iPhone", "Android", "iPad", "iPod"})
        if (userAgent.find(mobile) != std::string_view::npos) return "index1.html";
    return "index.html";
}

std::string RedirectLocation(std::string_view host, int listenPort) {
    // A bracketed IPv6 address keeps its brackets; any other host loses its port.
    const auto end = host.starts_with('[') ? host.find(']') : std::string_view::npos;
    host = end != std::string_view::npos ? host.substr(0, end + 1) : host.substr(0, host.find(':'));
    std::string location = "https://" + std::string(host);
    if (listenPort != 443) location += ":" + std::to_string(listenPort);
    return location;
}

// Adds its routes before the listeners open, so the first request finds them. Nothing records that
// it ran: a second call would add the routes and try to listen again.
void Init() {
    logger()->debug("init");
    Engine& front = *gwebSrv().engine;
    const std::string web = paths::WebDir();
    mountFiles(front, "/static/*filepath", FileServer(web + "/static"));
    mountFiles(front, "/favicon.png", StaticFile(web + "/favicon.png"));
    mountFiles(front, "/logo.png", StaticFile(paths::LogoFile()));
    front.Handle("GET", "/", {indexPage}, {}, {}, RouteClass::Inline);
    startRedirect();
    startHttps();
    startFirmware();
}

// AnswerOverLimit stays false, so a body over the limit gets 413. The body lands in a file, so
// handlers read it with BodyView; Body is empty.
BodyOptions UploadBody(std::size_t limit) { return {.Limit = limit, .SpoolDir = paths::Home()}; }

void RegisterApi(const srvmagn::RouteHandler& route) { RegisterApiRoute({route}); }

// The permission check is passed twice: in the chain ahead of the handler, and alone as `checks`.
// A row without Auth gives a chain of just the handler and empty checks.
void RegisterApiRoute(const ApiRoute& route) {
    const srvmagn::RouteHandler& row = route.Row;
    HandlersChain checks;
    if (!row.Auth.empty()) checks.push_back(permission(row.Auth));
    HandlersChain chain = checks;
    chain.push_back(row.Handler);
    // Exactly "post" in lower case gives POST; any other text gives GET.
    gwebSrv().api.Handle(row.Method == "post" ? "POST" : "GET", row.Path, std::move(chain), route.Body,
                         std::move(checks), row.Class);
}

// Registers on the engine itself, outside the /api group.
void Handle(std::string_view method, std::string_view path, HandlerFunc handler, BodyOptions body, RouteClass cls) {
    gwebSrv().engine->Handle(method, path, {std::move(handler)}, std::move(body), {}, cls);
}

void HandleApi(std::string_view method, std::string_view path, HandlerFunc handler, RouteClass cls) {
    gwebSrv().api.Handle(method, path, {std::move(handler)}, kApiBody, {}, cls);
}

void SetApiGroupChain(HandlersChain chain) { gwebSrv().api.SetChain(std::move(chain)); }
void SetApiGroupAdmission(HandlerFunc check) { gwebSrv().api.SetAdmission(std::move(check)); }

// Requests that come in later use the new factory, also on routes already registered.
void SetPermissionMiddleware(std::function<HandlerFunc(std::vector<std::string>)> auth) {
    std::scoped_lock lk(authMu);
    authFactory = std::move(auth);
}

}  // namespace nv::common::websrv
