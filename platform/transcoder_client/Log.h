#ifndef OKU_TRANSCODER_CLIENT_LOG_H
#define OKU_TRANSCODER_CLIENT_LOG_H

namespace android {
namespace transcoder_client {

// The client's tag in the Android log.
constexpr const char* kLogTag = "OKU-TRANSCODER";

}  // namespace transcoder_client
}  // namespace android

#endif
