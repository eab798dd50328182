#ifndef OKU_TRANSCODER_CLIENT_SHORT_SLICE_H
#define OKU_TRANSCODER_CLIENT_SHORT_SLICE_H

#include <stdint.h>
#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace android {
namespace transcoder_client {

// Asks the scheduler for short turns for the calling thread, which wakes
// for each notification, does a few microseconds of work and sleeps again:
// among the encoder's busy threads it then runs soon after it wakes instead
// of a whole default slice later. Same policy and weight (no privilege
// needed, no more CPU taken); kernels without per-thread slices ignore or
// refuse the request, which changes nothing.
inline void requestShortSlice() {
#ifdef SYS_sched_setattr
    struct {
        uint32_t size;
        uint32_t policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime;
        uint64_t deadline;
        uint64_t period;
    } attr = {sizeof(attr), 0 /* SCHED_OTHER */, 0, 0, 0, 100000 /* ns */, 0, 0};
    // Keeps the thread's nice value: 0 only if it had none.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    if (errno == 0) attr.nice = nice;
    syscall(SYS_sched_setattr, 0, &attr, 0);
#endif
}

}  // namespace transcoder_client
}  // namespace android

#endif
