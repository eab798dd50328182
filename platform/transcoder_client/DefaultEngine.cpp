#include <errno.h>

#include <new>

#include "engine/Engine.h"
#include "remote/RemoteEngine.h"

namespace android {
namespace transcoder_client {

namespace {

// Stands in where no media engine is built: it takes no work.
class UnavailableEngine : public Engine {
public:
    int setInputMedia(const char*) override { return -ENOSYS; }
    int setOutputMedia(const Vector<sp<IMemory> >&) override { return -ENOSYS; }
    int onBufferAvailable(unsigned int) override { return -ENOSYS; }
    int setParameter(int, const Parcel&) override { return -ENOSYS; }
    int setListener(bool) override { return -ENOSYS; }
    int getEstimatedFileSize(long long*) override { return -ENOSYS; }
    int start() override { return -ENOSYS; }
    int seekTo(int) override { return -ENOSYS; }
    int stop() override { return -ENOSYS; }
    int reset() override { return 0; }
};

}  // namespace

// With the FFmpeg engine built, it runs in the service process; without,
// nothing takes the work.
std::unique_ptr<Engine> makeDefaultEngine(EngineHost& host) {
#ifdef OKU_TRANSCODER_SERVICE
    return RemoteEngine::launch(host);
#else
    (void)host;
    return std::unique_ptr<Engine>(new (std::nothrow) UnavailableEngine);
#endif
}

}  // namespace transcoder_client
}  // namespace android
