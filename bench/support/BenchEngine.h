#ifndef OKU_BENCH_ENGINE_H
#define OKU_BENCH_ENGINE_H

// A transcoder engine that does no work of its own: it answers every call
// with success, keeps the buffers it is lent and the host it reports through,
// and answers a seek with MEDIA_TRANSCODER_SEEK_COMPLETE from inside the
// call. Unlike the scripted test engine it records nothing, so whatever a
// benchmark counts or times around MTRS::notify is the session's own cost.

#include <stdint.h>

#include <atomic>
#include <mutex>

#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <utils/Vector.h>

#include "engine/Engine.h"

namespace oku_bench {

// What the benchmark sees of the newest engine. Installing it routes every
// Transcoder made from then on to a BenchEngine.
class BenchEngineControl {
public:
    static BenchEngineControl& install(long long estimate);
    static void uninstall();

    // The host of the newest engine, null before the first one is made.
    android::transcoder_client::EngineHost* host() const;
    // The buffers lent to the newest engine.
    android::Vector<android::sp<android::IMemory> > buffers() const;
    long long estimate() const { return mEstimate; }
    // onBufferAvailable calls seen, over all engines.
    uint64_t handedBack() const { return mHandedBack.load(std::memory_order_relaxed); }

    // While set, onBufferAvailable also calls fn(cookie, index): an engine's
    // own bookkeeping (a buffer ring) taking the buffer back. Set and cleared
    // while nothing is delivered.
    using HandBack = void (*)(void* cookie, unsigned int index);
    void setHandBack(HandBack fn, void* cookie);

private:
    friend class BenchEngine;
    mutable std::mutex mLock;
    android::transcoder_client::EngineHost* mHost = nullptr;
    android::Vector<android::sp<android::IMemory> > mBuffers;
    long long mEstimate = 0;
    std::atomic<uint64_t> mHandedBack{0};
    std::atomic<HandBack> mHandBack{nullptr};
    void* mHandBackCookie = nullptr;
};

}  // namespace oku_bench

#endif
