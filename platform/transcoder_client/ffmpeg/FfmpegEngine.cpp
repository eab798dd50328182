// The engine's operations and its state machine; the worker's side is in
// FfmpegEngineWorker.cpp.

#include "FfmpegEngine.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <new>
#include <system_error>

#include <android/log.h>

extern "C" {
#include <libavutil/log.h>
}

#include <TranscoderDefs.h>

#include "AudioEncoder.h"
#include "Log.h"
#include "SourceFile.h"
#include "TsMuxer.h"

namespace android {
namespace transcoder_client {

namespace {

struct ResolutionCode {
    int code;
    int width;
    int height;
};

constexpr ResolutionCode kResolutions[] = {
    {2, 1280, 720}, {4, 854, 480}, {5, 800, 480}, {6, 720, 480},
    {7, 640, 480},  {9, 320, 240}, {11, 424, 240},
};

// The segment length a player cuts the stream into, when it asks for key
// frames at its boundaries: shorter would cost the bitrate most of its
// pictures, longer is no segment a player waits for.
constexpr const char* kKeyFrameVariable = "OKU_TRANSCODER_KEYFRAME_MS";
constexpr long kMinKeyFrameMs = 500;
constexpr long kMaxKeyFrameMs = 60000;

// In microseconds; 0 when unset, 0 or not understood (logged once in the
// process, which serves one application's sessions).
int64_t keyFrameEveryUsFromEnvironment() {
    const char* text = getenv(kKeyFrameVariable);
    if (text == nullptr || text[0] == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    const long ms = strtol(text, &end, 10);
    const bool digits = text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0;
    if (digits && ms == 0) return 0;
    if (digits && ms >= kMinKeyFrameMs && ms <= kMaxKeyFrameMs) return static_cast<int64_t>(ms) * 1000;
    static std::atomic<bool> logged(false);
    if (!logged.exchange(true)) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag,
                            "%s=\"%s\" not understood (0, or %ld to %ld ms), no key frames forced",
                            kKeyFrameVariable, text, kMinKeyFrameMs, kMaxKeyFrameMs);
    }
    return 0;
}

// Which sound track is decoded and which subtitle track is drawn into the
// picture: the n-th of its kind, 0 first, as the probe lists them. Unset,
// the sound track flagged default (else the first), and no subtitles.
constexpr const char* kAudioTrackVariable = "OKU_TRANSCODER_AUDIO_TRACK";
constexpr const char* kBurnSubtitlesVariable = "OKU_TRANSCODER_BURN_SUBTITLES";
constexpr long kMaxTrack = 999;
constexpr int kTrackUnset = -1;

// The track a variable names; kTrackUnset when unset, empty or not
// understood (logged once in the process for each variable).
int trackFromEnvironment(const char* variable, std::atomic<bool>* logged) {
    const char* text = getenv(variable);
    if (text == nullptr || text[0] == '\0') return kTrackUnset;
    char* end = nullptr;
    errno = 0;
    const long n = strtol(text, &end, 10);
    if (text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0 && n <= kMaxTrack) return static_cast<int>(n);
    if (!logged->exchange(true)) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag, "%s=\"%s\" not understood (a track number, 0 to %ld): ignored",
                            variable, text, kMaxTrack);
    }
    return kTrackUnset;
}

constexpr int kMinVideoBitrate = 64000;
constexpr int kMaxVideoBitrate = 40000000;
constexpr int kAspectStretch = 0;
constexpr int kAspectKeep = 1;
constexpr AVRational kFallbackFrameRate = {30, 1};
constexpr double kMaxFrameRate = 60.0;
constexpr double kOutputLimitFactor = 1.5;
constexpr long long kOutputLimitSlackBytes = 1024 * 1024;

const ResolutionCode* findResolution(int code) {
    for (const ResolutionCode& r : kResolutions) {
        if (r.code == code) return &r;
    }
    return nullptr;
}

