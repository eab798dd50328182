#ifndef OKU_FFMPEG_DEMUXER_H
#define OKU_FFMPEG_DEMUXER_H

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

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

// The source: its container, its video stream and its first audio stream,
// and their decoders. Used by one thread at a time.
class Demuxer {
public:
    Demuxer() = default;
    ~Demuxer();

    // Opens and probes a local file; an AVERROR, AVERROR_STREAM_NOT_FOUND
    // when it has no video.
    int open(const char* path);
    void close();
    bool isOpen() const { return mFormat != nullptr; }

    bool seekable() const;
    // -1 when the container does not tell.
    int64_t durationUs() const;
    const AVStream* videoStream() const { return mVideo; }
    const AVStream* audioStream() const { return mAudio; }  // null when none
    AVRational frameRate() const;

    // AVERROR_DECODER_NOT_FOUND or another AVERROR when a decoder cannot be
    // had.
    int openDecoders();
    const AVCodecContext* videoDecoder() const { return mVideoDec; }
    const AVCodecContext* audioDecoder() const { return mAudioDec; }

    // Reads one packet and hands its frames to the sink; at the end drains
    // the decoders and answers AVERROR_EOF.
    int decodeNext(FrameSink& sink);
    // Moves to positionUs (or the key frame before it) and empties the
    // decoders; frames before positionUs are not handed on.
    int seek(int64_t positionUs);

private:
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    int openDecoder(const AVStream* stream, AVCodecContext** out);
    int sendAndReceive(AVCodecContext* dec, const AVPacket* packet, const AVStream* stream,
                       FrameSink& sink);
    int deliver(AVCodecContext* dec, const AVStream* stream, AVFrame* frame, FrameSink& sink);
    int drain(FrameSink& sink);
    int64_t positionOf(const AVFrame* frame, const AVStream* stream) const;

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
    bool mDrained = false;
};

}  // namespace transcoder_client
}  // namespace android

#endif
