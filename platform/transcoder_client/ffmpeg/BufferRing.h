#ifndef OKU_FFMPEG_BUFFER_RING_H
#define OKU_FFMPEG_BUFFER_RING_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <utils/Vector.h>

#include "engine/Engine.h"

namespace android {
namespace transcoder_client {

constexpr int kTsPacketBytes = 188;
constexpr int kOutputBufferBytes = 140 * kTsPacketBytes;  // 26320, one transcoding block

// The output buffers lent by the client's user. Each buffer is either held
// by the user or handed to us (onBufferAvailable); only handed buffers are
// ever written. The worker fills them one at a time in the order they were
// handed back and posts each full one as an output buffer notification.
//
// Locking: mLock guards every field. post() is called with it held, which is
// safe: posting only queues.
class BufferRing {
public:
    explicit BufferRing(EngineHost& host) : mHost(host) {}

    // All buffers start out held by the user.
    int assign(const Vector<sp<IMemory> >& buffers);
    void clear();
    bool empty() const;
    // The user hands buffer `index` back; non-zero for an unknown index or
    // one that is already ours.
    int giveBack(unsigned int index);

    // Worker side. Copies bytes into the current buffer, posting each one that
    // fills and waiting (no spinning) for a handed-back buffer when none is
    // ours. Answers false when interrupted.
    bool write(const uint8_t* data, size_t size);
    // Posts the partly filled current buffer, if it holds anything.
    void flushPartial();
    // Forgets what the current buffer holds; it stays ours. A new stream
    // begins: its bytes are counted from 0 against the limit.
    void dropPartial();
    long long postedCount() const;

    // The most bytes one stream may write (0: no limit); write() answers
    // false once it would pass it, and overLimit() then answers true.
    void setLimit(long long bytes);
    bool overLimit() const;

    // Makes write() give up, now and until resume(): a stop or a seek.
    void interrupt();
    void resume();

private:
    enum class Owner { User, Ring };
    // The next buffer to fill, or -1 when interrupted; mLock held.
    int acquire_l(std::unique_lock<std::mutex>& lock);
    void post_l(int index, int length);

    EngineHost& mHost;
    mutable std::mutex mLock;
    std::condition_variable mCond;
    Vector<sp<IMemory> > mBuffers;
    std::vector<Owner> mOwner;
    // Handed back, in that order: a ring as long as the pool, since a
    // buffer is in it at most once.
    std::vector<int> mFree;
    size_t mFreeHead = 0;
    size_t mFreeCount = 0;
    Parcel mNote;              // each post's index and length, written in place
    int mCurrent = -1;         // being filled; ours
    int mFill = 0;             // bytes in mCurrent
    long long mPosted = 0;
    long long mLimit = 0;
    long long mStreamBytes = 0;  // written since the stream began
    bool mOverLimit = false;
    bool mInterrupted = false;
};

}  // namespace transcoder_client
}  // namespace android

#endif