// The source's rate, or above 60 its largest whole fraction at or below 60
// (120 -> 60, 100 -> 50, 240 -> 60, 119.88 -> 59.94): every second or n-th
// picture, at even steps.
AVRational usableFrameRate(AVRational rate) {
    if (rate.num <= 0 || rate.den <= 0) return kFallbackFrameRate;
    const double perSecond = av_q2d(rate);
    if (perSecond <= kMaxFrameRate) return rate;
    const int64_t divisor = static_cast<int64_t>(std::ceil(perSecond / kMaxFrameRate - 1e-9));
    AVRational reduced;
    av_reduce(&reduced.num, &reduced.den, rate.num, static_cast<int64_t>(rate.den) * divisor, INT_MAX);
    return reduced.num > 0 && reduced.den > 0 ? reduced : kFallbackFrameRate;
}

void quietFfmpeg() {
    // FFmpeg's own chatter (x264's settings, probe failures) would land on
    // the application's stderr; what matters reaches it as notifications.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

}  // namespace

std::unique_ptr<Engine> makeDefaultEngine(EngineHost& host) {
    return std::unique_ptr<Engine>(new (std::nothrow) FfmpegEngine(host));
}

FfmpegEngine::FfmpegEngine(EngineHost& host) : mHost(host), mRing(host) { quietFfmpeg(); }

// May run on the client's thread (the listener let go of the last reference
// there); the worker never waits for that thread, so joining it is safe.
FfmpegEngine::~FfmpegEngine() { stopWorker(); }

int FfmpegEngine::setInputMedia(const char* path) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mState != State::Idle && mState != State::Configured) return -EBUSY;
    }
    const int fd = openSource(path);
    return fd < 0 ? fd : setInputSource(fd, path);
}

int FfmpegEngine::setInputSource(int fd, const char* name) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mState != State::Idle && mState != State::Configured) {
            if (fd >= 0) ::close(fd);
            return -EBUSY;
        }
    }
    // Probing may wait up to the demuxer's bound (a FIFO waits for its
    // writer): no lock held.
    const int status = mDemuxer.open(fd, name);
    SourceInfo info;
    if (status == 0) {
        info.durationUs = mDemuxer.durationUs();
        info.seekable = mDemuxer.seekable();
        info.hasVideo = mDemuxer.videoStream() != nullptr;
        const AVStream* audio = mDemuxer.audioStream();
        info.audioChannels = audio != nullptr ? audio->codecpar->ch_layout.nb_channels : 0;
        info.audioRate = audio != nullptr ? audio->codecpar->sample_rate : 0;
        info.frameRate = usableFrameRate(mDemuxer.frameRate());
        info.variableFrameRate = mDemuxer.variableFrameRate();
        info.fieldOrder = mDemuxer.fieldOrder();
        info.rotation = mDemuxer.rotation();
        info.mirror = mDemuxer.mirrored();
        info.durationFromBitrate = mDemuxer.durationFromBitrate();
        info.name = name;
    }
    std::lock_guard<std::mutex> guard(mLock);
    mSource = info;
    mState = status == 0 ? State::Configured : State::Idle;
    return status;
}

int FfmpegEngine::setOutputMedia(const Vector<sp<IMemory> >& buffers) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mState == State::Running) return -EBUSY;
    }
    if (buffers.isEmpty()) return -EINVAL;
    return mRing.assign(buffers);
}

int FfmpegEngine::onBufferAvailable(unsigned int index) { return mRing.giveBack(index); }

