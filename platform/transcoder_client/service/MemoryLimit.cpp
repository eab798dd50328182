#include "MemoryLimit.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

// Sanitizer builds map terabytes of shadow memory and keep freed blocks in
// quarantine: no limit there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OKU_MEMORY_LIMIT_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OKU_MEMORY_LIMIT_OFF 1
#endif
#endif

namespace android {
namespace transcoder_client {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Why RLIMIT_DATA and not RLIMIT_AS. The address space counts what is
// reserved and never used: every thread that allocates gets a malloc arena
// of its own, which glibc reserves as 64 MiB of PROT_NONE (the service
// allows 8 arenas a processor: 120 on 15), and the libraries' text, the
// guard pages. A run that needs 1162 MiB of data (below) peaks at 2289 MiB
// of address space (VmPeak), and how much depends on how its threads happen
// to meet the arenas. RLIMIT_DATA (Linux 4.7 on; older kernels count only
// brk) counts private writable mappings: the heap, the arenas as far as they
// are made writable, the large blocks malloc maps, the libraries' data. The
// output pool is shared and not counted (263,200 bytes anyway). A thread's
// stack is counted, all its 8 MiB though the thread touches little of it:
// 49 threads, 392 MiB, in the run below; those are in the figures.
//
// What a run needs: one run from a 1920x1080 H.264 source with AAC sound to
// the engine's largest output, 1280x720 at 40 Mbit/s, the service held to 1,
// 2, 4, 8 and 15 processors, peaked at 214, 356, 488, 744 and 1162 MiB of
// data (VmData), 158, 217, 269, 369 and 547 MiB resident (VmHWM). The growth
// is per processor: FFmpeg's decoder starts a thread for each (up to 16),
// x264 one and a half, each with its stack and frames. A 3840x2160 source
// on 15 peaked at 1459 MiB of data, 918 MiB resident. The need below lies
// above every 1080p figure: 296 MiB on one processor, 1304 MiB on 15.
constexpr uint64_t kNeedBaseBytes = 224 * kMiB;
constexpr uint64_t kNeedPerCoreBytes = 72 * kMiB;

// Twice the need: 2608 MiB on 15 processors, 2.2 times the 1080p run and
// 1.8 times the 2160p one. Not more, since a hostile header asks for the
// order of a few gigabytes: a fragmented MP4 whose track fragment declares
// 83,886,080 samples has libavformat ask for 2040 MiB of index entries and
// then 680 MiB of composition offsets before it reads one, while the service
// holds 43 MiB; with three times the need (3912 MiB here) that would still
// be granted.
constexpr unsigned kRoomFactor = 2;

#ifndef OKU_MEMORY_LIMIT_OFF
// The processors the engine's threads are counted from: FFmpeg and x264
// both count the affinity mask.
unsigned usableCores() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&cpus));
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

uint64_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageBytes <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageBytes);
}
#endif

}  // namespace

uint64_t serviceMemoryNeeded(unsigned cores) {
    return kNeedBaseBytes + kNeedPerCoreBytes * std::max(cores, 1u);
}

uint64_t serviceMemoryLimit(uint64_t physicalBytes, unsigned cores) {
    const uint64_t need = serviceMemoryNeeded(cores);
    uint64_t limit = need * kRoomFactor;
    // Half the machine at most, whatever its processor count says; but a
    // limit below the need would refuse honest runs, and a machine that
    // small is left to its own out-of-memory handling.
    if (physicalBytes != 0) limit = std::min(limit, physicalBytes / 2);
    return std::max(limit, need);
}

int limitServiceMemory() {
#ifdef OKU_MEMORY_LIMIT_OFF
    return kMemoryLimitOff;
#else
    struct rlimit current;
    if (getrlimit(RLIMIT_DATA, &current) != 0) return -errno;
    uint64_t limit = serviceMemoryLimit(physicalMemory(), usableCores());
    // Whoever started us may have asked for less.
    if (current.rlim_cur != RLIM_INFINITY) limit = std::min<uint64_t>(limit, current.rlim_cur);
    if (current.rlim_max != RLIM_INFINITY) limit = std::min<uint64_t>(limit, current.rlim_max);
    // The hard limit too: nothing in here has a reason to raise it again.
    const struct rlimit wanted = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    return setrlimit(RLIMIT_DATA, &wanted) == 0 ? 0 : -errno;
#endif
}

}  // namespace transcoder_client
}  // namespace android
