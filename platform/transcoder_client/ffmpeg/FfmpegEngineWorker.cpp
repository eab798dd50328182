// The engine's worker: decode, scale and resample, encode, mux into the lent
// buffers; and its answers to stop and seek requests.

#include <TranscoderDefs.h>

#include "AudioEncoder.h"
#include "FfmpegEngine.h"
#include "TsMuxer.h"

namespace android {
namespace transcoder_client {

// One output stream: the encoders and the muxer, made afresh for each start
// position so that every stream after a seek stands on its own.
class FfmpegEngine::Pipeline : public FrameSink {
public:
    Pipeline(BufferRing& ring, const Demuxer& source, const VideoSettings& video)
        : mRing(ring), mSource(source), mSettings(video) {}

    int open() {
        close();
        int status = mVideo.open(mSettings);
        if (status >= 0 && mSource.audioDecoder() != nullptr) {
            status = mAudio.open(mSource.audioDecoder());
            mHasAudio = status >= 0;
        }
        if (status >= 0) {
            status = mMuxer.open(mRing, mVideo.context(), mHasAudio ? mAudio.context() : nullptr);
        }
        return status;
    }

    int finish() {
        int status = mVideo.encode(nullptr, -1, mMuxer);
        if (status >= 0 && mHasAudio) status = mAudio.encode(nullptr, -1, mMuxer);
        if (status >= 0) status = mMuxer.finish();
        return status;
    }

    void close() {
        mMuxer.close();
        mVideo.close();
        mAudio.close();
        mHasAudio = false;
    }

    int onVideoFrame(AVFrame* frame, int64_t positionUs) override {
        return mVideo.encode(frame, positionUs, mMuxer);
    }

    int onAudioFrame(AVFrame* frame, int64_t positionUs) override {
        return mHasAudio ? mAudio.encode(frame, positionUs, mMuxer) : 0;
    }

private:
    BufferRing& mRing;
    const Demuxer& mSource;
    const VideoSettings mSettings;
    VideoEncoder mVideo;
    AudioEncoder mAudio;
    TsMuxer mMuxer;
    bool mHasAudio = false;
};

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

    Pipeline pipeline(mRing, mDemuxer, mVideo);
    for (;;) {
        status = pipeline.open();
        if (status < 0) return openFailure(status);
        Step step = pump(pipeline, &status);
        if (step == Step::EndOfStream) {
            status = pipeline.finish();
            step = status < 0 ? pendingCommand() : Step::EndOfStream;
            if (step == Step::EndOfStream) {
                mHost.post(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
                step = waitForCommand();
            } else if (step != Step::Stop && step != Step::Seek) {
                return runFailure(status);
            }
        }
        switch (step) {
            case Step::Stop:
                return Failure();
            case Step::Fault:
                return faultFailure();
            case Step::Failed:
                return runFailure(status);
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
        if (mFault.point == FaultPlan::Point::AfterBuffers && mRing.postedCount() >= mFault.afterBuffers) {
            return Step::Fault;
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
    // Resumed before the request is taken: an interrupt from a later request
    // then still stands.
    mRing.resume();
    int64_t target;
    {
        std::lock_guard<std::mutex> guard(mLock);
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