int FfmpegEngine::setParameter(int key, const Parcel& value) {
    if (value.dataSize() < sizeof(int32_t)) return -EINVAL;
    value.setDataPosition(0);
    const int32_t v = value.readInt32();
    std::lock_guard<std::mutex> guard(mLock);
    if (mState == State::Running) return -EBUSY;
    switch (key) {
        case KEY_PARAMETER_VIDEOTRACK_RESOLUTION: {
            const ResolutionCode* r = findResolution(v);
            // A start after a refused size is refused too: the size asked
            // for is never replaced by another.
            mResolutionRefused = r == nullptr;
            if (r == nullptr) return -EINVAL;
            mVideo.width = r->width;
            mVideo.height = r->height;
            return 0;
        }
        case KEY_PARAMETER_VIDEOTRACK_BITRATE:
            if (v < kMinVideoBitrate || v > kMaxVideoBitrate) return -EINVAL;
            mVideo.bitrate = v;
            return 0;
        case KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO:
            if (v != kAspectKeep && v != kAspectStretch) return -EINVAL;
            mVideo.keepAspect = v == kAspectKeep;
            return 0;
        default:
            return -EINVAL;
    }
}

// A listener released by an earlier reset may still be queued for release;
// the new one must not be taken before that has happened, or the queued
// release would drop it.
int FfmpegEngine::setListener(bool) {
    if (!mHost.onClientThread()) mHost.waitUntilDelivered();
    return 0;
}

int FfmpegEngine::videoBitrate() const { return mSource.hasVideo ? mVideo.bitrate : 0; }

int FfmpegEngine::audioBitrate() const {
    return mSource.audioChannels > 0 ? AudioEncoder::bitrateFor(mSource.audioChannels, mSource.audioRate) : 0;
}

int FfmpegEngine::getEstimatedFileSize(long long* size) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mState != State::Configured && mState != State::Running) return -EINVAL;
    *size = mSource.durationUs < 0 ? 0
                                   : TsMuxer::estimateBytes(mSource.durationUs, videoBitrate(), audioBitrate(),
                                                            mSource.hasVideo ? mSource.frameRate : AVRational{0, 1});
    return 0;
}

int FfmpegEngine::start() {
    const FaultPlan fault = FaultPlan::fromEnvironment();
    const int64_t keyFrameEveryUs = keyFrameEveryUsFromEnvironment();
    static std::atomic<bool> audioLogged(false);
    static std::atomic<bool> burnLogged(false);
    const int audioTrack = trackFromEnvironment(kAudioTrackVariable, &audioLogged);
    const int burnTrack = trackFromEnvironment(kBurnSubtitlesVariable, &burnLogged);
    std::lock_guard<std::mutex> guard(mLock);
    if (mState != State::Configured || mRing.empty() || mResolutionRefused) return -EINVAL;
    if (mWorker.joinable()) return -EBUSY;
    if (!chooseTracks_l(audioTrack, burnTrack)) return -EINVAL;
    mFault = fault;
    mVideo.frameRate = mSource.frameRate;
    mVideo.variableFrameRate = mSource.variableFrameRate;
    mVideo.fieldOrder = mSource.fieldOrder;
    mVideo.rotation = mSource.rotation;
    mVideo.mirror = mSource.mirror;
    mVideo.keyFrameEveryUs = keyFrameEveryUs;
    mStopRequested = false;
    mSeekPending = false;
    mWorkerExited = false;
    mRing.resume();
    mRing.setLimit(outputLimit());
    mDemuxer.resume();
    // Started under the lock so that a stop from an early notification
    // already finds the engine running.
    try {
        mWorker = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        mWorkerExited = true;
        return -EAGAIN;
    }
    mWorkerId = mWorker.get_id();
    mState = State::Running;
    return 0;
}

// A track asked for that the source does not have refuses the start: a
// film in the wrong language, or without the subtitles asked for, is no
// stand-in for the one asked.
bool FfmpegEngine::chooseTracks_l(int audioTrack, int burnTrack) {
    if (audioTrack != kTrackUnset) {
        if (!mDemuxer.chooseAudioTrack(audioTrack)) {
            __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                                "source \"%s\": %s=%d, but it has %d sound track(s): not started",
                                mSource.name.c_str(), kAudioTrackVariable, audioTrack, mDemuxer.audioTrackCount());
            return false;
        }
        const AVStream* audio = mDemuxer.audioStream();
        mSource.audioChannels = audio->codecpar->ch_layout.nb_channels;
        mSource.audioRate = audio->codecpar->sample_rate;
    }
    if (burnTrack != kTrackUnset && mDemuxer.subtitleTrack(burnTrack) == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "source \"%s\": %s=%d, but it has %d subtitle track(s): not started",
                            mSource.name.c_str(), kBurnSubtitlesVariable, burnTrack, mDemuxer.subtitleTrackCount());
        return false;
    }
    if (burnTrack != kTrackUnset && !mSource.hasVideo) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "source \"%s\": %s=%d, but it has no picture to draw them into: not started",
                            mSource.name.c_str(), kBurnSubtitlesVariable, burnTrack);
        return false;
    }
    mBurnTrack = burnTrack;
    return true;
}

