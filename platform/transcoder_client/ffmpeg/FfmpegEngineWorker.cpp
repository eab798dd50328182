// The engine's worker: decode, scale and resample, encode, mux into the lent
// buffers; and its answers to stop and seek requests.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include <android/log.h>

#include <TranscoderDefs.h>

#include "AudioEncoder.h"
#include "FfmpegEngine.h"
#include "Log.h"
#include "SourceFile.h"
#include "TsMuxer.h"
#include "VideoStage.h"

namespace android {
namespace transcoder_client {

namespace {

// How far short of its declared duration a source may end (or a tenth of
// it, when that is more): the last frame's own length, streams of unequal
// length, an edit list's rounding.
constexpr int64_t kEndShortfallUs = 1000000;

}  // namespace

// One output stream: the encoders and the muxer, made afresh for each start
// position so that every stream after a seek stands on its own. The worker
// demuxes, decodes and encodes the sound; the pictures go to the video stage,
// which encodes them on its own thread. Both write into the muxer, one at a
// time; the sound waits there until the stage has opened it. Each stream has
// a number, and a packet of an earlier one is refused.
class FfmpegEngine::Pipeline : public FrameSink, public PacketWriter, public VideoSink {
public:
    Pipeline(BufferRing& ring, const Demuxer& source, const VideoSettings& video, const std::string& name)
        : mRing(ring), mSource(source), mSettings(video), mName(name) {}

    ~Pipeline() override {
        // A picture may be waiting for a buffer that never comes back.
        mRing.interrupt();
        mStage.stop();
        closeMuxer();
    }

    int open() {
        close();
        const bool hasVideo = mSource.videoDecoder() != nullptr;
        int status = hasVideo ? mStage.start() : 0;
        if (status >= 0 && mSource.audioDecoder() != nullptr) {
            status = mAudio.open(mSource.audioDecoder(), mName.c_str());
            mHasAudio = status >= 0;
        }
        if (status < 0) return status;
        uint64_t stream;
        {
            std::lock_guard<std::mutex> guard(mMuxLock);
            // Sound alone: nothing to wait for.
            if (!hasVideo) return openMuxer_l(nullptr);
            mMux = Mux::Opening;
            stream = mStream;
        }
        // The encoder and then the muxer open on the stage's thread, while
        // the worker goes on to the start position.
        mStage.begin(mSettings, *this, stream);
        return 0;
    }

    int finish() {
        int status = mStage.finish();
        if (status >= 0 && mHasAudio) status = mAudio.encode(nullptr, -1, *this);
        if (status >= 0) {
            std::lock_guard<std::mutex> guard(mMuxLock);
            status = mMux == Mux::Open ? mMuxer.finish() : mMuxStatus;
        }
        return status;
    }

    // Drops the stream where it is: once this returns, nothing more of it
    // reaches the buffers. The stage closes its encoder when the next stream
    // begins.
    void close() {
        closeMuxer();
        mStage.abandon();
        mAudio.close();
        mHasAudio = false;
    }

    // The stream failed in opening its encoder or muxer.
    bool openFailed() const { return mStage.openFailed(); }

    int onVideoFrame(AVFrame* frame, int64_t positionUs) override { return mStage.push(frame, positionUs); }

    int onAudioFrame(AVFrame* frame, int64_t positionUs) override {
        return mHasAudio ? mAudio.encode(frame, positionUs, *this) : 0;
    }

    // The sound, on the worker.
    int writePacket(AVPacket* packet, AVRational tb, Track track) override {
        std::unique_lock<std::mutex> lock(mMuxLock);
        mMuxCond.wait(lock, [this] { return mMux != Mux::Opening; });
        if (mMux != Mux::Open) return mMux == Mux::Failed ? mMuxStatus : AVERROR(EINVAL);
        return mMuxer.writePacket(packet, tb, track);
    }

    // The pictures, on the stage's thread; the muxer is open by then.
    int writeVideo(AVPacket* packet, AVRational tb, uint64_t stream) override {
        std::lock_guard<std::mutex> guard(mMuxLock);
        if (stream != mStream) return AVERROR_EXIT;
        if (mMux != Mux::Open) return mMux == Mux::Failed ? mMuxStatus : AVERROR(EINVAL);
        return mMuxer.writePacket(packet, tb, Track::Video);
    }

    // The muxer opens here; the sound that waits for it learns the encoder's
    // failure here too.
    int encoderOpened(const AVCodecContext* video, int status, uint64_t stream) override {
        std::lock_guard<std::mutex> guard(mMuxLock);
        if (stream != mStream) return AVERROR_EXIT;
        if (status < 0) {
            mMux = Mux::Failed;
            mMuxStatus = status;
            mMuxCond.notify_all();
            return status;
        }
        return openMuxer_l(video);
    }

private:
    enum class Mux { Closed, Opening, Open, Failed };

