/*
 * Keeps the routes in a table that is not changed once published: a writer copies it, alters the
 * copy and swaps it in, while request threads read through a reference cached per thread. A
 * request with a body is looked up by BodyFor on its header, may pass Admit before the body is
 * read, and reaches its handlers through Serve. Those steps look the route up separately, so a
 * route added in between can change the outcome. Chains are put together per request, so
 * middleware and group chains set late also reach routes added earlier.
 */
#include "common/websrv/router.hpp"

#include <deque>
#include <unordered_map>
#include <vector>

namespace nv::common::websrv {

// The address of this object identifies the group in the table's maps, not the prefix: two groups
// made with the same prefix keep separate chains and checks.
struct Engine::GroupState {
    std::string prefix;
};

// Read-only once in a table, so successive table copies share the same Route objects.
struct Engine::Route {
    std::string fullPath;
    std::vector<std::string> segments;  // of a pattern with ":" or "*" segments
    std::shared_ptr<const GroupState> group;
    HandlersChain handlers;
    BodyOptions body;
    HandlersChain headerChecks;
    RouteClass cls = RouteClass::Inline;
};

struct Engine::Table {
    HandlersChain middleware;
    // "METHOD path" of routes without parameters.
    std::unordered_map<std::string, std::shared_ptr<const Route>> exact;
    // Per method, routes with parameters in the order added.
    std::unordered_map<std::string, std::vector<std::shared_ptr<const Route>>> patterns;
    // The chains of groups that set one.
    std::unordered_map<const GroupState*, HandlersChain> groupChains;
    // The admission checks of groups that set one.
    std::unordered_map<const GroupState*, HandlerFunc> groupAdmissions;
};

namespace {

// The views point into the caller's string, which must outlive them. "/a/b" gives "a", "b"; "/a/"
// gives "a" and an empty segment; "/" and "" both give one empty segment.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// A marker counts only at the start of a segment: "/a:b" is a literal path.
bool isPattern(std::string_view path) {
    for (auto seg : splitPath(path))
        if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) return true;
    return false;
}

// Matches `path` against the pattern's segments and fills the parameters.
bool matchPattern(const std::vector<std::string>& pattern, std::string_view path,
                  std::vector<std::pair<std::string, std::string>>& params) {
    // An earlier pattern may have filled some parameters before it failed.
    params.clear();
    std::string_view rest = path;
    for (const auto& seg : pattern) {
        if (!seg.empty() && seg.front() == '*') {
            // The bare prefix matches too, so "/static" reaches the handler of "/static/*filepath".
            if (!rest.empty() && rest.front() != '/') return false;
            params.emplace_back(seg.substr(1), std::string(rest));
            return true;
        }
        if (rest.empty() || rest.front() != '/') return false;
        rest.remove_prefix(1);
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // The rest keeps its leading '/', which the next round requires: "/a/b" gives part "a" and
        // rest "/b".
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (!seg.empty() && seg.front() == ':') {
            // "/users/" does not match "/users/:id".
            if (part.empty()) return false;
            params.emplace_back(seg.substr(1), std::string(part));
        } else if (part != seg) {
            return false;
        }
    }
    // Anything left over is a mismatch, a trailing slash included: "/users/7/" leaves "/" after
    // "/users/:id".
    return rest.empty();
}

std::atomic<std::uint64_t> gGeneration{0};

// Relaxed is enough for unique numbers; the release store in update() does the ordering between
// threads.
std::uint64_t nextGeneration() { return gGeneration.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

void NotFound(Context& c) { c.String(404, "404 page not found", "text/plain"); }

Engine::Engine() : table_(std::make_shared<const Table>()), generation_(nextGeneration()) {}
Engine::~Engine() = default;

// `fn` runs under writeMu_, so it must not call update() again, which would deadlock. If it
// throws, the published table stays as it was.
template <class Fn>
void Engine::update(Fn fn) {
    std::scoped_lock lk(writeMu_);
    auto next = std::make_shared<Table>(*table_.load());
    fn(*next);
    // The table goes in before its number. The other way round, a thread could file the old table
    // under the new number and keep it until the next update.
    table_.store(std::move(next));
    generation_.store(nextGeneration(), std::memory_order_release);
}

const Engine::Table& Engine::current() const {
    struct Seen {
        const Engine* engine;
        std::uint64_t generation;
        std::shared_ptr<const Table> table;
    };
    // A shared load takes a lock inside the atomic; the threads would queue on it at
    // every request.
    thread_local std::deque<Seen> seen;  // stable under push_back
    // Read before the table: if an update falls in between, the entry holds a newer table under an
    // older number and is merely loaded once more at the next call.
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    for (auto& s : seen) {
        if (s.engine != this) continue;
        if (s.generation != generation) s = {this, generation, table_.load()};
        return *s.table;
    }
    seen.push_back({this, generation, table_.load()});
    return *seen.back().table;
}

void Engine::Use(HandlerFunc middleware) {
    update([&](Table& t) { t.middleware.push_back(std::move(middleware)); });
}

void Engine::Handle(std::string_view method, std::string_view path, HandlersChain handlers, BodyOptions body,
                    HandlersChain headerChecks, RouteClass cls) {
    add(method, std::string(path), nullptr, std::move(handlers), std::move(body), std::move(headerChecks), cls);
}

void Engine::add(std::string_view method, std::string fullPath, std::shared_ptr<const GroupState> group,
                 HandlersChain handlers, BodyOptions body, HandlersChain headerChecks, RouteClass cls) {
    auto route = std::make_shared<Route>();
    route->fullPath = std::move(fullPath);
    route->group = std::move(group);
    route->handlers = std::move(handlers);
    route->body = std::move(body);
    route->headerChecks = std::move(headerChecks);
    route->cls = cls;
    const std::string m(method);
    if (!isPattern(route->fullPath)) {
        // A route added again overwrites its entry here, under a key such as "GET /api/users".
        update([&](Table& t) { t.exact[m + " " + route->fullPath] = route; });
        return;
    }
    for (auto seg : splitPath(route->fullPath)) route->segments.emplace_back(seg);
    update([&](Table& t) {
        auto& list = t.patterns[m];
        // Compares the pattern text: "/u/:id" and "/u/:name" both stay, and the earlier one wins.
        // A pattern added again moves to the end of the list, behind those it used to precede.
        std::erase_if(list, [&](const auto& r) { return r->fullPath == route->fullPath; });
        list.push_back(route);
    });
}

RouterGroup Engine::Group(std::string prefix) {
    auto state = std::make_shared<GroupState>();
    state->prefix = std::move(prefix);
    return RouterGroup(this, std::move(state));
}

const Engine::Route* Engine::find(const Table& table, std::string_view method, std::string_view path,
                                  Params& params) {
    std::string key(method);
    key += ' ';
    key += path;
    // Exact routes go first, so "/users/me" beats "/users/:id" whichever was added first.
    if (auto it = table.exact.find(key); it != table.exact.end()) return it->second.get();
    if (auto pit = table.patterns.find(std::string(method)); pit != table.patterns.end())
        for (const auto& r : pit->second)
            if (matchPattern(r->segments, path, params)) return r.get();
    params.clear();  // what a failed match left
    return nullptr;
}

const Engine::Route* Engine::match(const Table& table, Context& c) {
    Params params;
    const Route* route = find(table, c.Method(), c.Path(), params);
    for (auto& [k, v] : params) c.SetParam(std::move(k), std::move(v));
    return route;
}

// The pointer leads into `table` and is good only as long as that table is held.
const HandlerFunc* Engine::admission(const Table& table, const Route* route) {
    if (!route || !route->group) return nullptr;
    const auto it = table.groupAdmissions.find(route->group.get());
    return it == table.groupAdmissions.end() ? nullptr : &it->second;
}

RouteBody Engine::BodyFor(std::string_view method, std::string_view path) const {
    const Table& table = current();
    Params params;
    const Route* route = find(table, method, path, params);
    if (!route) return {};
    return {route->body, admission(table, route) != nullptr, true, route->cls};
}

bool Engine::Admit(Context& c) const {
    const Table& table = current();
    const Route* route = match(table, c);
    if (!route) {
        Serve(c);
        return false;
    }
    const HandlerFunc* check = admission(table, route);
    // Nothing has run yet in this case; the middleware waits for Serve. An admitted request that
    // is then served passes the middleware twice.
    if (!check) return true;

    bool admitted = false;
    HandlersChain chain = table.middleware;
    chain.push_back(*check);
    chain.insert(chain.end(), route->headerChecks.begin(), route->headerChecks.end());
    // Reached only when no earlier handler stopped the chain. It refers to the local `admitted`,
    // so it must not run after Admit returns.
    chain.push_back([&admitted](Context&) { admitted = true; });
    c.SetChain(std::move(chain), route->fullPath);
    c.Next();
    return admitted;
}

void Engine::Serve(Context& c) const {
    const Table& table = current();
    const Route* route = match(table, c);

    // A copy, since the table is shared, and a handler that calls the engine may make this thread
    // drop the table. With middleware m, group chain g and handlers h1, h2 the order is m, g, h1,
    // h2.
    HandlersChain chain = table.middleware;
    if (!route) {
        chain.push_back(NotFound);
        c.SetChain(std::move(chain), "");
    } else {
        if (route->group)
            if (auto it = table.groupChains.find(route->group.get()); it != table.groupChains.end())
                chain.insert(chain.end(), it->second.begin(), it->second.end());
        chain.insert(chain.end(), route->handlers.begin(), route->handlers.end());
        c.SetChain(std::move(chain), route->fullPath);
    }
    c.Next();
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers, BodyOptions body,
                         HandlersChain headerChecks, RouteClass cls) {
    // The two parts are joined as they stand: "/api" and "/users" give "/api/users", but "/api/"
    // and "/users" give "/api//users".
    engine_->add(method, state_->prefix + std::string(path), state_, std::move(handlers), std::move(body),
                 std::move(headerChecks), cls);
}

void RouterGroup::SetChain(HandlersChain chain) {
    engine_->update([&](Engine::Table& t) { t.groupChains[state_.get()] = std::move(chain); });
}

void RouterGroup::SetAdmission(HandlerFunc check) {
    engine_->update([&](Engine::Table& t) {
        // An empty check is erased, not stored, because admission() takes the mere presence of an
        // entry as a check to run.
        if (check)
            t.groupAdmissions[state_.get()] = std::move(check);
        else
            t.groupAdmissions.erase(state_.get());
    });
}

const std::string& RouterGroup::BasePath() const { return state_->prefix; }

}  // namespace nv::common::websrv
