/*
 * Notifications enter through notify(), which records them under mLock, wakes waiting tests,
 * blocks while the gate is closed and finally runs the matching action. One condition variable
 * serves both the waiting tests and the held thread, so each wait checks its own predicate. To
 * hold a notification, call closeGate() before it arrives, waitHeld() to know that it is parked,
 * and openGate() to let it go on.
 */
#ifndef OKU_TEST_RECORDING_LISTENER_H
#define OKU_TEST_RECORDING_LISTENER_H

// A TranscoderListener for the client's own tests: records what it is told
// and on which thread, can hold the client's thread in a notification until
// opened, and can run an action from inside one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <TranscoderDefs.h>
#include <TranscoderListener.h>

namespace oku_test {

struct Seen {
    int msg;
    int ext1;
    std::vector<int32_t> payload;
    std::thread::id thread;
};

class Recorder : public android::TranscoderListener {
public:
    void notify(int msg, int ext1, const android::Parcel* obj) override {
        Seen seen{msg, ext1, {}, std::this_thread::get_id()};
        // The parcel is read as 32-bit integers until fewer than four bytes remain, so 8 bytes
        // give two values. A null parcel leaves the payload empty.
        if (obj != nullptr) {
            while (obj->dataAvail() >= sizeof(int32_t)) seen.payload.push_back(obj->readInt32());
        }
        std::function<void()> action;
        {
            std::unique_lock<std::mutex> lock(mLock);
            // Recorded before the gate is looked at, so waitCount() and waitFor() already see a
            // notification that is being held.
            mSeen.push_back(seen);
            mCond.notify_all();
            if (mGateClosed) {
                mHeld = true;
                mCond.notify_all();
                mCond.wait(lock, [this] { return !mGateClosed; });
                mHeld = false;
            }
            // Chosen after the gate opens, so an action set while the notification was held still
            // applies.
            if (msg == mActionMsg) action = mAction;
        }
        // Runs on a copy with mLock released, so the action can call this recorder's methods
        // without deadlocking, and may even replace itself through onMsg().
        if (action) action();
    }

    void closeGate() {
        std::lock_guard<std::mutex> guard(mLock);
        mGateClosed = true;
    }
    void openGate() {
        std::lock_guard<std::mutex> guard(mLock);
        mGateClosed = false;
        mCond.notify_all();
    }
    // False if no notification is parked within five seconds.
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mLock);
        return mCond.wait_for(lock, std::chrono::seconds(5), [this] { return mHeld; });
    }
    // Replaces any earlier action. It stays set and runs on every later notification with this
    // msg, whatever its ext1.
    void onMsg(int msg, std::function<void()> action) {
        std::lock_guard<std::mutex> guard(mLock);
        mActionMsg = msg;
        mAction = std::move(action);
    }
    // n is the total since construction, of all kinds, not the number still to come. False on
    // timeout.
    bool waitCount(size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(mLock);
        return mCond.wait_for(lock, wait, [&] { return mSeen.size() >= n; });
    }
    size_t count(int msg, int ext1) {
        std::lock_guard<std::mutex> guard(mLock);
        size_t n = 0;
        for (const Seen& s : mSeen) n += s.msg == msg && s.ext1 == ext1;
        return n;
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> guard(mLock);
        return mSeen;
    }
    // Until one notification of that kind has come.
    bool waitFor(int msg, int ext1, std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mLock);
        return mCond.wait_for(lock, wait, [&] {
            for (const Seen& s : mSeen) {
                if (s.msg == msg && s.ext1 == ext1) return true;
            }
            return false;
        });
    }
    // The buffer notices' payloads (index, length), in order.
    std::vector<std::vector<int32_t>> bufferNotices() {
        std::lock_guard<std::mutex> guard(mLock);
        std::vector<std::vector<int32_t>> out;
        for (const Seen& s : mSeen) {
            if (s.msg == android::MEDIA_TRANSCODER_INFO && s.ext1 == android::MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER)
                out.push_back(s.payload);
        }
        return out;
    }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<Seen> mSeen;
    bool mGateClosed = false;
    bool mHeld = false;
    // Zero needs no special case: before onMsg() is called mAction is empty, and notify() skips an
    // empty action.
    int mActionMsg = 0;
    std::function<void()> mAction;
};

}  // namespace oku_test

#endif