// What the source can make, with room to spare: a stream beyond it comes
// from timestamps no real source has, and it would fill the user's storage.
long long FfmpegEngine::outputLimit() const {
    if (mSource.durationUs <= 0) return 0;
    const double bytes = (videoBitrate() + audioBitrate()) / 8.0 * (mSource.durationUs / 1e6) *
                             kOutputLimitFactor +
                         kOutputLimitSlackBytes;
    return static_cast<long long>(bytes);
}

int FfmpegEngine::seekTo(int msec) {
    if (msec < 0) return -EINVAL;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mState != State::Running || mWorkerExited) return -EINVAL;
        if (!mSource.seekable) return -ESPIPE;
        mSeekPending = true;
        mSeekToUs = static_cast<int64_t>(msec) * 1000;
        // The completion of an earlier seek, not yet delivered, would end the
        // user's wait for this one too early.
        mHost.discardQueued(MEDIA_TRANSCODER_SEEK_COMPLETE, 0);
        // With the request, in one step: the worker takes a request and
        // resumes the buffers in one step too, so an interrupt never outlives
        // the request it stands for (a write it broke would read as a failure).
        mRing.interrupt();
    }
    mCond.notify_all();
    return 0;
}

bool FfmpegEngine::stopWorker() {
    std::thread worker;
    std::thread::id workerId;
    {
        std::unique_lock<std::mutex> lock(mLock);
        if (!mWorker.joinable() && mWorkerExited) return false;
        mStopRequested = true;
        worker = std::move(mWorker);
        workerId = mWorkerId;
    }
    // Also ends a read that waits for a FIFO's stalled writer.
    mDemuxer.interrupt();
    mRing.interrupt();
    mCond.notify_all();
    if (std::this_thread::get_id() == workerId) {
        // Only if a notification were delivered on the worker itself.
        if (worker.joinable()) worker.detach();
        return true;
    }
    {
        // A concurrent caller may have taken the thread: both wait for the
        // worker to be done, only the taker joins it.
        std::unique_lock<std::mutex> lock(mLock);
        mCond.wait(lock, [this] { return mWorkerExited; });
    }
    if (worker.joinable()) worker.join();
    return true;
}

int FfmpegEngine::stop() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mState != State::Running) return 0;
    }
    stopWorker();
    // Output already queued is withdrawn, and so is a completion that would
    // claim a whole stream after buffers were withdrawn.
    mHost.discardQueued(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER);
    mHost.discardQueued(MEDIA_TRANSCODER_COMPLETE, 0);
    if (!mHost.onClientThread()) mHost.waitUntilDelivered();
    std::lock_guard<std::mutex> guard(mLock);
    if (mState == State::Running) mState = State::Stopped;
    return 0;
}

int FfmpegEngine::reset() {
    stopWorker();
    mHost.discardQueued(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER);
    // The worker has exited: the source and the settings are ours again.
    mRing.clear();
    mDemuxer.close();
    {
        std::lock_guard<std::mutex> guard(mLock);
        mVideo = VideoSettings();
        mResolutionRefused = false;
        mFault = FaultPlan();
        mSource = SourceInfo();
        mStopRequested = false;
        mSeekPending = false;
        mState = State::Idle;
    }
    mHost.releaseListener();
    return 0;
}

}  // namespace transcoder_client
}  // namespace android
