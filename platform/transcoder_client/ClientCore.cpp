/*
 * Queues notifications in a ring and delivers them in order to the current listener on a thread of
 * its own. postSent() and releaseListener() append a note and wake loop(), which takes the front
 * one and calls the listener with mLock released. mLock guards the ring, the listener and the
 * flags; mCond signals both new work and finished deliveries, so the wait functions sleep on it
 * too. startThread() must come before any delivery by loop(), and shutdown() drops what is still
 * queued.
 */
#include "ClientCore.h"

#include "ShortSlice.h"

#include <atomic>
#include <new>
#include <system_error>

namespace android {
namespace transcoder_client {

bool ClientCore::startThread(const std::shared_ptr<ClientCore>& core) {
    // Held across the thread's creation so that loop(), which needs mLock before it delivers,
    // cannot call a listener until mThreadId is set. The lambda's copy of `core` keeps the object
    // alive until the thread ends.
    std::lock_guard<std::mutex> guard(core->mLock);
    try {
        core->mThread = std::thread([core] { core->loop(); });
    } catch (const std::system_error&) {
        return false;
    }
    core->mThreadId = core->mThread.get_id();
    return true;
}

void ClientCore::shutdown() {
    sp<TranscoderListener> listener;
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mQuit = true;
        mCount = 0;
        listener = std::move(mListener);
        thread = std::move(mThread);
    }
    mCond.notify_all();
    if (thread.joinable()) {
        // A thread cannot join itself: when a listener callback leads here, the thread is detached
        // and leaves loop() once it sees mQuit.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    // The listener may be the last reference to its object; it goes here,
    // with no lock held.
    listener.clear();
}

void ClientCore::setListener(const sp<TranscoderListener>& listener) {
    // Declared outside the guard's scope so that the previous listener, if this was its last
    // reference, is destroyed without mLock held.
    sp<TranscoderListener> old;
    {
        std::lock_guard<std::mutex> guard(mLock);
        old = std::move(mListener);
        mListener = listener;
    }
}

namespace {
constexpr size_t kInitialRing = 16;
}

bool ClientCore::push_l() {
    if (mCount == mRing.size()) {
        std::vector<Note> grown;
        try {
            grown.resize(mRing.empty() ? kInitialRing : 2 * mRing.size());
        } catch (const std::bad_alloc&) {
            return false;
        }
        // Unrolls the ring so that the front lands in slot 0: with 16 notes and mHead 5, old slots
        // 5..15 go to 0..10 and 0..4 to 11..15. Swapping keeps each payload's storage.
        for (size_t i = 0; i < mCount; i++) std::swap(grown[i], at_l(i));
        mRing.swap(grown);
        mHead = 0;
    }
    mCount++;
    return true;
}

namespace {
std::mutex gProbeLock;
DeliveryProbe gProbe = nullptr;
void* gProbeCookie = nullptr;
// Read on every delivery from the service: without a probe, no lock is taken.
std::atomic<bool> gProbeSet{false};
}  // namespace

void setDeliveryProbe(DeliveryProbe probe, void* cookie) {
    std::lock_guard<std::mutex> guard(gProbeLock);
    gProbe = probe;
    gProbeCookie = cookie;
    gProbeSet.store(probe != nullptr);
}

void ClientCore::postSent(int msg, int ext1, const Parcel* obj, int64_t stampNs) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mQuit || !push_l()) return;
        Note& note = at_l(mCount - 1);
        note.msg = msg;
        note.ext1 = ext1;
        note.stampNs = stampNs;
        note.releaseListener = false;
        note.hasObj = obj != nullptr;
        if (obj != nullptr) {
            try {
                note.obj = *obj;
            } catch (const std::bad_alloc&) {
                // The failed note is the last one and mLock is still held, so lowering the count
                // removes it before loop() can see it.
                mCount--;
                return;
            }
        }
    }
    mCond.notify_all();
}

