#include "ClientCore.h"

#include <new>
#include <system_error>

namespace android {
namespace transcoder_client {

bool ClientCore::startThread(const std::shared_ptr<ClientCore>& core) {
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
        mQueue.clear();
        listener = std::move(mListener);
        thread = std::move(mThread);
    }
    mCond.notify_all();
    if (thread.joinable()) {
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
    sp<TranscoderListener> old;
    {
        std::lock_guard<std::mutex> guard(mLock);
        old = std::move(mListener);
        mListener = listener;
    }
}

void ClientCore::post(int msg, int ext1, const Parcel* obj) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mQuit) return;
        try {
            mQueue.emplace_back();
        } catch (const std::bad_alloc&) {
            return;
        }
        Note& note = mQueue.back();
        note.msg = msg;
        note.ext1 = ext1;
        if (obj != nullptr) {
            note.hasObj = true;
            note.obj = *obj;
        }
    }
    mCond.notify_all();
}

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
    if (std::this_thread::get_id() == mThreadId) return;
    mCond.wait(lock, [this] { return mQuit || (mQueue.empty() && !mDelivering); });
}

void ClientCore::waitForInFlight() {
    std::unique_lock<std::mutex> lock(mLock);
    if (std::this_thread::get_id() == mThreadId) return;
    mCond.wait(lock, [this] { return mQuit || !mDelivering; });
}

void ClientCore::discardQueued(int msg, int ext1) {
    std::lock_guard<std::mutex> guard(mLock);
    for (auto it = mQueue.begin(); it != mQueue.end();) {
        if (!it->releaseListener && it->msg == msg && it->ext1 == ext1) {
            it = mQueue.erase(it);
        } else {
            ++it;
        }
    }
}

void ClientCore::releaseListener() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mQuit) return;
        try {
            mQueue.emplace_back();
        } catch (const std::bad_alloc&) {
            return;
        }
        mQueue.back().releaseListener = true;
    }
    mCond.notify_all();
}

bool ClientCore::onClientThread() const {
    std::lock_guard<std::mutex> guard(mLock);
    return std::this_thread::get_id() == mThreadId;
}

void ClientCore::loop() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        mCond.wait(lock, [this] { return mQuit || !mQueue.empty(); });
        if (mQuit) break;
        Note note = std::move(mQueue.front());
        mQueue.pop_front();
        sp<TranscoderListener> listener = mListener;
        if (note.releaseListener) mListener.clear();
        mDelivering = true;
        lock.unlock();
        if (!note.releaseListener && listener != nullptr) {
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
