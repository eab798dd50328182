/*
 * Puts a stub engine behind the transcoder client, so that benchmarks measure the client's own
 * path and not any transcoding. install registers a factory, the factory builds a BenchEngine
 * around one shared control object, and the engine records its host and buffers there for the
 * benchmark to read. The control's lock guards the host and buffers, while the hand-back function
 * and the count are atomics, which keeps the buffer path free of locks.
 */
#include "BenchEngine.h"

#include <memory>
#include <new>

#include <TranscoderDefs.h>

namespace oku_bench {

using android::IMemory;
using android::Parcel;
using android::sp;
using android::Vector;
using android::transcoder_client::Engine;
using android::transcoder_client::EngineHost;

class BenchEngine : public Engine {
public:
    BenchEngine(BenchEngineControl& control, EngineHost& host) : mControl(control), mHost(host) {
        std::lock_guard<std::mutex> guard(mControl.mLock);
        mControl.mHost = &mHost;
    }
    ~BenchEngine() override {
        std::lock_guard<std::mutex> guard(mControl.mLock);
        // A newer engine may have registered its own host since; clear the pointer only if it is
        // still this one's.
        if (mControl.mHost == &mHost) mControl.mHost = nullptr;
    }

    int setInputMedia(const char*) override { return 0; }
    int setOutputMedia(const Vector<sp<IMemory> >& buffers) override {
        std::lock_guard<std::mutex> guard(mControl.mLock);
        mControl.mBuffers = buffers;
        return 0;
    }
    // The hot call: a load and an add (and the hand-back, when one is set);
    // nothing allocated.
    int onBufferAvailable(unsigned int index) override {
        const BenchEngineControl::HandBack handBack = mControl.mHandBack.load(std::memory_order_acquire);
        if (handBack != nullptr) handBack(mControl.mHandBackCookie, index);
        // Counted after the hand-back has run, with release order, so a reader that acquires the
        // new count also sees what the hand-back did.
        mControl.mHandedBack.fetch_add(1, std::memory_order_release);
        return 0;
    }
    int setParameter(int, const Parcel&) override { return 0; }
    int setListener(bool) override { return 0; }
    int getEstimatedFileSize(long long* size) override {
        *size = mControl.mEstimate;
        return 0;
    }
    int start() override { return 0; }
    int seekTo(int) override {
        // Delivered before seekTo returns, so the host must cope with the completion arriving
        // inside the call.
        mHost.deliverNow(android::MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
        return 0;
    }
    int stop() override { return 0; }
    int reset() override { return 0; }

private:
    BenchEngineControl& mControl;
    EngineHost& mHost;
};

namespace {

BenchEngineControl* gControl = nullptr;

std::unique_ptr<Engine> makeBenchEngine(EngineHost& host, void* cookie) {
    auto* control = static_cast<BenchEngineControl*>(cookie);
    // With nothrow, a failed allocation gives the caller a null engine instead of an exception.
    return std::unique_ptr<Engine>(new (std::nothrow) BenchEngine(*control, host));
}

}  // namespace

BenchEngineControl& BenchEngineControl::install(long long estimate) {
    // Never freed: a Transcoder still alive at exit may report through it.
    if (gControl == nullptr) gControl = new BenchEngineControl;
    gControl->mEstimate = estimate;
    android::transcoder_client::setEngineFactory(&makeBenchEngine, gControl);
    return *gControl;
}

void BenchEngineControl::uninstall() {
    // The control object stays, so a later install reuses it with its count and hand-back as they
    // were.
    android::transcoder_client::setEngineFactory(nullptr, nullptr);
}

void BenchEngineControl::setHandBack(HandBack fn, void* cookie) {
    if (fn == nullptr) mHandBack.store(nullptr, std::memory_order_release);
    mHandBackCookie = cookie;
    // Stored after the cookie with release order: an onBufferAvailable that loads this function
    // also sees its cookie.
    if (fn != nullptr) mHandBack.store(fn, std::memory_order_release);
}

EngineHost* BenchEngineControl::host() const {
    // The lock covers only the read of the pointer, not its later use.
    std::lock_guard<std::mutex> guard(mLock);
    return mHost;
}

Vector<sp<IMemory> > BenchEngineControl::buffers() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mBuffers;
}

}  // namespace oku_bench
