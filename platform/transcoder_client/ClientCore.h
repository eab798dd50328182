#ifndef OKU_TRANSCODER_CLIENT_CORE_H
#define OKU_TRANSCODER_CLIENT_CORE_H

#include <condition_variable>
#include <vector>
#include <memory>
#include <mutex>
#include <thread>

#include <TranscoderListener.h>

#include "engine/Engine.h"

namespace android {
namespace transcoder_client {

// The notification side of one Transcoder: a queue and the thread that
// delivers it to the listener. Shared between the Transcoder and its thread,
// so that a Transcoder destroyed on that very thread (its listener's last
// reference went there) leaves the thread a valid core to finish with.
class ClientCore : public EngineHost, public std::enable_shared_from_this<ClientCore> {
public:
    ClientCore() = default;
    ~ClientCore() override = default;

    // Starts the delivery thread; false when it cannot be started.
    static bool startThread(const std::shared_ptr<ClientCore>& core);
    // Ends delivery: drops what is queued and the listener, and joins the
    // thread (or lets it finish by itself when called on it).
    void shutdown();

    void setListener(const sp<TranscoderListener>& listener);

    void post(int msg, int ext1, const Parcel* obj) override { postSent(msg, ext1, obj, 0); }
    void postSent(int msg, int ext1, const Parcel* obj, int64_t stampNs) override;
    void deliverNow(int msg, int ext1, const Parcel* obj) override;
    void waitUntilDelivered() override;
    void waitForInFlight() override;
    void discardQueued(int msg, int ext1) override;
    void releaseListener() override;
    bool onClientThread() const override;
    size_t queued() const override;
    std::shared_ptr<EngineHost> share() override { return shared_from_this(); }

private:
    struct Note {
        int msg = 0;
        int ext1 = 0;
        bool hasObj = false;
        bool releaseListener = false;
        int64_t stampNs = 0;  // 0: made in this process
        Parcel obj;
    };

    void loop();
    static void probeDelivery(const Note& note);
    // The queue is a ring of notes that keep their payload's storage from
    // one use to the next, so that queuing a buffer allocates nothing once
    // the ring has grown to the depth the engine uses. mLock held.
    bool push_l();  // a free slot at the back, growing the ring when full
    Note& at_l(size_t i) { return mRing[(mHead + i) % mRing.size()]; }

    mutable std::mutex mLock;
    std::condition_variable mCond;
    std::vector<Note> mRing;
    size_t mHead = 0;
    size_t mCount = 0;
    sp<TranscoderListener> mListener;
    bool mDelivering = false;
    bool mQuit = false;
    std::thread mThread;
    std::thread::id mThreadId;
};

}  // namespace transcoder_client
}  // namespace android

#endif
