#include "Demuxer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/display.h>
}

#include <android/log.h>

#include "Log.h"
#include "SourceFile.h"

namespace android {
namespace transcoder_client {

namespace {

// Undecodable packets are skipped; this many in a row means the stream
// cannot go on.
constexpr int kMaxDecodeErrorsInARow = 64;
constexpr AVRational kMicroseconds = {1, 1000000};
constexpr int kIoBufferBytes = 32768;
// How often a waiting read looks at the interrupt and the bound.
constexpr int kPollSliceMs = 50;
// After a seek, sound is decoded from this long before the position on, so
// that the decoder's state (overlapping windows, a bit reservoir) is that of
// a run from the key frame when the first frame to keep comes.
constexpr int64_t kAudioLeadUs = 1000000;
// Positions beyond this (over a year) are no real source's.
constexpr int64_t kMaxPositionUs = Demuxer::kMaxDurationUs;

bool isVideo(const AVStream* stream) {
    return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

// The stream's display matrix, with a mirror undone: what is left turns.
bool displayMatrix(const AVStream* video, int32_t matrix[9], bool* mirror) {
    size_t size = 0;
    const uint8_t* side = video != nullptr ? av_stream_get_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, &size) : nullptr;
    if (side == nullptr || size < 9 * sizeof(int32_t)) return false;
    memcpy(matrix, side, 9 * sizeof(int32_t));
    // A mirror shows as a negative determinant; mirroring the stored
    // picture first is the first row negated.
    *mirror = static_cast<int64_t>(matrix[0]) * matrix[4] - static_cast<int64_t>(matrix[1]) * matrix[3] < 0;
    if (*mirror) {
        matrix[0] = -matrix[0];
        matrix[1] = -matrix[1];
    }
    return true;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Demuxer::~Demuxer() { close(); }

int Demuxer::open(const char* path) {
    close();
    const int fd = openSource(path);
    return fd < 0 ? fd : open(fd, path);
}

int Demuxer::open(int fd, const char* name) {
    close();
    mFd = fd;
    return openWith(name, &Demuxer::adoptFile);
}

int Demuxer::openSubtitles(int fd, const char* name) {
    close();
    mFd = fd;
    mSubtitlesAlone = true;
    return openWith(name, &Demuxer::adoptFile);
}

int Demuxer::countOf(AVMediaType type) const {
    int n = 0;
    for (unsigned i = 0; mFormat != nullptr && i < mFormat->nb_streams; ++i) {
        n += mFormat->streams[i]->codecpar->codec_type == type;
    }
    return n;
}

const AVStream* Demuxer::nthOf(AVMediaType type, int n) const {
    for (unsigned i = 0; mFormat != nullptr && i < mFormat->nb_streams && n >= 0; ++i) {
        if (mFormat->streams[i]->codecpar->codec_type != type) continue;
        if (n-- == 0) return mFormat->streams[i];
    }
    return nullptr;
}

bool Demuxer::chooseAudioTrack(int n) {
    const AVStream* chosen = nthOf(AVMEDIA_TYPE_AUDIO, n);
    if (chosen == nullptr || mAudioDec != nullptr) return false;
    mAudio = chosen;
    return true;
}

int Demuxer::rewind() {
    if (mFormat == nullptr || !seekable()) return AVERROR(ESPIPE);
    if (mPacket == nullptr && (mPacket = av_packet_alloc()) == nullptr) return AVERROR(ENOMEM);
    beginCall();
    return endCall(avformat_seek_file(mFormat, -1, INT64_MIN, mFormat->start_time != AV_NOPTS_VALUE ? mFormat->start_time : 0,
                                      INT64_MAX, 0), "a seek in it");
}

std::vector<AVDiscard> Demuxer::discardAllBut(const AVStream* stream) {
    std::vector<AVDiscard> kept;
    for (unsigned i = 0; i < mFormat->nb_streams; ++i) {
        AVStream* s = mFormat->streams[i];
        kept.push_back(s->discard);
        if (s != stream) s->discard = AVDISCARD_ALL;
    }
    return kept;
}

void Demuxer::restoreDiscard(const std::vector<AVDiscard>& kept) {
    for (unsigned i = 0; i < mFormat->nb_streams && i < kept.size(); ++i) mFormat->streams[i]->discard = kept[i];
}

int Demuxer::open(const uint8_t* data, size_t size, const char* name) {
    close();
    mMemory = data;
    mMemorySize = size;
    return openWith(name, &Demuxer::adoptMemory);
}

int Demuxer::openWith(const char* name, int (Demuxer::*adopt)(const char*)) {
    mInterrupted.store(false);
    if (name == nullptr) name = "";
    mName = name;
    mWaitsCount = true;
    mDeadlineNs.store(nowNs() + std::chrono::nanoseconds(kOpenBound).count());
    int status;
    try {
        status = (this->*adopt)(name);
        if (status == 0) status = probe(name);
    } catch (const std::bad_alloc&) {
        status = refuseSource(name, -ENOMEM, "out of memory");
    }
    mDeadlineNs.store(0);
    if (status != 0) close();
    return status;
}

int Demuxer::adoptFile(const char* name) {
    struct stat info;
    if (mFd < 0 || fstat(mFd, &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode))) {
        return refuseSource(name, -ENODEV, "not a regular file or FIFO");
    }
    mFifo = S_ISFIFO(info.st_mode);
    mOpenedBytes = mFifo ? -1 : static_cast<long long>(info.st_size);
    // Reads wait in poll, whatever the descriptor was opened with.
    const int flags = fcntl(mFd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(mFd, F_SETFL, flags | O_NONBLOCK);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (buffer != nullptr) {
        mIo = avio_alloc_context(buffer, kIoBufferBytes, 0, this, &Demuxer::readSource, nullptr,
                                 mFifo ? nullptr : &Demuxer::seekSource);
    }
    if (mIo == nullptr) {
        av_free(buffer);
        return refuseSource(name, -ENOMEM, describeErrno(ENOMEM).c_str());
    }
    return 0;
}

int Demuxer::adoptMemory(const char* name) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (buffer != nullptr) {
        mIo = avio_alloc_context(buffer, kIoBufferBytes, 0, this, &Demuxer::readMemory, nullptr,
                                 &Demuxer::seekMemory);
    }
    if (mIo == nullptr) {
        av_free(buffer);
        return refuseSource(name, -ENOMEM, describeErrno(ENOMEM).c_str());
    }
    return 0;
}

int Demuxer::readMemory(void* opaque, uint8_t* buf, int size) {
    Demuxer& self = *static_cast<Demuxer*>(opaque);
    if (self.interrupted()) return AVERROR_EXIT;
    const size_t n = std::min(static_cast<size_t>(size), self.mMemorySize - self.mMemoryAt);
    if (n == 0) return AVERROR_EOF;
    memcpy(buf, self.mMemory + self.mMemoryAt, n);
    self.mMemoryAt += n;
    self.mBytesRead += static_cast<int64_t>(n);
    return static_cast<int>(n);
}

int64_t Demuxer::seekMemory(void* opaque, int64_t offset, int whence) {
    Demuxer& self = *static_cast<Demuxer*>(opaque);
    const int64_t size = static_cast<int64_t>(self.mMemorySize);
    int64_t base;
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return size;
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = static_cast<int64_t>(self.mMemoryAt); break;
        case SEEK_END: base = size; break;
        default: return AVERROR(EINVAL);
    }
    if (offset < -base || offset > size - base) return AVERROR(EINVAL);
    self.mMemoryAt = static_cast<size_t>(base + offset);
    return base + offset;
}

int Demuxer::probe(const char* path) {
    mFormat = avformat_alloc_context();
    if (mFormat == nullptr) return refuseSource(path, -ENOMEM, describeErrno(ENOMEM).c_str());
    mFormat->pb = mIo;
    mFormat->interrupt_callback.callback = &Demuxer::checkInterrupt;
    mFormat->interrupt_callback.opaque = this;
    // The name serves the probe (by extension) and the log. The "file:"
    // prefix keeps a path that looks like a URL from reaching the network.
    // The source is the one descriptor we were given: a playlist or a
    // reference to another file is refused by the whitelist, which names no
    // protocol at all, before anything is opened (in the confined service an
    // open would end the process).
    const std::string url = std::string("file:") + path;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    int status = avformat_open_input(&mFormat, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (status >= 0) status = avformat_find_stream_info(mFormat, nullptr);
    // A probe cut short by the bound may still answer with what it had, on
    // a source that can no longer be read.
    if (mReadInterrupted || status == AVERROR_EXIT || mDeadlineNs.load() <= nowNs()) return timedOut(path);
    if (status == AVERROR(ENOMEM)) return refuseSource(path, -ENOMEM, describeErrno(ENOMEM).c_str());
    if (status < 0 && mReadErrno != 0) {
        const std::string cause = "read failed: " + describeErrno(mReadErrno);
        return refuseSource(path, -mReadErrno, cause.c_str());
    }
    if (status < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = "";
        av_strerror(status, text, sizeof(text));
        const std::string cause = std::string("not a media file (") + text + ")";
        return refuseSource(path, -EINVAL, cause.c_str());
    }
    const AVStream* flagged = nullptr;
    for (unsigned i = 0; i < mFormat->nb_streams; ++i) {
        const AVStream* stream = mFormat->streams[i];
        if (mVideo == nullptr && isVideo(stream)) mVideo = stream;
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (mAudio == nullptr) mAudio = stream;
        if (flagged == nullptr && (stream->disposition & AV_DISPOSITION_DEFAULT) != 0) flagged = stream;
    }
    if (flagged != nullptr) mAudio = flagged;
    const bool subtitles = mSubtitlesAlone && countOf(AVMEDIA_TYPE_SUBTITLE) > 0;
    if (mVideo == nullptr && mAudio == nullptr && !subtitles) {
        return refuseSource(path, -ENODATA, mSubtitlesAlone ? "no subtitles" : "no video or sound stream");
    }
    if (mFormat->duration != AV_NOPTS_VALUE && mFormat->duration > kMaxDurationUs) {
        // Its size estimate would be petabytes: the source is at fault, not
        // the destination that cannot hold them.
        char cause[128];
        snprintf(cause, sizeof(cause), "it declares a duration of %lld days, beyond any real source",
                 static_cast<long long>(mFormat->duration / 86400000000LL));
        return refuseSource(path, -EINVAL, cause);
    }
    mStartUs = mFormat->start_time != AV_NOPTS_VALUE && mFormat->start_time > -kMaxPositionUs &&
                       mFormat->start_time < kMaxPositionUs
                   ? mFormat->start_time
                   : 0;
    return 0;
}

int Demuxer::timedOut(const char* path) {
    const long long bound = static_cast<long long>(kOpenBound.count());
    char cause[96];
    if (mBytesRead == 0 && mFifo) {
        snprintf(cause, sizeof(cause), "no writer within %lld s", bound);
    } else {
        snprintf(cause, sizeof(cause), "not probed within %lld s (%lld bytes read)", bound,
                 static_cast<long long>(mBytesRead));
    }
    return refuseSource(path, -ETIMEDOUT, cause);
}

void Demuxer::beginCall() {
    mWaitsCount = false;
    mDeadlineNs.store(nowNs() + std::chrono::nanoseconds(kCallBound).count());
}

int Demuxer::endCall(int status, const char* what) {
    const bool pastBound = !mInterrupted.load() && nowNs() >= mDeadlineNs.load();
    mDeadlineNs.store(0);
    mReadInterrupted = false;
    // Whatever it answered, the call was cut short: a packet flushed from
    // the parser, or an end of file that is only where the read gave up.
    if (!pastBound) return status;
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "source \"%s\": %s took more than %lld s: the run ends",
                        mName.c_str(), what, static_cast<long long>(kCallBound.count()));
    return AVERROR(ETIMEDOUT);
}

bool Demuxer::interrupted() const {
    if (mInterrupted.load()) return true;
    const int64_t deadline = mDeadlineNs.load();
    return deadline != 0 && nowNs() >= deadline;
}

int Demuxer::checkInterrupt(void* opaque) { return static_cast<Demuxer*>(opaque)->interrupted() ? 1 : 0; }

int Demuxer::readSource(void* opaque, uint8_t* buf, int size) {
    Demuxer& self = *static_cast<Demuxer*>(opaque);
    for (;;) {
        if (self.interrupted()) {
            self.mReadInterrupted = true;
            return AVERROR_EXIT;
        }
        // Data first: a FIFO with no writer yet reads as if at its end.
        struct pollfd ready = {self.mFd, POLLIN, 0};
        const int polled = poll(&ready, 1, kPollSliceMs);
        if (polled == 0 && !self.mWaitsCount && self.mDeadlineNs.load() != 0) {
            // A slow writer, not a stuck demuxer.
            self.mDeadlineNs.fetch_add(int64_t{kPollSliceMs} * 1000000);
        }
        if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
        if (polled < 0) {
            self.mReadErrno = errno;
            return AVERROR(self.mReadErrno);
        }
        const ssize_t n = read(self.mFd, buf, static_cast<size_t>(size));
        if (n > 0) {
            self.mBytesRead += n;
            return static_cast<int>(n);
        }
        if (n == 0) return AVERROR_EOF;
        if (errno == EINTR || errno == EAGAIN) continue;
        self.mReadErrno = errno;
        return AVERROR(self.mReadErrno);
    }
}

int64_t Demuxer::seekSource(void* opaque, int64_t offset, int whence) {
    const Demuxer& self = *static_cast<const Demuxer*>(opaque);
    if ((whence & AVSEEK_SIZE) != 0) {
        struct stat info;
        return fstat(self.mFd, &info) == 0 ? static_cast<int64_t>(info.st_size) : AVERROR(errno);
    }
    const off_t at = lseek(self.mFd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

void Demuxer::close() {
    avcodec_free_context(&mVideoDec);
    avcodec_free_context(&mAudioDec);
    av_packet_free(&mPacket);
    av_frame_free(&mFrame);
    avformat_close_input(&mFormat);
    if (mIo != nullptr) {
        // FFmpeg may have replaced the buffer it was given.
        av_freep(&mIo->buffer);
        avio_context_free(&mIo);
    }
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    mFifo = false;
    mOpenedBytes = -1;
    mMemory = nullptr;
    mMemorySize = 0;
    mMemoryAt = 0;
    mBytesRead = 0;
    mReadInterrupted = false;
    mReadErrno = 0;
    mName.clear();
    mSubtitlesAlone = false;
    mVideo = nullptr;
    mAudio = nullptr;
    mStartUs = 0;
    mSkipBeforeUs = 0;
    mDecodeErrorsInARow = 0;
    mPicturesDecoded = 0;
    mSoundFramesDecoded = 0;
    mReachedUs = -1;
    mDrained = false;
}

bool Demuxer::shrank(long long* openedBytes, long long* nowBytes) const {
    struct stat info;
    if (mFd < 0 || mOpenedBytes < 0 || fstat(mFd, &info) != 0) return false;
    *openedBytes = mOpenedBytes;
    *nowBytes = static_cast<long long>(info.st_size);
    return *nowBytes < *openedBytes;
}

bool Demuxer::seekable() const {
    return mFormat != nullptr && mFormat->pb != nullptr &&
           (mFormat->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
}

int64_t Demuxer::durationUs() const {
    if (mFormat == nullptr || mFormat->duration == AV_NOPTS_VALUE || mFormat->duration < 0) return -1;
    return mFormat->duration;
}

bool Demuxer::durationFromBitrate() const {
    return mFormat != nullptr && mFormat->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
}

AVRational Demuxer::frameRate() const {
    if (mVideo == nullptr) return {0, 1};
    AVRational rate = mVideo->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = mVideo->r_frame_rate;
    return rate;
}

bool Demuxer::variableFrameRate() const {
    if (mVideo == nullptr) return false;
    const AVRational base = mVideo->r_frame_rate;
    const AVRational average = mVideo->avg_frame_rate;
    if (base.num <= 0 || base.den <= 0 || average.num <= 0 || average.den <= 0) return false;
    // A container's rounding (an mkv's millisecond timestamps) stays well
    // within this.
    constexpr double kEvenSteps = 0.01;
    return std::fabs(av_q2d(base) / av_q2d(average) - 1.0) > kEvenSteps;
}

FieldOrder Demuxer::fieldOrder() const {
    if (mVideo == nullptr) return FieldOrder::Unknown;
    // The mixed orders (coded one way, shown the other) are read both ways
    // by the containers that carry them (a bottom-first Matroska says BT):
    // only that it has fields is taken from them.
    switch (mVideo->codecpar->field_order) {
        case AV_FIELD_PROGRESSIVE: return FieldOrder::Progressive;
        case AV_FIELD_TT: return FieldOrder::TopFirst;
        case AV_FIELD_BB: return FieldOrder::BottomFirst;
        case AV_FIELD_TB:
        case AV_FIELD_BT: return FieldOrder::Interlaced;
        default: return FieldOrder::Unknown;
    }
}

int Demuxer::rotation() const {
    int32_t matrix[9];
    bool mirror = false;
    if (!displayMatrix(mVideo, matrix, &mirror)) return 0;
    // Counterclockwise, as the matrix turns it; the picture is turned back.
    const double angle = -av_display_rotation_get(matrix);
    if (std::isnan(angle)) return 0;
    const int degrees = static_cast<int>(std::lround(angle / 90.0)) * 90 % 360;
    return degrees < 0 ? degrees + 360 : degrees;
}

bool Demuxer::mirrored() const {
    int32_t matrix[9];
    bool mirror = false;
    return displayMatrix(mVideo, matrix, &mirror) && mirror;
}

int Demuxer::openDecoder(const AVStream* stream, AVCodecContext** out) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return AVERROR_DECODER_NOT_FOUND;
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    if (dec == nullptr) return AVERROR(ENOMEM);
    int status = avcodec_parameters_to_context(dec, stream->codecpar);
    if (status >= 0) {
        dec->pkt_timebase = stream->time_base;
        dec->thread_count = 0;
        status = avcodec_open2(dec, codec, nullptr);
    }
    if (status < 0) {
        avcodec_free_context(&dec);
        return status;
    }
    *out = dec;
    return 0;
}

int Demuxer::openDecoders() {
    if (mFormat == nullptr) return AVERROR(EINVAL);
    if (mPacket == nullptr) mPacket = av_packet_alloc();
    mFrame = av_frame_alloc();
    if (mPacket == nullptr || mFrame == nullptr) return AVERROR(ENOMEM);
    int status = mVideo != nullptr ? openDecoder(mVideo, &mVideoDec) : 0;
    if (status < 0) return status;
    return mAudio != nullptr ? openDecoder(mAudio, &mAudioDec) : 0;
}

int64_t Demuxer::positionOf(int64_t ts, const AVStream* stream) const {
    if (ts == AV_NOPTS_VALUE || stream->time_base.num <= 0 || stream->time_base.den <= 0) return -1;
    // A damaged timestamp may lie anywhere in 64 bits: beyond any real
    // source it counts as unknown rather than overflow what is computed
    // from it.
    const int64_t us = av_rescale_q(ts, stream->time_base, kMicroseconds);
    if (us == AV_NOPTS_VALUE || us > kMaxPositionUs || us < -kMaxPositionUs) return -1;
    const int64_t position = us - mStartUs;
    return position > kMaxPositionUs ? -1 : position;
}

int64_t Demuxer::positionOf(const AVFrame* frame, const AVStream* stream) const {
    return positionOf(frame->best_effort_timestamp, stream);
}

int64_t Demuxer::positionOf(const AVPacket* packet, const AVStream* stream) const {
    return positionOf(packet->pts, stream);
}

int64_t Demuxer::frameUs(const AVPacket* packet) const {
    const int64_t fromPacket = packet->duration > 0 ? av_rescale_q(packet->duration, mVideo->time_base, kMicroseconds) : 0;
    if (fromPacket > 0 && fromPacket < kMaxPositionUs) return fromPacket;
    const AVRational rate = frameRate();
    // Unknown: a long frame's worth (10 a second), which errs on decoding.
    return rate.num > 0 && rate.den > 0 ? std::min(av_rescale(AV_TIME_BASE, rate.den, rate.num), kMaxPositionUs) : 100000;
}

int Demuxer::deliver(AVCodecContext* dec, const AVStream* stream, AVFrame* frame, FrameSink& sink) {
    const int64_t position = positionOf(frame, stream);
    // The picture's shape as a player shows it: the container's aspect (an
    // mkv's display size, a mov's pasp) wins over the bitstream's, as
    // FFmpeg's own tools judge it.
    if (dec == mVideoDec) {
        frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(mFormat, const_cast<AVStream*>(stream), frame);
        ++mPicturesDecoded;
    } else {
        ++mSoundFramesDecoded;
    }
    if (position > mReachedUs) mReachedUs = position;
    int status = 0;
    if (position < 0 || position >= mSkipBeforeUs) {
        status = dec == mVideoDec ? sink.onVideoFrame(frame, position)
                                  : sink.onAudioFrame(frame, position);
    }
    av_frame_unref(frame);
    return status;
}

int Demuxer::sendAndReceive(AVCodecContext* dec, const AVPacket* packet, const AVStream* stream,
                            FrameSink& sink) {
    int status = avcodec_send_packet(dec, packet);
    if (status == AVERROR(ENOMEM)) return status;
    if (status < 0 && status != AVERROR_EOF) {
        return ++mDecodeErrorsInARow > kMaxDecodeErrorsInARow ? status : 0;
    }
    for (;;) {
        status = avcodec_receive_frame(dec, mFrame);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
        if (status == AVERROR(ENOMEM)) return status;
        if (status < 0) {
            if (++mDecodeErrorsInARow > kMaxDecodeErrorsInARow) return status;
            continue;
        }
        mDecodeErrorsInARow = 0;
        status = deliver(dec, stream, mFrame, sink);
        if (status < 0) return status;
    }
}

int Demuxer::drain(FrameSink& sink) {
    mDrained = true;
    int status = mVideoDec != nullptr ? sendAndReceive(mVideoDec, nullptr, mVideo, sink) : 0;
    if (status >= 0 && mAudioDec != nullptr) status = sendAndReceive(mAudioDec, nullptr, mAudio, sink);
    return status < 0 ? status : AVERROR_EOF;
}

int Demuxer::decodeNext(FrameSink& sink) {
    if (mVideoDec == nullptr && mAudioDec == nullptr) return AVERROR(EINVAL);
    if (mDrained) return AVERROR_EOF;
    beginCall();
    int status = endCall(av_read_frame(mFormat, mPacket), "reading it");
    if (status == AVERROR_EOF) return drain(sink);
    if (status < 0) {
        av_packet_unref(mPacket);
        return status;
    }
    if (mVideo != nullptr && mPacket->stream_index == mVideo->index) {
        // Before the position a picture is only a reference for later ones:
        // one that nothing refers to is not decoded at all. References are
        // decoded in full (loop filter and all), or what follows would be
        // wrong. A picture within a frame of the position is decoded, so
        // that one whose packet's time is a rounding off its frame's is
        // never lost. The decoder (each of its threads too) takes the
        // setting with each packet.
        const int64_t position = positionOf(mPacket, mVideo);
        const bool preroll = mSkipPreroll && position >= 0 && position + frameUs(mPacket) < mSkipBeforeUs;
        mVideoDec->skip_frame = preroll ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        status = sendAndReceive(mVideoDec, mPacket, mVideo, sink);
    } else if (mAudio != nullptr && mPacket->stream_index == mAudio->index) {
        const int64_t position = positionOf(mPacket, mAudio);
        const int64_t length = av_rescale_q(mPacket->duration, mAudio->time_base, kMicroseconds);
        const int64_t end = length > 0 && length < kMaxPositionUs ? position + length : position;
        if (position < 0 || end >= mSkipBeforeUs - kAudioLeadUs) {
            status = sendAndReceive(mAudioDec, mPacket, mAudio, sink);
        }
    }
    av_packet_unref(mPacket);
    return status;
}

int Demuxer::seek(int64_t positionUs) {
    if (mFormat == nullptr) return AVERROR(EINVAL);
    const int64_t target = positionUs + mStartUs;
    beginCall();
    const int status = endCall(avformat_seek_file(mFormat, -1, INT64_MIN, target, target, 0), "a seek in it");
    if (status < 0) return status;
    if (mVideoDec != nullptr) avcodec_flush_buffers(mVideoDec);
    if (mAudioDec != nullptr) avcodec_flush_buffers(mAudioDec);
    mSkipBeforeUs = positionUs;
    mDecodeErrorsInARow = 0;
    mDrained = false;
    return 0;
}

}  // namespace transcoder_client
}  // namespace android
