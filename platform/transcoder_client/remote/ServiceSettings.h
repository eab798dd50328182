#ifndef OKU_TRANSCODER_REMOTE_SERVICE_SETTINGS_H
#define OKU_TRANSCODER_REMOTE_SERVICE_SETTINGS_H

// Settings for the services this process starts from now on, given by the
// application at run time in place of its environment's: the service reads
// its settings (OKU_TRANSCODER_KEYFRAME_MS, OKU_TRANSCODER_AUDIO_TRACK, ...)
// from the environment it is started with, which a JVM cannot change for
// itself. A service already started keeps what it was started with.

#include <string>
#include <vector>

namespace android {
namespace transcoder_client {

// Sets `name` (an OKU_TRANSCODER_ setting) to `value` for the services
// started from now on, or back to the environment's with a null value.
// False, with nothing changed, for another name or a value with a NUL.
// Thread-safe.
__attribute__((visibility("default"))) bool setServiceSetting(const char* name, const char* value);

// The environment a service is started with: the process's, each setting
// given above in its place.
std::vector<std::string> serviceEnvironment();

}  // namespace transcoder_client
}  // namespace android

#endif
