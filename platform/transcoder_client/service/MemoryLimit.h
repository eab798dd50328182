#ifndef OKU_TRANSCODER_SERVICE_MEMORY_LIMIT_H
#define OKU_TRANSCODER_SERVICE_MEMORY_LIMIT_H

#include <stdint.h>

namespace android {
namespace transcoder_client {

// The service's memory limit: a bound on its private writable memory
// (RLIMIT_DATA), so that a source whose header makes FFmpeg ask for
// gigabytes meets a failed allocation (its source refused, or its run ended
// with an error) instead of taking the machine's memory.
//
// The limit follows the machine: twice what one run at the engine's highest
// settings needs with `cores` processors (the engine's threads follow them),
// at most half the physical memory, and never below that need. The figures
// behind it are in MemoryLimit.cpp.

// What one run at the engine's highest settings needs, in bytes.
uint64_t serviceMemoryNeeded(unsigned cores);

// The limit for a machine with `physicalBytes` of memory (0: not known) and
// `cores` processors, in bytes.
uint64_t serviceMemoryLimit(uint64_t physicalBytes, unsigned cores);

// limitServiceMemory's answer in a sanitizer build (see below).
constexpr int kMemoryLimitOff = 1;

// Sets the limit on this process, soft and hard, from this machine's memory
// and the processors it may run on; a lower limit it inherited is kept.
// Answers 0, kMemoryLimitOff in an AddressSanitizer or ThreadSanitizer
// build (whose shadow memory and allocator make any such figure
// meaningless, so none is set), or a negative errno (nothing changed).
// Never throws.
//
// To be called before confineService: the filter refuses setrlimit, and
// sysconf(_SC_PHYS_PAGES) is a sysinfo call that it refuses too.
int limitServiceMemory();

}  // namespace transcoder_client
}  // namespace android

#endif
