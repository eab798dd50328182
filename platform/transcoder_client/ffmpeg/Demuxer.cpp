#include "Demuxer.h"

#include <string>

extern "C" {
#include <libavutil/avutil.h>
}

namespace android {
namespace transcoder_client {

namespace {

// Undecodable packets are skipped; this many in a row means the stream
// cannot go on.
constexpr int kMaxDecodeErrorsInARow = 64;
constexpr AVRational kMicroseconds = {1, 1000000};

bool isVideo(const AVStream* stream) {
    return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

}  // namespace

Demuxer::~Demuxer() { close(); }

int Demuxer::open(const char* path) {
    close();
    if (path == nullptr || path[0] == '\0') return AVERROR(EINVAL);
    // Only local files: the "file:" prefix keeps a path that looks like a
    // URL from reaching the network, and the whitelist keeps playlists from
    // pulling in other protocols.
    const std::string url = std::string("file:") + path;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int status = avformat_open_input(&mFormat, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (status < 0) return status;
    status = avformat_find_stream_info(mFormat, nullptr);
    if (status < 0) {
        close();
        return status;
    }
    for (unsigned i = 0; i < mFormat->nb_streams; ++i) {
        const AVStream* stream = mFormat->streams[i];
        if (mVideo == nullptr && isVideo(stream)) mVideo = stream;
        if (mAudio == nullptr && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) mAudio = stream;
    }
    if (mVideo == nullptr) {
        close();
        return AVERROR_STREAM_NOT_FOUND;
    }
    mStartUs = mFormat->start_time != AV_NOPTS_VALUE ? mFormat->start_time : 0;
    return 0;
}

void Demuxer::close() {
    avcodec_free_context(&mVideoDec);
    avcodec_free_context(&mAudioDec);
    av_packet_free(&mPacket);
    av_frame_free(&mFrame);
    avformat_close_input(&mFormat);
    mVideo = nullptr;
    mAudio = nullptr;
    mStartUs = 0;
    mSkipBeforeUs = 0;
    mDecodeErrorsInARow = 0;
    mDrained = false;
}

bool Demuxer::seekable() const {
    return mFormat != nullptr && mFormat->pb != nullptr &&
           (mFormat->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
}

int64_t Demuxer::durationUs() const {
    if (mFormat == nullptr || mFormat->duration == AV_NOPTS_VALUE || mFormat->duration < 0) return -1;
    return mFormat->duration;
}

AVRational Demuxer::frameRate() const {
    if (mVideo == nullptr) return {0, 1};
    AVRational rate = mVideo->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = mVideo->r_frame_rate;
    return rate;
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
    mPacket = av_packet_alloc();
    mFrame = av_frame_alloc();
    if (mPacket == nullptr || mFrame == nullptr) return AVERROR(ENOMEM);
    int status = openDecoder(mVideo, &mVideoDec);
    if (status < 0) return status;
    return mAudio != nullptr ? openDecoder(mAudio, &mAudioDec) : 0;
}

int64_t Demuxer::positionOf(const AVFrame* frame, const AVStream* stream) const {
    const int64_t ts = frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) return -1;
    return av_rescale_q(ts, stream->time_base, kMicroseconds) - mStartUs;
}

int Demuxer::deliver(AVCodecContext* dec, const AVStream* stream, AVFrame* frame, FrameSink& sink) {
    const int64_t position = positionOf(frame, stream);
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
    int status = sendAndReceive(mVideoDec, nullptr, mVideo, sink);
    if (status >= 0 && mAudioDec != nullptr) status = sendAndReceive(mAudioDec, nullptr, mAudio, sink);
    return status < 0 ? status : AVERROR_EOF;
}

int Demuxer::decodeNext(FrameSink& sink) {
    if (mVideoDec == nullptr) return AVERROR(EINVAL);
    if (mDrained) return AVERROR_EOF;
    int status = av_read_frame(mFormat, mPacket);
    if (status == AVERROR_EOF) return drain(sink);
    if (status < 0) return status;
    if (mPacket->stream_index == mVideo->index) {
        status = sendAndReceive(mVideoDec, mPacket, mVideo, sink);
    } else if (mAudio != nullptr && mPacket->stream_index == mAudio->index) {
        status = sendAndReceive(mAudioDec, mPacket, mAudio, sink);
    }
    av_packet_unref(mPacket);
    return status;
}

int Demuxer::seek(int64_t positionUs) {
    if (mFormat == nullptr) return AVERROR(EINVAL);
    const int64_t target = positionUs + mStartUs;
    const int status = avformat_seek_file(mFormat, -1, INT64_MIN, target, target, 0);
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
