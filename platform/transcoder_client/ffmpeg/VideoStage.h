#ifndef OKU_FFMPEG_VIDEO_STAGE_H
#define OKU_FFMPEG_VIDEO_STAGE_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "PacketWriter.h"
#include "VideoEncoder.h"

namespace android {
namespace transcoder_client {

// Where the video stage reports, on its own thread, with the number of the
// stream concerned: a stream that was abandoned while its picture was in
// the encoder still writes, and what it writes must be refused.
class VideoSink {
public:
    virtual ~VideoSink() = default;
    virtual int writeVideo(AVPacket* packet, AVRational tb, uint64_t stream) = 0;
    // The encoder has opened (status 0, its context) or failed to (its
    // AVERROR, null); an AVERROR answered fails the stream as an open
    // failure.
    virtual int encoderOpened(const AVCodecContext* encoder, int status, uint64_t stream) = 0;
};

// Scaling and H.264 encoding on a thread of their own, fed with decoded
// pictures through a short queue: the encoder's caller is the slowest step
// of the pipeline, and it no longer waits for demuxing, decoding or sound.
// It also closes the encoder of a stream and opens the next while the worker
// seeks and decodes up to the new position.
//
// The worker calls every method; the stage's thread runs the encoder. One
// stream at a time: begin(), then push() and finish(), or abandon().
class VideoStage {
public:
    VideoStage() = default;
    ~VideoStage() { stop(); }

    // AVERROR(EAGAIN) when the thread cannot be made, AVERROR(ENOMEM).
    int start();
    // Ends the stream, closes the encoder and ends the thread.
    void stop();

    // A new stream, numbered `stream`: the stage closes the last encoder and
    // opens one with these settings, then tells the sink either way; returns
    // at once.
    void begin(const VideoSettings& settings, VideoSink& sink, uint64_t stream);
    // Queues a picture shown at positionUs, taking the frame's references;
    // waits while the queue is full. The stream's first failure, if any.
    int push(AVFrame* frame, int64_t positionUs);
    // Waits until every queued picture is encoded and the encoder drained.
    int finish();
    // Drops what is queued and returns at once. A picture in the encoder
    // finishes there; its packets go to the sink with the old number.
    void abandon();
    // The stream's first failure came from opening the encoder, or from the
    // sink's answer to it.
    bool openFailed() const;

private:
    // Pictures waiting for the encoder: enough to smooth the worker's bursts
    // (a run of sound, a slow picture), few enough to hold little memory.
    static constexpr int kQueued = 4;
    enum class Stream { None, Opening, Running, Done };

    VideoStage(const VideoStage&) = delete;
    VideoStage& operator=(const VideoStage&) = delete;

    void run();
    void drop_l();

    VideoEncoder mEncoder;  // the stage thread's, but while it is stopped

    mutable std::mutex mLock;
    std::condition_variable mCond;
    std::thread mThread;
    bool mExit = false;
    Stream mStream = Stream::None;
    bool mDraining = false;       // finish() waits for the encoder's drain
    VideoSettings mSettings;
    VideoSink* mSink = nullptr;
    uint64_t mStreamId = 0;
    // A ring of frames allocated once; the thread moves the oldest into
    // mCurrent, so that its slot is free while the picture is encoded.
    AVFrame* mQueue[kQueued] = {};
    int64_t mPositions[kQueued] = {};
    int mHead = 0;
    int mCount = 0;
    AVFrame* mCurrent = nullptr;
    int mStatus = 0;
    bool mOpenFailed = false;
};

}  // namespace transcoder_client
}  // namespace android

#endif
