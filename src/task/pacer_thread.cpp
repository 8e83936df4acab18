#include "task/pacer_thread.hpp"

#include "task/log.hpp"

#include <pthread.h>
#include <sched.h>
#if __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#endif

#include <algorithm>

namespace nv::task {
namespace {

// A busy machine must not make the wire late: the pacer runs at a real-time priority
// where the system allows it (a service running as root does), above every normal
// thread, and it only ever waits for its next due time.
constexpr int kPacerPriority = 10;

// The kernel updates a thread's restartable-sequence area on its way back from every
// sleep: on the pacer, a cold page and some 5 us of the 100 a datagram costs. Nothing
// on its thread uses the area (glibc reads it only in sched_getcpu, which then asks the
// kernel), so the thread gives it up.
void leaveRestartableSequences() {
#if defined(RSEQ_SIG) && defined(SYS_rseq)
    if (__rseq_size == 0) return;  // glibc registered none
    void* const area = static_cast<char*>(__builtin_thread_pointer()) + __rseq_offset;
    // glibc registers the original 32-byte area at least; __rseq_size is what of it is in use.
    for (const unsigned length : {std::max(__rseq_size, 32u), __rseq_size})
        if (::syscall(SYS_rseq, area, length, RSEQ_FLAG_UNREGISTER, RSEQ_SIG) == 0) return;
    logger()->debug("pacer: restartable sequences stay registered (error {})", errno);
#endif
}

}  // namespace

void preparePacerThread() {
    pthread_setname_np(pthread_self(), "nv-pacer");
    sched_param param{};
    param.sched_priority = kPacerPriority;
    if (const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); err != 0)
        logger()->warn("pacer: no real-time priority (error {}): a busy machine may delay the audio", err);
    leaveRestartableSequences();
}

}  // namespace nv::task
