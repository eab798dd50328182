/*
 * Runs a VideoEncoder on a thread of its own, so that the caller can hand over pictures without
 * waiting for each to be encoded. start() makes the thread, begin() sets up a stream, push() fills
 * a ring of kQueued pictures that run() empties in order, and finish() waits for the drain. One
 * mutex guards the queue, the stream's state and its status; the worker uses the encoder and
 * mCurrent outside it. The first error stays in mStatus, and push() and finish() return it until
 * the next begin().
 */
#include "VideoStage.h"

#include <exception>

namespace android {
namespace transcoder_client {

namespace {

// The encoder's output, marked with the stream it was made for.
class StreamWriter : public PacketWriter {
public:
    StreamWriter(VideoSink* sink, uint64_t stream) : mSink(sink), mStream(stream) {}
    int writePacket(AVPacket* packet, AVRational tb, Track) override {
        return mSink != nullptr ? mSink->writeVideo(packet, tb, mStream) : AVERROR(EINVAL);
    }

private:
    VideoSink* mSink;
    uint64_t mStream;
};

}  // namespace

int VideoStage::start() {
    std::lock_guard<std::mutex> guard(mLock);
    if (mThread.joinable()) return 0;
    for (AVFrame*& frame : mQueue) {
        // After a start that failed half way, the frames already allocated are kept.
        if (frame == nullptr) frame = av_frame_alloc();
        if (frame == nullptr) return AVERROR(ENOMEM);
    }
    if (mCurrent == nullptr) mCurrent = av_frame_alloc();
    if (mCurrent == nullptr) return AVERROR(ENOMEM);
    mExit = false;
    try {
        mThread = std::thread([this] { run(); });
    } catch (const std::exception&) {
        return AVERROR(EAGAIN);
    }
    return 0;
}

void VideoStage::stop() {
    abandon();
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Set under the lock: a worker that has tested its condition but does not sleep yet would
        // otherwise miss the wake-up.
        mExit = true;
    }
    mCond.notify_all();
    if (mThread.joinable()) mThread.join();
    // The thread is gone: what it held is ours.
    mEncoder.close();
    std::lock_guard<std::mutex> guard(mLock);
    for (AVFrame*& frame : mQueue) av_frame_free(&frame);
    av_frame_free(&mCurrent);
}

void VideoStage::drop_l() {
    for (; mCount > 0; --mCount, mHead = (mHead + 1) % kQueued) av_frame_unref(mQueue[mHead]);
}

// Leaves the queue alone: pictures still in it would go to the new stream, so an unfinished one is
// abandoned first.
void VideoStage::begin(const VideoSettings& settings, VideoSink& sink, uint64_t stream) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mSettings = settings;
        mSink = &sink;
        mStreamId = stream;
        mStatus = 0;
        mOpenFailed = false;
        mDraining = false;
        mStream = Stream::Opening;
    }
    mCond.notify_all();
}

int VideoStage::push(AVFrame* frame, int64_t positionUs) {
    std::unique_lock<std::mutex> lock(mLock);
    // An error ends the wait too, as the worker then takes nothing more out; the frame stays the
    // caller's.
    mCond.wait(lock, [this] { return mStatus < 0 || mCount < kQueued; });
    if (mStatus < 0) return mStatus;
    // The first free slot, wrapped round: with mHead on the last slot and one picture waiting, the
    // next goes into slot 0.
    const int slot = (mHead + mCount) % kQueued;
    av_frame_move_ref(mQueue[slot], frame);
    mPositions[slot] = positionUs;
    ++mCount;
    lock.unlock();
    mCond.notify_all();
    return 0;
}

int VideoStage::finish() {
    std::unique_lock<std::mutex> lock(mLock);
    mDraining = true;
    mCond.notify_all();
    // None means that another thread abandoned the stream meanwhile.
    mCond.wait(lock, [this] { return mStatus < 0 || mStream == Stream::Done || mStream == Stream::None; });
    return mStatus;
}

void VideoStage::abandon() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        drop_l();
        mStream = Stream::None;
        mDraining = false;
    }
    mCond.notify_all();
}

bool VideoStage::openFailed() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mOpenFailed;
}

void VideoStage::run() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        mCond.wait(lock, [this] {
            // Opening is taken up whatever mStatus says; after an error the worker sleeps until
            // the next stream or the exit.
            return mExit || mStream == Stream::Opening ||
                   (mStatus >= 0 && mStream == Stream::Running && (mCount > 0 || mDraining));
        });
        if (mExit) return;
        // What this turn does belongs to the stream current now; a result
        // that comes after the stream was abandoned is dropped.
        const uint64_t stream = mStreamId;
        VideoSink* sink = mSink;
        StreamWriter out(sink, stream);
        int status;
        if (mStream == Stream::Opening) {
            const VideoSettings settings = mSettings;
            lock.unlock();
            // The last stream's encoder goes first: two at once would hold
            // twice the memory.
            mEncoder.close();
            status = mEncoder.open(settings);
            // Called without the lock, on this thread; a negative answer counts as a failed
            // opening.
            const int answer = sink->encoderOpened(status >= 0 ? mEncoder.context() : nullptr, status, stream);
            if (status >= 0) status = answer;
            lock.lock();
            // begin() or abandon() may have run while the lock was free.
            if (mStream == Stream::Opening && mStreamId == stream) {
                mStream = Stream::Running;
                if (status < 0) {
                    mStatus = status;
                    mOpenFailed = true;
                }
            }
        } else if (mCount > 0) {
            // Moved out of the ring, so that push() can reuse the slot during the encoding.
            av_frame_move_ref(mCurrent, mQueue[mHead]);
            const int64_t positionUs = mPositions[mHead];
            mHead = (mHead + 1) % kQueued;
            --mCount;
            mCond.notify_all();  // room in the queue
            lock.unlock();
            status = mEncoder.encode(mCurrent, positionUs, out);
            av_frame_unref(mCurrent);
            lock.lock();
            if (status < 0 && mStatus >= 0 && mStream == Stream::Running && mStreamId == stream) {
                mStatus = status;
            }
        } else {
            // Reached only with an empty queue, so the drain follows the last picture.
            lock.unlock();
            status = mEncoder.encode(nullptr, -1, out);
            lock.lock();
            if (mStream == Stream::Running && mStreamId == stream) {
                mStream = Stream::Done;
                if (status < 0 && mStatus >= 0) mStatus = status;
            }
        }
        mCond.notify_all();
    }
}

}  // namespace transcoder_client
}  // namespace android
