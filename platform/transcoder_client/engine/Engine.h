#ifndef OKU_TRANSCODER_CLIENT_ENGINE_H
#define OKU_TRANSCODER_CLIENT_ENGINE_H

// The client's inner interface: Transcoder forwards each operation to an
// Engine, which does the work and reports back through its EngineHost.
// Not part of the client's public declarations.

#include <stdint.h>
#include <unistd.h>

#include <memory>

#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <utils/RefBase.h>
#include <utils/Vector.h>

namespace android {
namespace transcoder_client {

// What the client offers an engine. Thread-safe.
class EngineHost {
public:
    virtual ~EngineHost() = default;

    // Queues a notification for the client's thread; delivered in order.
    virtual void post(int msg, int ext1, const Parcel* obj) = 0;
    // The same for a notification another process sent at stampNs
    // (CLOCK_MONOTONIC), which the delivery probe is shown.
    virtual void postSent(int msg, int ext1, const Parcel* obj, int64_t stampNs) = 0;
    // Delivers a notification at once, on the calling thread.
    virtual void deliverNow(int msg, int ext1, const Parcel* obj) = 0;
    // Waits until every queued notification and the one in flight have
    // returned. On the client's own thread it returns at once.
    virtual void waitUntilDelivered() = 0;
    // Waits until the notification in flight, if any, has returned. On the
    // client's own thread it returns at once.
    virtual void waitForInFlight() = 0;
    // Drops the queued notifications of one kind (msg, ext1), undelivered.
    virtual void discardQueued(int msg, int ext1) = 0;
    // Lets go of the listener on the client's thread, after what is queued.
    virtual void releaseListener() = 0;
    virtual bool onClientThread() const = 0;
    // How many notifications wait for the client's thread.
    virtual size_t queued() const { return 0; }
    // A reference that keeps this host usable after its client is gone (its
    // calls then do nothing), for whoever drives an engine from outside.
    virtual std::shared_ptr<EngineHost> share() = 0;
};

class Engine {
public:
    virtual ~Engine() = default;

    virtual int setInputMedia(const char* path) = 0;
    // The source by a descriptor the client opened (the engine's from now
    // on; -1 when the client passed none) and its path. An engine that only
    // knows paths takes the path.
    virtual int setInputSource(int fd, const char* path) {
        if (fd >= 0) ::close(fd);
        return setInputMedia(path);
    }
    virtual int setOutputMedia(const Vector<sp<IMemory> >& buffers) = 0;
    virtual int onBufferAvailable(unsigned int index) = 0;
    virtual int setParameter(int key, const Parcel& value) = 0;
    // Called before the client takes a new listener; non-zero refuses it.
    virtual int setListener(bool present) = 0;
    virtual int getEstimatedFileSize(long long* size) = 0;
    virtual int start() = 0;
    virtual int seekTo(int msec) = 0;
    virtual int stop() = 0;
    virtual int reset() = 0;
};

// Makes the engine of a new Transcoder; null when it cannot.
using EngineFactory = std::unique_ptr<Engine> (*)(EngineHost& host, void* cookie);

// Replaces the factory used by Transcoders made from now on. A null factory
// restores the default engine. Returns nothing; not thread-safe against
// Transcoders being constructed at the same moment.
__attribute__((visibility("default"))) void setEngineFactory(EngineFactory factory, void* cookie);

// Called on the client's thread right before each notification that came
// from another process is delivered, with the time it was sent; for
// measuring that path. Null removes it.
using DeliveryProbe = void (*)(int64_t sentNs, int msg, int ext1, void* cookie);
__attribute__((visibility("default"))) void setDeliveryProbe(DeliveryProbe probe, void* cookie);

// The engine built into the client when no factory has been set.
std::unique_ptr<Engine> makeDefaultEngine(EngineHost& host);

}  // namespace transcoder_client
}  // namespace android

#endif
