#ifndef OKU_FFMPEG_DEMUXER_H
#define OKU_FFMPEG_DEMUXER_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "Deinterlacer.h"
#include "SourceFile.h"

namespace android {
namespace transcoder_client {

// Receives decoded frames with their position in the source, in
// microseconds from its start. A negative answer stops the decoding and is
// passed on.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual int onVideoFrame(AVFrame* frame, int64_t positionUs) = 0;
    virtual int onAudioFrame(AVFrame* frame, int64_t positionUs) = 0;
};

// The source: its container, its video stream and one of its sound tracks
// (the one flagged default, else the first, unless another is chosen;
// either may be missing, not both), and their decoders. Used by one thread at a time, but for interrupt().
//
// The source is a regular file or a FIFO, read through a descriptor opened
// without blocking: every wait for data is a poll that also watches the
// interrupt and, while opening, the bound, so that no read can hold its
// thread for good (a read(2) that blocks could not be taken back).
class Demuxer {
public:
    // How long opening and probing may take: a FIFO that nobody writes
    // must not hold the caller.
    static constexpr std::chrono::seconds kOpenBound = kSourceOpenBound;
    // How long one read or seek may keep the container's demuxer busy: a
    // damaged file can send it into a loop that never ends. Waiting for a
    // FIFO's slow writer does not count.
    static constexpr std::chrono::seconds kCallBound{10};
    // A declared duration beyond this (over a year) is no real source's;
    // its size estimate would be no storage's.
    static constexpr int64_t kMaxDurationUs = int64_t{1} << 45;

    Demuxer() = default;
    ~Demuxer();

    // Opens and probes a local regular file or FIFO within kOpenBound.
    // 0, or a negative errno, logged with the path and the cause: the file
    // system's (-ENOENT, -EACCES, ...), -EISDIR, -ENODEV for any other kind
    // of file, -ETIMEDOUT when not probed in time (a FIFO with no writer),
    // -EINVAL when it is not media, -ENODATA when it has neither video nor
    // sound (cover art is no video), -EIO and the like when a read fails,
    // -ENOMEM.
    int open(const char* path);
    // The same with a descriptor opened by someone else (it is this
    // demuxer's from now on, also when refused); name serves the probe and
    // the log lines.
    int open(int fd, const char* name);
    // The same for a source that may hold subtitles alone (a file of
    // subtitles beside a film), which open() refuses as no media.
    int openSubtitles(int fd, const char* name);
    // The same over bytes in memory, which must outlive the demuxer's use
    // of them (the fuzzer's way in).
    int open(const uint8_t* data, size_t size, const char* name);
    void close();
    bool isOpen() const { return mFormat != nullptr; }

    // From any thread: a read of the source, waiting or not, fails at once
    // with AVERROR_EXIT until resume() or the next open().
    void interrupt() { mInterrupted.store(true); }
    void resume() { mInterrupted.store(false); }

    bool seekable() const;
    // -1 when the container does not tell.
    int64_t durationUs() const;
    // The duration is FFmpeg's guess from the file's size and bitrate.
    bool durationFromBitrate() const;
    // The container as probed, for describing the source.
    const AVFormatContext* format() const { return mFormat; }
    const AVStream* videoStream() const { return mVideo; }  // null when none
    const AVStream* audioStream() const { return mAudio; }  // null when none
    AVRational frameRate() const;

    // Sound and subtitle tracks are counted by kind, in the container's
    // order, 0 first, as the probe lists them.
    int audioTrackCount() const { return countOf(AVMEDIA_TYPE_AUDIO); }
    int subtitleTrackCount() const { return countOf(AVMEDIA_TYPE_SUBTITLE); }
    // The n-th sound track becomes the one decoded; false (nothing changed)
    // when there is none. Before openDecoders().
    bool chooseAudioTrack(int n);
    // The n-th subtitle track; null when there is none.
    const AVStream* subtitleTrack(int n) const { return nthOf(AVMEDIA_TYPE_SUBTITLE, n); }
    // Hands every packet of `stream` to `take`, from the source's start to
    // its end, and then goes back to the start (a seekable source only);
    // the other streams' packets are skipped. Each read within kCallBound.
    // 0, or the AVERROR that ended it (`take`'s own negative answers too).
    // The other streams are discarded meanwhile, so that a container that
    // can (MP4, TS) skips their bytes.
    template <typename Take>
    int readWholeStream(const AVStream* stream, Take take) {
        int status = rewind();
        const std::vector<AVDiscard> kept = discardAllBut(stream);
        while (status >= 0) {
            beginCall();
            status = endCall(av_read_frame(mFormat, mPacket), "reading it");
            if (status >= 0 && mPacket->stream_index == stream->index) status = take(mPacket);
            av_packet_unref(mPacket);
        }
        restoreDiscard(kept);
        const int back = rewind();
        return status == AVERROR_EOF ? back : status;
    }
    // The pictures do not come at even steps (a phone's recording): the
    // container's base rate and its average differ.
    bool variableFrameRate() const;
    // What the video stream says of its fields.
    FieldOrder fieldOrder() const;
    // Degrees clockwise that turn the video upright (its display matrix):
    // 0, 90, 180 or 270, after mirroring it when mirrored() says so.
    int rotation() const;
    // The display matrix mirrors the stored picture left to right (before
    // it turns it).
    bool mirrored() const;