// Calls the listener on the caller's own thread, ahead of whatever is queued and possibly
// alongside a delivery by loop().
void ClientCore::deliverNow(int msg, int ext1, const Parcel* obj) {
    sp<TranscoderListener> listener;
    {
        std::lock_guard<std::mutex> guard(mLock);
        listener = mListener;
    }
    if (listener != nullptr) {
        if (obj != nullptr) obj->setDataPosition(0);
        listener->notify(msg, ext1, obj);
    }
}

void ClientCore::waitUntilDelivered() {
    std::unique_lock<std::mutex> lock(mLock);
    // During a callback on the delivery thread mDelivering stays set until that callback returns,
    // so waiting here would never end.
    if (std::this_thread::get_id() == mThreadId) return;
    mCond.wait(lock, [this] { return mQuit || (mCount == 0 && !mDelivering); });
}

size_t ClientCore::queued() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mCount;
}

void ClientCore::waitForInFlight() {
    std::unique_lock<std::mutex> lock(mLock);
    if (std::this_thread::get_id() == mThreadId) return;
    mCond.wait(lock, [this] { return mQuit || !mDelivering; });
}

void ClientCore::discardQueued(int msg, int ext1) {
    std::lock_guard<std::mutex> guard(mLock);
    // Kept notes close up in order; dropped ones end behind them, storage
    // and all, for reuse.
    size_t kept = 0;
    for (size_t i = 0; i < mCount; i++) {
        Note& note = at_l(i);
        // A release note leaves msg and ext1 as the slot's earlier use set them, so the flag is
        // tested to keep it from matching by chance.
        if (!note.releaseListener && note.msg == msg && note.ext1 == ext1) continue;
        if (kept != i) std::swap(at_l(kept), note);
        kept++;
    }
    mCount = kept;
}

void ClientCore::releaseListener() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mQuit || !push_l()) return;
        Note& note = at_l(mCount - 1);
        note.releaseListener = true;
        note.hasObj = false;
    }
    mCond.notify_all();
}

bool ClientCore::onClientThread() const {
    std::lock_guard<std::mutex> guard(mLock);
    return std::this_thread::get_id() == mThreadId;
}

void ClientCore::probeDelivery(const Note& note) {
    if (!gProbeSet.load(std::memory_order_relaxed)) return;
    DeliveryProbe probe;
    void* cookie;
    {
        std::lock_guard<std::mutex> guard(gProbeLock);
        probe = gProbe;
        cookie = gProbeCookie;
    }
    if (probe != nullptr) probe(note.stampNs, note.msg, note.ext1, cookie);
}

void ClientCore::loop() {
    requestShortSlice();
    std::unique_lock<std::mutex> lock(mLock);
    Note note;  // swapped with the front slot, which gets this one's storage
    for (;;) {
        mCond.wait(lock, [this] { return mQuit || mCount != 0; });
        if (mQuit) break;
        std::swap(note, at_l(0));
        mHead = (mHead + 1) % mRing.size();
        mCount--;
        // Copied before the clear below, so a release note moves the reference into this local,
        // which is dropped later without mLock.
        sp<TranscoderListener> listener = mListener;
        if (note.releaseListener) mListener.clear();
        // Set before unlocking: the count is already lowered, and waitUntilDelivered() would
        // otherwise return while the callback still runs.
        mDelivering = true;
        lock.unlock();
        if (!note.releaseListener && listener != nullptr) {
            if (note.stampNs != 0) probeDelivery(note);
            if (note.hasObj) note.obj.setDataPosition(0);
            listener->notify(note.msg, note.ext1, note.hasObj ? &note.obj : nullptr);
        }
        // Possibly the listener's last reference, and through it this
        // client's: the Transcoder may be destroyed right here, on its own
        // thread, which is why the thread holds the core and not the client.
        listener.clear();
        lock.lock();
        mDelivering = false;
        mCond.notify_all();
    }
}

}  // namespace transcoder_client
}  // namespace android
