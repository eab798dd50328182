#include "TsMuxer.h"

#include <algorithm>

extern "C" {
#include <libavutil/mem.h>
}

namespace android {
namespace transcoder_client {

namespace {

constexpr int kTsPayloadBytes = kTsPacketBytes - 4;
constexpr int kPesHeaderBytes = 19;        // with PTS and DTS
constexpr int kAudioPesPayloadBytes = 2930;  // what the muxer gathers per audio PES
constexpr double kTablesPerSecond = 22.0;  // PAT and PMT every 0.1 s, SDT every 0.5 s
// Lets the muxer gather up to half of it of sound into one PES (without it,
// every AAC frame takes a packet of its own, mostly stuffing) and gives
// decoders that much room between clock and decoding time. The muxer shifts
// every timestamp by twice this, which keeps them within half a second of
// the source's positions.
constexpr int kMuxDelayUs = 250000;
constexpr AVRational kMicroseconds = {1, 1000000};

// How far before a stream's first position its first decoding timestamp
// lies: the pictures x264 holds back for reordering, and the AAC encoder's
// priming samples.
int64_t leadUs(const AVCodecContext* video, const AVCodecContext* audio) {
    int64_t lead = video != nullptr ? av_rescale_q(video->has_b_frames, video->time_base, kMicroseconds) : 0;
    if (audio != nullptr) {
        lead = std::max(lead, av_rescale_q(audio->initial_padding, audio->time_base, kMicroseconds));
    }
    return lead;
}

}  // namespace

long long TsMuxer::estimateBytes(int64_t durationUs, int videoBitrate, int audioBitrate,
                                 AVRational frameRate) {
    const double seconds = durationUs / 1e6;
    const double videoBytes = videoBitrate * seconds / 8.0;
    const double audioBytes = audioBitrate * seconds / 8.0;
    // One PES per picture and one per gathered run of sound; each ends in a
    // packet that is half stuffing on average.
    const double pictures = seconds * (frameRate.den > 0 ? av_q2d(frameRate) : 30.0);
    const double audioPes = audioBytes / kAudioPesPayloadBytes;
    const double pes = pictures + audioPes;
    const double payload = videoBytes + audioBytes + pes * kPesHeaderBytes;
    const double packets = payload / kTsPayloadBytes + pes * 0.5 + seconds * kTablesPerSecond;
    return static_cast<long long>(packets + 0.5) * kTsPacketBytes;
}

int TsMuxer::writeToRing(void* opaque, uint8_t* data, int size) {
    TsMuxer* self = static_cast<TsMuxer*>(opaque);
    return self->mRing->write(data, static_cast<size_t>(size)) ? size : AVERROR_EXIT;
}

int TsMuxer::addStream(const AVCodecContext* encoder) {
    AVStream* stream = avformat_new_stream(mFormat, nullptr);
    if (stream == nullptr) return AVERROR(ENOMEM);
    const int status = avcodec_parameters_from_context(stream->codecpar, encoder);
    if (status < 0) return status;
    stream->time_base = encoder->time_base;
    return stream->index;
}

int TsMuxer::open(BufferRing& ring, const AVCodecContext* video, const AVCodecContext* audio) {
    close();
    mRing = &ring;
    int status = avformat_alloc_output_context2(&mFormat, nullptr, "mpegts", nullptr);
    if (status < 0) return status;
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kOutputBufferBytes));
    if (buffer == nullptr) return AVERROR(ENOMEM);
    mIo = avio_alloc_context(buffer, kOutputBufferBytes, 1, this, nullptr, &TsMuxer::writeToRing, nullptr);
    if (mIo == nullptr) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    mFormat->pb = mIo;
    mFormat->max_delay = kMuxDelayUs;
    mFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    // A source position gets the same timestamp in every stream, from the
    // start or after a seek, so that a player can join pieces of both.
    // FFmpeg's own shift of negative timestamps would move only a stream
    // from the start (whose first decoding time the encoders put before 0),
    // by the encoders' lead. The muxer's delay covers that lead instead;
    // where it does not (below 8 pictures a second), every stream is moved
    // by the rest alike, or the clock references would go below 0.
    mFormat->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    mShiftUs = std::max<int64_t>(0, leadUs(video, audio) - kMuxDelayUs);

    if (video != nullptr) {
        status = addStream(video);
        if (status < 0) return status;
        mStreams[0] = mFormat->streams[status];
    }
    if (audio != nullptr) {
        status = addStream(audio);
        if (status < 0) return status;
        mStreams[1] = mFormat->streams[status];
    }
    return avformat_write_header(mFormat, nullptr);
}

int TsMuxer::writePacket(AVPacket* packet, AVRational tb, Track track) {
    AVStream* stream = mStreams[static_cast<int>(track)];
    if (mFormat == nullptr || stream == nullptr) return AVERROR(EINVAL);
    packet->stream_index = stream->index;
    av_packet_rescale_ts(packet, tb, stream->time_base);
    if (mShiftUs > 0) {
        const int64_t shift = av_rescale_q(mShiftUs, kMicroseconds, stream->time_base);
        if (packet->pts != AV_NOPTS_VALUE) packet->pts += shift;
        if (packet->dts != AV_NOPTS_VALUE) packet->dts += shift;
    }
    return av_interleaved_write_frame(mFormat, packet);
}

int TsMuxer::finish() {
    if (mFormat == nullptr) return AVERROR(EINVAL);
    int status = av_write_trailer(mFormat);
    if (status >= 0) {
        avio_flush(mIo);
        status = mIo->error;
    }
    if (status >= 0) mRing->flushPartial();
    return status;
}

void TsMuxer::close() {
    if (mFormat != nullptr) {
        avformat_free_context(mFormat);
        mFormat = nullptr;
    }
    if (mIo != nullptr) {
        av_freep(&mIo->buffer);
        avio_context_free(&mIo);
    }
    mStreams[0] = mStreams[1] = nullptr;
}

}  // namespace transcoder_client
}  // namespace android
