#ifndef OKU_TRANSCODER_CLIENT_SOURCE_FILE_H
#define OKU_TRANSCODER_CLIENT_SOURCE_FILE_H

#include <chrono>
#include <string>

namespace android {
namespace transcoder_client {

// How long opening and probing a source may take: a FIFO that nobody
// writes must not hold the caller.
constexpr std::chrono::seconds kSourceOpenBound{10};

// Opens a local regular file or FIFO for reading, without waiting for a
// FIFO's writer: the descriptor is non-blocking and close-on-exec. Answers
// it, or a negative errno logged with the path and the cause: the file
// system's (-ENOENT, -EACCES, ...), -EISDIR, -ENODEV for any other kind of
// file (a device is looked at, never opened).
int openSource(const char* path);

// One line per refused source, under the client's tag. Answers status.
int refuseSource(const char* path, int status, const char* cause);

// strerror's text for an errno value, thread-safe.
std::string describeErrno(int error);

}  // namespace transcoder_client
}  // namespace android

#endif
