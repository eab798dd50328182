#ifndef OKU_FFMPEG_ENGINE_H
#define OKU_FFMPEG_ENGINE_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "BufferRing.h"
#include "Demuxer.h"
#include "FaultPlan.h"
#include "SubtitleBurner.h"
#include "VideoEncoder.h"
#include "engine/Engine.h"

namespace android {
namespace transcoder_client {

// The client's default engine: transcodes a local media file into an MPEG
// transport stream (H.264 and AAC) delivered in the lent buffers.
//
// States: Idle (nothing set up) -> Configured (a source is open) -> Running
// (the worker lives: it transcodes, then after completion waits for a seek
// or a stop) -> Stopped. reset() leads back to Idle from anywhere.
//
// Threads. The application calls the operations on threads of its own; the
// user of the client also calls stop, reset and onBufferAvailable from inside
// notifications, on the client's thread. The worker decodes, encodes and
// muxes, and posts every notification; it never waits for the client's
// thread except through the buffers, and stop and seekTo interrupt that
// wait, so joining it from any thread but its own cannot deadlock.
//
// Locking. mLock guards the fields below it. The source (mDemuxer) and the
// video settings belong to the application's calls until start and to the
// worker from then until it has exited; they are touched only in a state
// that excludes the other side, but for the source's interrupt, which is
// atomic and ends a read that waits for a FIFO's writer. post() may be
// called with mLock held: it only queues. The buffer ring's interrupt and
// resume are too (lock order: mLock, then the ring's; the ring never calls
// into the engine). waitUntilDelivered() is never called with it held,
// since a notification in flight may call back into the engine.
class FfmpegEngine : public Engine {
public:
    explicit FfmpegEngine(EngineHost& host);
    ~FfmpegEngine() override;

    int setInputMedia(const char* path) override;
    // The source by a descriptor someone else opened (see openSource); it
    // is the engine's from now on, also when refused.
    int setInputSource(int fd, const char* name) override;
    int setOutputMedia(const Vector<sp<IMemory> >& buffers) override;
    int onBufferAvailable(unsigned int index) override;
    int setParameter(int key, const Parcel& value) override;
    int setListener(bool present) override;
    int getEstimatedFileSize(long long* size) override;
    int start() override;
    int seekTo(int msec) override;
    int stop() override;
    int reset() override;

private:
    enum class State { Idle, Configured, Running, Stopped };
    enum class Step { EndOfStream, Stop, Seek, Fault, Failed };
    struct Failure {
        int subcode = 0;  // 0: none, the worker was stopped
        int reason = 0;
    };

    FfmpegEngine(const FfmpegEngine&) = delete;
    FfmpegEngine& operator=(const FfmpegEngine&) = delete;

    // The sound and subtitle tracks the environment asks for; false
    // (logged) when the source has no such track. mLock held.
    bool chooseTracks_l(int audioTrack, int burnTrack);
    // The worker's: reads the subtitle track to burn in, if any, into
    // mBurner, and hands it to the video settings.
    void loadBurner();

    // Ends the worker, if any, and waits until it has exited. Answers
    // whether one was running.
    bool stopWorker();
    // What each stream of the output takes, 0 for a stream it does not have.
    int videoBitrate() const;
    int audioBitrate() const;

    // The worker (FfmpegEngineWorker.cpp).
    class Pipeline;
    void run();
    Failure transcode();
    Step pump(Pipeline& pipeline, int* status);
    Step pendingCommand();
    Step waitForCommand();
    int seekSource();
    Failure faultFailure() const;
    // The faults that end the process itself; returns only where nothing
    // confines it.
    void endService();
    // At the end of the source: whether it ended as a whole source does, or
    // (logged) decoded no picture (no sound, when it has no picture), stopped long before the duration its
    // container declares, or shrank while it was read.
    bool sourceEndedWell();
    // The stream failed: logged when it was the output bound that ended it.
    Failure streamFailure(const Pipeline& pipeline, int status);
    long long outputLimit() const;
    static Failure openFailure(int status);
    static Failure runFailure(int status);

    // What the estimate and seekTo need of the source, kept when it opens.
    struct SourceInfo {
        int64_t durationUs = -1;
        bool hasVideo = false;  // or the output is a stream of sound alone
        bool seekable = false;
        int audioChannels = 0;  // 0: no sound
        int audioRate = 0;      // 0: not known
        AVRational frameRate = {30, 1};
        bool variableFrameRate = false;
        FieldOrder fieldOrder = FieldOrder::Unknown;
        int rotation = 0;  // degrees clockwise to turn it upright
        bool mirror = false;  // mirrored left to right before it is turned
        bool durationFromBitrate = false;  // a guess from the file's size, not the container's word
        std::string name;
    };

    EngineHost& mHost;
    BufferRing mRing;
    Demuxer mDemuxer;
    VideoSettings mVideo;
    FaultPlan mFault;
    int mBurnTrack = -1;  // the subtitle track drawn into the picture, -1 none
    std::unique_ptr<SubtitleBurner> mBurner;  // the worker's, and its encoder thread's while it runs

    std::mutex mLock;
    std::condition_variable mCond;  // worker exits, stop and seek requests
    State mState = State::Idle;
    SourceInfo mSource;
    bool mResolutionRefused = false;  // the last frame size asked for was refused
    bool mStopRequested = false;
    bool mSeekPending = false;
    int64_t mSeekToUs = 0;
    bool mWorkerExited = true;
    std::thread mWorker;
    std::thread::id mWorkerId;
};

}  // namespace transcoder_client
}  // namespace android

#endif
