#include <Transcoder.h>

#include <errno.h>

#include <atomic>
#include <mutex>
#include <new>

#include "ClientCore.h"

namespace android {

using transcoder_client::ClientCore;
using transcoder_client::Engine;
using transcoder_client::EngineFactory;

namespace transcoder_client {

namespace {
std::mutex gFactoryLock;
EngineFactory gFactory = nullptr;
void* gFactoryCookie = nullptr;
}  // namespace

void setEngineFactory(EngineFactory factory, void* cookie) {
    std::lock_guard<std::mutex> guard(gFactoryLock);
    gFactory = factory;
    gFactoryCookie = cookie;
}

static std::unique_ptr<Engine> makeEngine(EngineHost& host) {
    EngineFactory factory;
    void* cookie;
    {
        std::lock_guard<std::mutex> guard(gFactoryLock);
        factory = gFactory;
        cookie = gFactoryCookie;
    }
    return factory != nullptr ? factory(host, cookie) : makeDefaultEngine(host);
}

}  // namespace transcoder_client

struct Transcoder::Impl {
    std::shared_ptr<ClientCore> core;
    std::unique_ptr<Engine> engine;
    // Every call ends with a release that the destructor acquires. A call
    // comes before the destruction because the caller's strong reference
    // does, but that count lives in libutils, which the sanitizers cannot
    // see into; this makes the same order visible to them.
    std::atomic<unsigned> callsEnded{0};
};

static constexpr int kNoEngine = -ENODEV;

namespace {

template <typename Impl, typename F>
int call(Impl* impl, F&& f) {
    if (impl == nullptr) return kNoEngine;
    const int status = f(*impl);
    impl->callsEnded.fetch_add(1, std::memory_order_release);
    return status;
}

}  // namespace

Transcoder::Transcoder() : mImpl(nullptr) {
    Impl* impl = new (std::nothrow) Impl;
    if (impl == nullptr) return;
    ClientCore* core = new (std::nothrow) ClientCore;
    if (core == nullptr) {
        delete impl;
        return;
    }
    impl->core.reset(core);
    impl->engine = transcoder_client::makeEngine(*core);
    if (impl->engine == nullptr || !ClientCore::startThread(impl->core)) {
        impl->engine.reset();
        delete impl;
        return;
    }
    mImpl = impl;
}

Transcoder::~Transcoder() {
    if (mImpl == nullptr) return;
    mImpl->callsEnded.load(std::memory_order_acquire);
    // The engine goes first so that nothing posts into a core that is
    // shutting down; then the core drops its queue and the listener.
    mImpl->engine.reset();
    mImpl->core->shutdown();
    delete mImpl;
}

int Transcoder::setInputMedia(const char* path) {
    return call(mImpl, [&](Impl& impl) { return impl.engine->setInputMedia(path); });
}

int Transcoder::setOutputMedia(const Vector<sp<IMemory> >& buffers) {
    return call(mImpl, [&](Impl& impl) { return impl.engine->setOutputMedia(buffers); });
}

int Transcoder::onBufferAvailable(unsigned int index) {
    return call(mImpl, [&](Impl& impl) { return impl.engine->onBufferAvailable(index); });
}

int Transcoder::setParameter(int key, const Parcel& value) {
    return call(mImpl, [&](Impl& impl) { return impl.engine->setParameter(key, value); });
}

int Transcoder::setListener(const sp<TranscoderListener>& listener) {
    return call(mImpl, [&](Impl& impl) {
        const int status = impl.engine->setListener(listener != nullptr);
        if (status == 0) impl.core->setListener(listener);
        return status;
    });
}

int Transcoder::getEstimatedFileSize(long long* size) {
    if (size == nullptr) return -EINVAL;
    return call(mImpl, [&](Impl& impl) { return impl.engine->getEstimatedFileSize(size); });
}

int Transcoder::start() {
    return call(mImpl, [&](Impl& impl) { return impl.engine->start(); });
}

int Transcoder::seekTo(int msec) {
    return call(mImpl, [&](Impl& impl) { return impl.engine->seekTo(msec); });
}

int Transcoder::stop() {
    return call(mImpl, [&](Impl& impl) { return impl.engine->stop(); });
}

int Transcoder::reset() {
    return call(mImpl, [&](Impl& impl) { return impl.engine->reset(); });
}

}  // namespace android
