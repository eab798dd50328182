#ifndef OKU_FFMPEG_SOURCE_PROBE_H
#define OKU_FFMPEG_SOURCE_PROBE_H

#include "remote/SourceInfo.h"

namespace android {
namespace transcoder_client {

// Describes the source behind fd (ours from now on, also when refused) as
// FFmpeg probes it, through the engine's Demuxer: the same bound, the same
// refusals (a FIFO with no writer answers -ETIMEDOUT within the open bound,
// what is not media -EINVAL, a file without picture or sound -ENODATA), each
// logged with the name. 0 with *info filled, or that negative errno.
int probeSource(int fd, const char* name, SourceInfo* info);

}  // namespace transcoder_client
}  // namespace android

#endif
