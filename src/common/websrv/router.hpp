#pragma once
// Routes by method and path, with groups and middleware chains. Routes may be
// added while requests are served: a new route replaces the table as a whole, and
// each thread keeps its own reference to the table until one is added.
#include "common/websrv/context.hpp"
#include "common/websrv/routeclass.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv::common::websrv {

class RouterGroup;

// How a route reads its request bodies, whether its group checks a request on its
// header before the body is read (Engine::Admit), and where its handlers and that
// check run. Without a route the request is answered on its header, inline.
struct RouteBody {
    BodyOptions Options;
    bool CheckedOnHeader = false;
    bool Routed = false;
    RouteClass Class = RouteClass::Inline;
};

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Middleware that runs for every request, with or without a route, in the order added.
    void Use(HandlerFunc middleware);
    // `path` segments ":name" match one segment, a last segment "*name" matches the
    // rest (the parameter keeps its leading '/'; the bare prefix gives ""). A route
    // added again replaces the earlier one. `body` says how its request bodies are read.
    // `headerChecks`, handlers of `handlers` that need the header alone (a permission),
    // also run after the group's admission check (RouterGroup::SetAdmission). `cls`
    // says where the handlers and the header checks run.
    void Handle(std::string_view method, std::string_view path, HandlersChain handlers, BodyOptions body = {},
                HandlersChain headerChecks = {}, RouteClass cls = RouteClass::Inline);
    RouterGroup Group(std::string prefix);

    // Runs the middleware and the matched route's chain; a request without a route
    // gets 404 "404 page not found" behind the middleware.
    void Serve(Context& c) const;
    // How the route that `method` and the decoded `path` reach reads its body; the
    // defaults when no route matches.
    RouteBody BodyFor(std::string_view method, std::string_view path) const;
    // For a request with a body, before the body is read: runs the middleware and
    // the admission check of the route's group (RouterGroup::SetAdmission), then the
    // route's header checks, on the header alone. False when they answered the request
    // (the reply is in `c`), and always for a request without a route (answered as
    // Serve does); true when the body may be read, or when the route's group has no
    // such check.
    bool Admit(Context& c) const;

private:
    friend class RouterGroup;
    struct GroupState;
    struct Route;
    struct Table;
    void add(std::string_view method, std::string fullPath, std::shared_ptr<const GroupState> group,
             HandlersChain handlers, BodyOptions body, HandlersChain headerChecks, RouteClass cls);
    using Params = std::vector<std::pair<std::string, std::string>>;
    static const Route* find(const Table& table, std::string_view method, std::string_view path, Params& params);
    // The route of the request, its parameters filed in `c`.
    static const Route* match(const Table& table, Context& c);
    // The admission check of the route's group, when it has one.
    static const HandlerFunc* admission(const Table& table, const Route* route);
    template <class Fn>
    void update(Fn fn);
    // The table as this thread last saw it, taken anew once a route was added. Valid
    // until the thread's next call.
    const Table& current() const;

    std::mutex writeMu_;  // serialises writers; readers never take it
    std::atomic<std::shared_ptr<const Table>> table_;
    // Changes after each update; unique across engines, so a thread's copy for an
    // engine that is gone never passes for one made at the same address.
    std::atomic<std::uint64_t> generation_;
};

// A path prefix with a chain of its own that runs before each of its routes.
class RouterGroup {
public:
    void Handle(std::string_view method, std::string_view path, HandlersChain handlers, BodyOptions body = {},
                HandlersChain headerChecks = {}, RouteClass cls = RouteClass::Inline);
    // Replaces the group's chain; it applies to routes added before and after.
    void SetChain(HandlersChain chain);
    // A check that runs on the header of each request with a body to the group's
    // routes, before the body is read: a request it answers (and aborts) never has
    // its body stored; a route's header checks run after it. The chain still runs on
    // the whole request after them. An empty check removes the group's.
    void SetAdmission(HandlerFunc check);
    const std::string& BasePath() const;

private:
    friend class Engine;
    RouterGroup(Engine* engine, std::shared_ptr<Engine::GroupState> state)
        : engine_(engine), state_(std::move(state)) {}
    Engine* engine_;
    std::shared_ptr<Engine::GroupState> state_;
};

// The reply to a request without a route.
void NotFound(Context& c);

}  // namespace nv::common::websrv