    // video null: a stream of sound alone.
    int openMuxer_l(const AVCodecContext* video) {
        const int status = mMuxer.open(mRing, video, mHasAudio ? mAudio.context() : nullptr);
        mMux = status >= 0 ? Mux::Open : Mux::Failed;
        mMuxStatus = status;
        mMuxCond.notify_all();
        return status;
    }

    void closeMuxer() {
        std::lock_guard<std::mutex> guard(mMuxLock);
        mMuxer.close();
        mMux = Mux::Closed;
        ++mStream;
        mMuxCond.notify_all();
    }

    BufferRing& mRing;
    const Demuxer& mSource;
    const VideoSettings mSettings;
    const std::string mName;  // the source's, for the log lines
    AudioEncoder mAudio;
    bool mHasAudio = false;
    VideoStage mStage;
    std::mutex mMuxLock;  // the muxer, its state and the stream's number
    std::condition_variable mMuxCond;
    TsMuxer mMuxer;
    Mux mMux = Mux::Closed;
    int mMuxStatus = 0;
    uint64_t mStream = 0;
};

// A track that cannot be drawn (picture subtitles without a decoder, text
// without fonts, a pipe that cannot be read twice) leaves the picture as it
// is: the film still plays, and the line says why it has no subtitles.
void FfmpegEngine::loadBurner() {
    mBurner.reset();
    mVideo.burner = nullptr;
    if (mBurnTrack < 0) return;
    int status = -ESPIPE;
    if (mSource.seekable) {
        mBurner.reset(new (std::nothrow) SubtitleBurner);
        const AVStream* video = mDemuxer.videoStream();
        status = mBurner == nullptr ? -ENOMEM
                                    : mBurner->load(mDemuxer, mBurnTrack, video->codecpar->width, video->codecpar->height);
    }
    if (status == 0) {
        mVideo.burner = mBurner.get();
        return;
    }
    mBurner.reset();
    __android_log_print(ANDROID_LOG_WARN, kLogTag, "source \"%s\": its subtitle track %d cannot be drawn (%s): none drawn",
                        mSource.name.c_str(), mBurnTrack, describeErrno(-status).c_str());
}

void FfmpegEngine::run() {
    const Failure failure = transcode();
    std::lock_guard<std::mutex> guard(mLock);
    // After a stop nothing more is reported: the user has moved on.
    if (failure.subcode != 0 && !mStopRequested) {
        Parcel reason;
        reason.writeInt32(failure.reason);
        reason.setDataPosition(0);
        mHost.post(MEDIA_TRANSCODER_ERROR, failure.subcode, &reason);
    }
    mWorkerExited = true;
    mCond.notify_all();
}

FfmpegEngine::Failure FfmpegEngine::transcode() {
    if (mFault.point == FaultPlan::Point::Start) return faultFailure();
    mHost.post(MEDIA_TRANSCODER_STARTED, 0, nullptr);
    if (!mSource.seekable) mHost.post(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_NOT_SEEKABLE, nullptr);

    int status = mDemuxer.openDecoders();
    if (status < 0) return openFailure(status);
    if (mFault.point == FaultPlan::Point::Open) return faultFailure();

    loadBurner();
    Pipeline pipeline(mRing, mDemuxer, mVideo, mSource.name);
    for (;;) {
        status = pipeline.open();
        if (status < 0) return openFailure(status);
        Step step = pump(pipeline, &status);
        if (step == Step::EndOfStream && !sourceEndedWell()) {
            status = AVERROR_INVALIDDATA;
            step = Step::Failed;
        }
        if (step == Step::EndOfStream) {
            status = pipeline.finish();
            if (status >= 0) {
                mHost.post(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
                step = waitForCommand();
            } else {
                step = pendingCommand();
                if (step == Step::EndOfStream) step = Step::Failed;
            }
        }
        switch (step) {
            case Step::Stop:
                return Failure();
            case Step::Fault:
                return faultFailure();
            case Step::Failed:
                return streamFailure(pipeline, status);
            case Step::Seek:
            case Step::EndOfStream:
                break;
        }
        // What the muxer still holds, and the half-filled buffer, belong to
        // the old position.
        pipeline.close();
        mRing.dropPartial();
        status = seekSource();
        if (status < 0) return runFailure(status);
    }
}

FfmpegEngine::Step FfmpegEngine::pump(Pipeline& pipeline, int* status) {
    for (;;) {
        const Step command = pendingCommand();
        if (command != Step::EndOfStream) return command;
        if (mFault.point != FaultPlan::Point::None && mRing.postedCount() >= mFault.afterBuffers) {
            if (mFault.point == FaultPlan::Point::AfterBuffers) return Step::Fault;
            if (mFault.endsService()) endService();
        }
        *status = mDemuxer.decodeNext(pipeline);
        if (*status == AVERROR_EOF) return Step::EndOfStream;
        if (*status < 0) {
            // An interrupted write shows as a failure of the muxer.
            const Step interrupted = pendingCommand();
            return interrupted != Step::EndOfStream ? interrupted : Step::Failed;
        }
    }
}

// Stop, Seek, or EndOfStream for "nothing asked".
FfmpegEngine::Step FfmpegEngine::pendingCommand() {
    std::lock_guard<std::mutex> guard(mLock);
    if (mStopRequested) return Step::Stop;
    if (mSeekPending) return Step::Seek;
    return Step::EndOfStream;
}

FfmpegEngine::Step FfmpegEngine::waitForCommand() {
    std::unique_lock<std::mutex> lock(mLock);
    mCond.wait(lock, [this] { return mStopRequested || mSeekPending; });
    return mStopRequested ? Step::Stop : Step::Seek;
}

int FfmpegEngine::seekSource() {
    int64_t target;
    {
        // The request and its interrupt are taken together (seekTo sets them
        // together): a later request's interrupt then still stands.
        std::lock_guard<std::mutex> guard(mLock);
        mRing.resume();
        target = mSeekToUs;
        mSeekPending = false;
    }
    const int status = mDemuxer.seek(target);
    if (status < 0) return status;
    std::lock_guard<std::mutex> guard(mLock);
    // A newer request is served by the next turn, with its own completion.
    if (!mSeekPending && !mStopRequested) mHost.post(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
    return 0;
}

void FfmpegEngine::endService() {
    if (mFault.point == FaultPlan::Point::CrashAfter) abort();
    // The service's confinement ends it here.
    mFault.makeForbiddenCall();
    mFault = FaultPlan();
}

bool FfmpegEngine::sourceEndedWell() {
    const char* name = mSource.name.c_str();
    if (mSource.hasVideo && mDemuxer.picturesDecoded() == 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "source \"%s\": no picture could be decoded", name);
        return false;
    }
    if (!mSource.hasVideo && mDemuxer.soundFramesDecoded() == 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "source \"%s\": none of its sound could be decoded", name);
        return false;
    }
    long long openedBytes = 0;
    long long nowBytes = 0;
    if (mDemuxer.shrank(&openedBytes, &nowBytes)) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "source \"%s\": it shrank from %lld to %lld bytes while it was read", name,
                            openedBytes, nowBytes);
        return false;
    }
    // A guessed duration proves nothing; a declared one the source falls
    // far short of means it was cut or is damaged.
    const int64_t declared = mSource.durationUs;
    const int64_t reached = std::max<int64_t>(mDemuxer.reachedUs(), 0);
    const int64_t shortfallBound = std::max<int64_t>(kEndShortfallUs, declared / 10);
    if (declared > 0 && !mSource.durationFromBitrate && declared - reached > shortfallBound) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "source \"%s\": it ends at %lld ms, long before the %lld ms its container declares",
                            name, static_cast<long long>(reached / 1000), static_cast<long long>(declared / 1000));
        return false;
    }
    return true;
}