    // AVERROR_DECODER_NOT_FOUND or another AVERROR when a decoder cannot be
    // had.
    int openDecoders();
    const AVCodecContext* videoDecoder() const { return mVideoDec; }
    const AVCodecContext* audioDecoder() const { return mAudioDec; }

    // Reads one packet and hands its frames to the sink; at the end drains
    // the decoders and answers AVERROR_EOF. AVERROR(ETIMEDOUT), logged, when
    // the read passed kCallBound.
    int decodeNext(FrameSink& sink);
    // What the source gave since it was opened, for judging its end: the
    // pictures decoded (also those skipped on the way to a seek's
    // position), and the furthest position of any decoded frame (-1: none).
    long long picturesDecoded() const { return mPicturesDecoded; }
    long long soundFramesDecoded() const { return mSoundFramesDecoded; }
    int64_t reachedUs() const { return mReachedUs; }
    // The regular file is now shorter than when it was opened (written
    // over by someone else); its sizes then and now.
    bool shrank(long long* openedBytes, long long* nowBytes) const;
    // Where the packet is shown, in microseconds from the source's start
    // (as the frames handed on are); -1 when it does not tell.
    int64_t positionOf(const AVPacket* packet, const AVStream* stream) const;
    // Moves to positionUs (or the key frame before it) and empties the
    // decoders; frames before positionUs are not handed on. On the way there
    // only what later pictures are built on is decoded, and the sound only
    // from shortly before it. AVERROR(ETIMEDOUT), logged, past kCallBound.
    int seek(int64_t positionUs);
    // Whether the way to a seek's position decodes only what later pictures
    // are built on (so by default); off, every picture is decoded, which
    // gives the same pictures from the position on, only later.
    void setSkipPreroll(bool skip) { mSkipPreroll = skip; }

private:
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    int countOf(AVMediaType type) const;
    const AVStream* nthOf(AVMediaType type, int n) const;
    int rewind();
    // Each stream's discard setting before, all but `stream` set to discard all.
    std::vector<AVDiscard> discardAllBut(const AVStream* stream);
    void restoreDiscard(const std::vector<AVDiscard>& kept);
    int openWith(const char* name, int (Demuxer::*adopt)(const char*));
    int adoptFile(const char* name);
    int adoptMemory(const char* name);
    int probe(const char* path);
    int timedOut(const char* path);
    // A read or seek: bounded by kCallBound, its waits for data not counted.
    void beginCall();
    int endCall(int status, const char* what);
    bool interrupted() const;
    static int readSource(void* opaque, uint8_t* buf, int size);
    static int64_t seekSource(void* opaque, int64_t offset, int whence);
    static int checkInterrupt(void* opaque);
    static int readMemory(void* opaque, uint8_t* buf, int size);
    static int64_t seekMemory(void* opaque, int64_t offset, int whence);

    int openDecoder(const AVStream* stream, AVCodecContext** out);
    int sendAndReceive(AVCodecContext* dec, const AVPacket* packet, const AVStream* stream,
                       FrameSink& sink);
    int deliver(AVCodecContext* dec, const AVStream* stream, AVFrame* frame, FrameSink& sink);
    int drain(FrameSink& sink);
    int64_t positionOf(int64_t ts, const AVStream* stream) const;
    int64_t positionOf(const AVFrame* frame, const AVStream* stream) const;
    // How long the video packet's picture is shown, in microseconds.
    int64_t frameUs(const AVPacket* packet) const;

    int mFd = -1;
    bool mFifo = false;
    long long mOpenedBytes = -1;     // a regular file's size when opened
    const uint8_t* mMemory = nullptr;  // or the source in memory
    size_t mMemorySize = 0;
    size_t mMemoryAt = 0;
    AVIOContext* mIo = nullptr;      // ours, not the container's
    int64_t mBytesRead = 0;
    bool mReadInterrupted = false;   // a read gave up on the interrupt or the bound
    int mReadErrno = 0;              // of the last failed read
    std::atomic<bool> mInterrupted{false};
    std::atomic<int64_t> mDeadlineNs{0};  // steady clock; 0 outside open, reads and seeks
    bool mWaitsCount = false;        // waiting for data counts against the deadline (opening)
    std::string mName;               // for the log lines
    bool mSubtitlesAlone = false;    // opened by openSubtitles()
    AVFormatContext* mFormat = nullptr;
    const AVStream* mVideo = nullptr;
    const AVStream* mAudio = nullptr;
    AVCodecContext* mVideoDec = nullptr;
    AVCodecContext* mAudioDec = nullptr;
    AVPacket* mPacket = nullptr;
    AVFrame* mFrame = nullptr;
    int64_t mStartUs = 0;            // the container's first timestamp
    int64_t mSkipBeforeUs = 0;       // after a seek: frames before this are dropped
    int mDecodeErrorsInARow = 0;
    long long mPicturesDecoded = 0;
    long long mSoundFramesDecoded = 0;
    int64_t mReachedUs = -1;
    bool mDrained = false;
    bool mSkipPreroll = true;
};

}  // namespace transcoder_client
}  // namespace android

#endif
