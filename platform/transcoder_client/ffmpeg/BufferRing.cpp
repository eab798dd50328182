/*
 * Carries a byte stream to the user in a fixed set of shared buffers. write() fills one buffer at
 * a time, post_l() announces it through the host and makes it the user's, and giveBack() queues it
 * for filling again. After assign() the user owns every buffer, so write() blocks until one is
 * given back or interrupt() is called. mLock guards the shared state, and the methods ending in _l
 * expect it to be held.
 */
#include "BufferRing.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include <TranscoderDefs.h>

namespace android {
namespace transcoder_client {

// The whole list is checked before anything changes, so a refused one leaves the present buffers
// in use. The limit and a pending interruption survive a new assignment; clear() resets both.
int BufferRing::assign(const Vector<sp<IMemory> >& buffers) {
    for (size_t i = 0; i < buffers.size(); ++i) {
        const sp<IMemory>& buffer = buffers[i];
        if (buffer == nullptr || buffer->pointer() == nullptr ||
            buffer->size() < static_cast<size_t>(kOutputBufferBytes)) {
            return -EINVAL;
        }
    }
    // Holds the former buffers past the locked block, so that their last references are dropped
    // without the lock.
    Vector<sp<IMemory> > old;
    {
        std::lock_guard<std::mutex> guard(mLock);
        old = mBuffers;
        mBuffers = buffers;
        mOwner.assign(buffers.size(), Owner::User);
        mFree.assign(buffers.size(), -1);
        mFreeHead = 0;
        mFreeCount = 0;
        mCurrent = -1;
        mFill = 0;
        mPosted = 0;
        mStreamBytes = 0;
        mOverLimit = false;
    }
    return 0;
}

void BufferRing::clear() {
    Vector<sp<IMemory> > old;
    {
        std::lock_guard<std::mutex> guard(mLock);
        old = mBuffers;
        mBuffers.clear();
        mOwner.clear();
        mFree.clear();
        mFreeHead = 0;
        mFreeCount = 0;
        mCurrent = -1;
        mFill = 0;
        mPosted = 0;
        mLimit = 0;
        mStreamBytes = 0;
        mOverLimit = false;
        mInterrupted = false;
    }
    // The last references to the user's buffers may go here, unlocked.
}

bool BufferRing::empty() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mBuffers.isEmpty();
}

int BufferRing::giveBack(unsigned int index) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        // The owner check refuses a buffer returned twice, which also keeps the queue from
        // exceeding its size. With no buffers each index is refused here, before the modulo by
        // zero below.
        if (index >= mOwner.size() || mOwner[index] != Owner::User) return -EINVAL;
        mOwner[index] = Owner::Ring;
        // With four buffers, head 3 and two queued, the index goes to slot (3 + 2) % 4 = 1.
        mFree[(mFreeHead + mFreeCount++) % mFree.size()] = static_cast<int>(index);
    }
    mCond.notify_all();
    return 0;
}

// Takes the buffer that was given back first. The wait releases the lock, which lets giveBack()
// and interrupt() in. An interruption wins even when buffers are free.
int BufferRing::acquire_l(std::unique_lock<std::mutex>& lock) {
    mCond.wait(lock, [this] { return mInterrupted || mFreeCount > 0; });
    if (mInterrupted) return -1;
    const int index = mFree[mFreeHead];
    mFreeHead = (mFreeHead + 1) % mFree.size();
    --mFreeCount;
    return index;
}

void BufferRing::post_l(int index, int length) {
    mOwner[index] = Owner::User;
    ++mPosted;
    // Rewritten in place: after the first post it keeps its eight bytes.
    mNote.setDataPosition(0);
    mNote.writeInt32(index);
    mNote.writeInt32(length);
    mNote.setDataPosition(0);  // the copy that is queued is read from here
    mHost.post(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, &mNote);
}

bool BufferRing::write(const uint8_t* data, size_t size) {
    std::unique_lock<std::mutex> lock(mLock);
    // Data that would pass the limit is refused whole, before a byte is copied: with a limit of
    // 1000 and 900 written, 200 more fail and the count stays 900. A limit of 0 means none.
    // overLimit() tells this failure from an interruption, which may come after part of the data
    // was copied.
    if (mLimit > 0 && mStreamBytes + static_cast<long long>(size) > mLimit) {
        mOverLimit = true;
        return false;
    }
    mStreamBytes += static_cast<long long>(size);
    while (size > 0) {
        if (mInterrupted) return false;
        if (mCurrent < 0) {
            mCurrent = acquire_l(lock);
            mFill = 0;
            if (mCurrent < 0) return false;
        }
        const size_t room = static_cast<size_t>(kOutputBufferBytes - mFill);
        const size_t chunk = std::min(room, size);
        // Copied under the lock: it is short, and clear() cannot pull the
        // buffer away meanwhile.
        memcpy(static_cast<uint8_t*>(mBuffers[mCurrent]->pointer()) + mFill, data, chunk);
        mFill += static_cast<int>(chunk);
        data += chunk;
        size -= chunk;
        // Posting as soon as a buffer is full means a current buffer has room on each pass, so the
        // loop advances.
        if (mFill == kOutputBufferBytes) {
            post_l(mCurrent, mFill);
            mCurrent = -1;
            mFill = 0;
        }
    }
    return true;
}

// Sends the stream's short last buffer with its real length; does nothing when no bytes are
// waiting.
void BufferRing::flushPartial() {
    std::lock_guard<std::mutex> guard(mLock);
    if (mCurrent < 0 || mFill == 0) return;
    post_l(mCurrent, mFill);
    mCurrent = -1;
    mFill = 0;
}

// The current buffer stays acquired and is filled again from its start, so it need not come back
// from the user. The limit stays too, but its count restarts.
void BufferRing::dropPartial() {
    std::lock_guard<std::mutex> guard(mLock);
    mFill = 0;
    mStreamBytes = 0;
    mOverLimit = false;
}

void BufferRing::setLimit(long long bytes) {
    std::lock_guard<std::mutex> guard(mLock);
    mLimit = bytes;
    mStreamBytes = 0;
    mOverLimit = false;
}

bool BufferRing::overLimit() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mOverLimit;
}

long long BufferRing::postedCount() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mPosted;
}

// Stays in force for later writes as well, until resume() or clear().
void BufferRing::interrupt() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mInterrupted = true;
    }
    mCond.notify_all();
}

void BufferRing::resume() {
    std::lock_guard<std::mutex> guard(mLock);
    mInterrupted = false;
}

}  // namespace transcoder_client
}  // namespace android
