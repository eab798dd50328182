#ifndef OKU_TRANSCODER_REMOTE_SOURCE_PROBER_H
#define OKU_TRANSCODER_REMOTE_SOURCE_PROBER_H

// Probes of sources for the application, beyond the platform's interface:
// what a source holds (duration, container, streams) as the transcoder
// service's FFmpeg reads it. A probe runs in a service process kept for
// probes, confined as a transcoding's is, so that a hostile file meets the
// same walls. A listing of a folder asks many at once: up to
// kMaxProbeServices services answer side by side, each kept for the next
// probe until it has been idle for kProbeServiceIdle, so that a folder of
// hundreds of files costs a few service starts, not one each.

#include <stddef.h>

#include <chrono>
#include <string>

#include "remote/SourceInfo.h"

namespace android {
namespace transcoder_client {

constexpr size_t kMaxProbeServices = 4;
constexpr std::chrono::seconds kProbeServiceIdle{30};

// Describes the source at path: 0 with *info filled, or a negative errno:
// the source's refusal (-ENOENT, -EACCES, -EISDIR, -ENODEV, -EINVAL for what
// is not media, -ENODATA for a file without picture or sound, -ETIMEDOUT for
// a FIFO with no writer or a probe that did not end within the source's
// bound), DEAD_OBJECT when the service died of it, -EAGAIN when no service
// could start (lastServiceStartFailure() says why). Waits for a service when
// all are busy; never longer than the probes before it within their bounds.
// A FIFO is read: what the probe takes from it is gone. Thread-safe.
__attribute__((visibility("default"))) int probeSource(const char* path, SourceInfo* info);

// The subtitle track `track` (0 first, among the source's subtitle tracks;
// a file of subtitles has its one at 0) of the source or subtitle file at
// path, as WebVTT, converted in a service kept for probes, under the same
// confinement and bound: 0 with *webVtt filled, or a negative errno, as
// probeSource answers and RemoteEngine::subtitles adds (-ENOENT no such
// track, -ENOTSUP subtitles of pictures). Thread-safe.
__attribute__((visibility("default"))) int subtitlesOfSource(const char* path, int track, std::string* webVtt);

// Ends the services kept for probes once their probes are done (tests and
// benchmarks start cold with it).
__attribute__((visibility("default"))) void releaseProbeServices();

// How many services have been started for probes in this process.
__attribute__((visibility("default"))) long long probeServicesStarted();

}  // namespace transcoder_client
}  // namespace android

#endif