FfmpegEngine::Failure FfmpegEngine::streamFailure(const Pipeline& pipeline, int status) {
    if (pipeline.openFailed()) return openFailure(status);
    if (mRing.overLimit()) {
        const int audio = audioBitrate();
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "source \"%s\": the output passed %lld bytes, more than %lld ms of it make at "
                            "%d bit/s: the run ends",
                            mSource.name.c_str(), outputLimit(), static_cast<long long>(mSource.durationUs / 1000),
                            videoBitrate() + audio);
    }
    return runFailure(status);
}

FfmpegEngine::Failure FfmpegEngine::faultFailure() const { return {mFault.subcode, mFault.reason}; }

FfmpegEngine::Failure FfmpegEngine::openFailure(int status) {
    if (status == AVERROR(ENOMEM)) return {MEDIA_TRANSCODER_START_FAIL, MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED};
    return {MEDIA_TRANSCODER_START_FAIL, MEDIA_TRANSCODER_ERROR_REASON_CODEC_ALLOC};
}

FfmpegEngine::Failure FfmpegEngine::runFailure(int status) {
    if (status == AVERROR(ENOMEM)) return {MEDIA_TRANSCODER_ERROR_UNKNOWN, MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED};
    return {MEDIA_TRANSCODER_ERROR_UNKNOWN, MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR};
}

}  // namespace transcoder_client
}  // namespace android
