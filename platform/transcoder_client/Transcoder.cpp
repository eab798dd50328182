#include <Transcoder.h>

#include <errno.h>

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
};

static constexpr int kNoEngine = -ENODEV;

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
    // The engine goes first so that nothing posts into a core that is
    // shutting down; then the core drops its queue and the listener.
    mImpl->engine.reset();
    mImpl->core->shutdown();
    delete mImpl;
}

int Transcoder::setInputMedia(const char* path) {
    return mImpl ? mImpl->engine->setInputMedia(path) : kNoEngine;
}

int Transcoder::setOutputMedia(const Vector<sp<IMemory> >& buffers) {
    return mImpl ? mImpl->engine->setOutputMedia(buffers) : kNoEngine;
}

int Transcoder::onBufferAvailable(unsigned int index) {
    return mImpl ? mImpl->engine->onBufferAvailable(index) : kNoEngine;
}

int Transcoder::setParameter(int key, const Parcel& value) {
    return mImpl ? mImpl->engine->setParameter(key, value) : kNoEngine;
}

int Transcoder::setListener(const sp<TranscoderListener>& listener) {
    if (mImpl == nullptr) return kNoEngine;
    const int status = mImpl->engine->setListener(listener != nullptr);
    if (status == 0) mImpl->core->setListener(listener);
    return status;
}

int Transcoder::getEstimatedFileSize(long long* size) {
    if (size == nullptr) return -EINVAL;
    return mImpl ? mImpl->engine->getEstimatedFileSize(size) : kNoEngine;
}

int Transcoder::start() {
    return mImpl ? mImpl->engine->start() : kNoEngine;
}

int Transcoder::seekTo(int msec) {
    return mImpl ? mImpl->engine->seekTo(msec) : kNoEngine;
}

int Transcoder::stop() {
    return mImpl ? mImpl->engine->stop() : kNoEngine;
}

int Transcoder::reset() {
    return mImpl ? mImpl->engine->reset() : kNoEngine;
}

}  // namespace android
