// nvserver: the packages prepare themselves in a fixed order, then the main
// sequence starts the services and blocks for ever.
#include "common/db/db.hpp"
#include "common/httputils/httputils.hpp"
#include "common/queues.hpp"
#include "common/utils/logger.hpp"
#include "common/websrv/token/token.hpp"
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
    if (auto st = nv::common::websrv::token::InitSignKey(); !st)
        nv::common::utils::StdLog("load token signing key failed: " + st.error().msg);
    nv::srvmagn::Init();
    nv::common::httputils::InitCodeTable();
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
