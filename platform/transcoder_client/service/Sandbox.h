#ifndef OKU_TRANSCODER_SERVICE_SANDBOX_H
#define OKU_TRANSCODER_SERVICE_SANDBOX_H

namespace android {
namespace transcoder_client {

// Confines the calling process for good, before it reads any media.
//
// Started as root, it first becomes nobody (no supplementary groups, no
// capabilities left); in any case it can no longer be traced or dumped, nor
// gain privileges. Then only what the engine was seen to need stays
// allowed, and any other call ends the whole process with SIGSYS, once its
// handler (installed here; leave it) has sent channelFd a
// wire::kConfinementStop naming the call:
//   - channelFd, its one socket: sendmsg and recvmsg;
//   - the descriptors above it, which its client hands over (the source, the
//     pool's memory file): read, lseek, the status flags, shared mappings;
//   - stderr: write, harmless once it is /dev/null; fstat and close on any;
//   - memory (anonymous, never executable), threads (clone with the thread
//     flags only), futexes, clocks and sleeps, its own thread's scheduling
//     and name, signals to its own threads, exit.
// (A thread that blocks SIGSYS ends the process unreported.)
// The allowed calls are those that reach nothing the process was not given:
// no path, no other process, no new descriptor but those its client sends.
//
// glibc's fstat is newfstatat(fd, "", AT_EMPTY_PATH), which by path would
// stat any file: the same handler makes that one form an fstat, and refuses
// any other.
//
// Answers 0, or a negative errno when a step failed, in which case the
// process must not go on (it may stand half confined). Never throws.
//
// Still to be done before the call, as they read files every time:
// sysconf(_SC_NPROCESSORS_*) and std::thread::hardware_concurrency()
// (sched_getaffinity does not).
int confineService(int channelFd);

}  // namespace transcoder_client
}  // namespace android

#endif
