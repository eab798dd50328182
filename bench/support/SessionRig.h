#ifndef OKU_BENCH_SESSION_RIG_H
#define OKU_BENCH_SESSION_RIG_H

// A started session writing into a scratch file, driven from the benchmark's
// thread, with either engine behind the client.

#include <memory>
#include <string>

#include <binder/Parcel.h>

#include "MTRS.h"

namespace android {
namespace scripted {
class Script;
}
}  // namespace android

namespace oku_bench {

class BenchEngineControl;

enum class EngineKind {
    Bench,     // BenchEngine: hands buffers back and records nothing
    Scripted,  // the tests' scripted engine, which records every call
};

constexpr long long kEstimateBytes = 1LL << 40;  // never exceeded, so no size line per buffer

class SessionRig {
public:
    SessionRig(EngineKind kind, const std::string& src, const std::string& dest);
    ~SessionRig();

    // create, setParam, start, MEDIA_TRANSCODER_STARTED; the pool filled.
    bool begin();
    // stop and start again: a fresh, empty file and a fresh pool.
    bool restart();
    void end();

    android::MTRS& session() { return *mSession; }
    // With the bench engine: what the engine of the running session sees.
    BenchEngineControl* control() { return mControl; }
    // The notification for buffer `index`, read position 0.
    const android::Parcel& parcel(int index);
    // One output buffer notification for buffer `index`, all of it.
    void deliver(int index);
    // MEDIA_TRANSCODER_ERROR / MEDIA_TRANSCODER_ERROR_UNKNOWN with `reason`.
    void fail(int reason);

private:
    bool startAndFill();

    EngineKind mKind;
    std::string mSrc;
    std::string mDest;
    std::shared_ptr<android::scripted::Script> mScript;
    BenchEngineControl* mControl = nullptr;
    android::sp<android::MTRS> mSession;
    android::Parcel mParcels[android::kOutputBufferCount];
};

}  // namespace oku_bench

#endif
