#ifndef OKU_TRANSCODER_SERVICE_SANDBOX_H
#define OKU_TRANSCODER_SERVICE_SANDBOX_H

namespace android {
namespace transcoder_client {

// Confines the calling process for good, before it reads any media: from
// then on, opening a file, making a socket, starting a process (a thread is
// fine), tracing another one or changing the file system by path ends the
// process with SIGSYS. What it already holds (descriptors, mappings) keeps
// working. glibc's malloc stops trimming the tops of its heaps, which it
// could not do without opening a file. Answers 0, or a negative errno when
// the filter could not be built or loaded, in which case it is not in force.
// Never throws.
//
// Still to be done before the call, as they read files every time:
// sysconf(_SC_NPROCESSORS_*) and std::thread::hardware_concurrency()
// (sched_getaffinity does not).
int confineService();

}  // namespace transcoder_client
}  // namespace android

#endif
