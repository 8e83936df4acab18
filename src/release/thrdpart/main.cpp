// nvserver: the packages prepare themselves in a fixed order, then the main
// sequence starts the services and blocks for ever.
#include "common/db/db.hpp"
#include "common/httputils/httputils.hpp"
#include "common/queues.hpp"
#include "common/utils/logger.hpp"
#include "common/websrv/websrv.hpp"
#include "common/websrv/wsocket/wsocket.hpp"
#include "srvmagn/srvmagn.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Each package after the packages it uses.
void initPackages() {
    nv::common::InitQueues();
    nv::common::db::Connect();
    nv::srvmagn::Init();
    nv::common::httputils::InitCodeTable();
    nv::common::websrv::wsocket::Init();
    // From here on the listeners answer; every later route joins a running server.
    nv::common::websrv::Init();
    nv::common::websrv::Handle("GET", "/socket", nv::common::websrv::wsocket::RequestSocket);
}

[[noreturn]] void waitForever() {
    std::mutex mu;
    std::condition_variable never;
    std::unique_lock lk(mu);
    for (;;) never.wait(lk);
}

void mainSequence() {
    using namespace std::chrono_literals;
    nv::common::LogSet();
    std::this_thread::sleep_for(2s);
    std::this_thread::sleep_for(1s);
}

}  // namespace

int main() {
    initPackages();
    nv::common::utils::StdLog("nvserver started");
    mainSequence();
    waitForever();
}
