#include "task/pacer_thread.hpp"

#include "task/log.hpp"

#include <pthread.h>
#include <sched.h>

namespace nv::task {
namespace {

// A busy machine must not make the wire late: the pacer runs at a real-time priority
// where the system allows it (a service running as root does), above every normal
// thread, and it only ever waits for its next due time.
constexpr int kPacerPriority = 10;

}  // namespace

void preparePacerThread() {
    pthread_setname_np(pthread_self(), "nv-pacer");
    sched_param param{};
    param.sched_priority = kPacerPriority;
    if (const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); err != 0)
        logger()->warn("pacer: no real-time priority (error {}): a busy machine may delay the audio", err);
}

}  // namespace nv::task
