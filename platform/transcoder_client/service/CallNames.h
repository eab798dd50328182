#ifndef OKU_TRANSCODER_SERVICE_CALL_NAMES_H
#define OKU_TRANSCODER_SERVICE_CALL_NAMES_H

namespace android {
namespace transcoder_client {

// The name of system call nr on this architecture ("openat", "prlimit64"),
// as its kernel names it; null for one the table does not hold. The table
// holds what the service's confinement refuses, or allows in some forms
// only. Safe in a signal handler: a search of a constant table.
const char* callName(long nr);

}  // namespace transcoder_client
}  // namespace android

#endif
