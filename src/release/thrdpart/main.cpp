// nvserver: the packages prepare themselves in a fixed order, then the main
// sequence starts the services and blocks for ever. There is no orderly stop.
#include "common/db/db.hpp"
#include "common/gst/gst.hpp"
#include "common/httputils/httputils.hpp"
#include "common/mqclient/mqclient.hpp"
#include "common/queues.hpp"
#include "common/utils/logger.hpp"
#include "common/websrv/token/token.hpp"
#include "common/websrv/websrv.hpp"
#include "common/websrv/wsocket/wsocket.hpp"
#include "nvserver/handler/handler.hpp"
#include "nvserver/midware/midware.hpp"
#include "nvserver/proxy/proxy.hpp"
#include "nvserver/statistic/statistic.hpp"
#include "srvmagn/srvmagn.hpp"
#include "system/bootlogo/bootlogo.hpp"
#include "system/media/media.hpp"
#include "system/operation/operation.hpp"
#include "system/scenario/scenario.hpp"
#include "system/system.hpp"
#include "system/uipkg/uipkg.hpp"
#include "system/user/user.hpp"
#include "system/webrtc/webrtc.hpp"
#include "task/task.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace common = nv::common;
namespace websrv = nv::common::websrv;

// `uploads`: the paths of the rows that take a file, written to disk as it arrives.
void registerRoutes(const std::vector<nv::srvmagn::RouteHandler>& routes, const std::set<std::string>& uploads = {}) {
    for (const auto& r : routes)
        websrv::RegisterApiRoute({r, uploads.contains(r.Path) ? websrv::UploadBody() : websrv::kApiBody});
}

// The web front with the login, the token check in front of /api and the socket.
void initWebFront() {
    websrv::wsocket::Init();
    websrv::wsocket::SetCloudForwarder(
        [](const common::json::Value& msg) { nv::nvserver::proxy::LocalAgent().PostWebsocketMsg(msg); });
    websrv::wsocket::SetTokenParser(
        [](const std::string& token) { return websrv::token::ParseTokenExpiry(token); });
    websrv::SetApiGroupChain({websrv::token::JWTAuth()});
    websrv::SetApiGroupAdmission(websrv::token::TokenAdmission());
    websrv::SetPermissionMiddleware(nv::nvserver::midware::Auth);
    websrv::Handle("POST", "/login", websrv::token::login, {.Limit = websrv::token::kMaxLoginBody, .SpoolDir = ""},
                   websrv::RouteClass::Hashing);
    websrv::Handle("GET", "/socket", websrv::wsocket::RequestSocket, websrv::kApiBody, websrv::RouteClass::Inline);
    for (const auto& route : nv::nvserver::handler::Routes()) websrv::RegisterApiRoute(route);
    for (const auto& r : nv::nvserver::handler::IotModelRoutes())
        websrv::HandleApi(r.Method, r.Path, r.Handler, r.Class);
    // These read only the login cache.
    registerRoutes({{"get", "/refresh", "", websrv::token::refresh, websrv::RouteClass::Inline},
                    {"get", "/view/loginUser", "", websrv::token::viewLoginUser, websrv::RouteClass::Inline}});
    // From here on the listeners answer; every later route joins a running server.
    websrv::Init();
}

// Each package after the packages it uses; the order is part of the contract
// between them (routes registered after the web servers start are live at once).
void initPackages() {
    common::InitQueues();
    common::db::Connect();
    if (auto st = websrv::token::InitSignKey(); !st)
        common::utils::StdLog("load token signing key failed: " + st.error().msg);
    nv::srvmagn::Init();
    nv::nvserver::proxy::Init();
    common::httputils::InitCodeTable();
    initWebFront();
    registerRoutes(nv::system::bootlogo::Routes(), {"/server/bootlogo/upload"});
    nv::system::bootlogo::Init();
    nv::system::media::Init();
    registerRoutes(nv::system::media::Routes(), {"/media/file/upload"});
    nv::system::operation::Init();
    registerRoutes(nv::system::operation::Routes());
    nv::system::scenario::Init();
    registerRoutes(nv::system::scenario::Routes());
    nv::system::uipkg::Init();
    registerRoutes(nv::system::uipkg::Routes(), {"/server/ui/upload"});
    nv::system::user::Init();
    registerRoutes(nv::system::user::Routes(), {"/user/batch/new", "/trdpart/sync/upload"});
    common::gst::X_gst_shim_init();
    nv::system::webrtc::Init();
    nv::system::Init();
    common::mqclient::Init();
    nv::task::Init();
}

void mainSequence() {
    common::LogSet();
    std::this_thread::sleep_for(2s);
    nv::system::Start(websrv::RegisterApi);
    nv::nvserver::statistic::Statistic{3}.start();
    std::this_thread::sleep_for(1s);
    nv::task::Start(websrv::RegisterApi);
    nv::task::StartSentrySrv();
    nv::nvserver::proxy::LocalAgent().Start();
}

[[noreturn]] void waitForever() {
    std::mutex mu;
    std::condition_variable never;
    std::unique_lock lk(mu);
    for (;;) never.wait(lk);
}

}  // namespace

int main() {
    // Under the journal standard output is a pipe: block-buffered lines would be lost
    // when the process is killed, which is how it always ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    initPackages();
    common::utils::StdLog("nvserver started");
    mainSequence();
    waitForever();
}
