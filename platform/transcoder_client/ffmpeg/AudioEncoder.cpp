/*
 * Turns decoded sound into AAC packets. Each frame passes through the resampler, is clipped as
 * planar float and waits in a FIFO, from which encodeFifo() cuts encoder-sized frames and hands
 * the encoder to drainEncoder() with the PacketWriter. open() has to succeed before encode(); a
 * null frame then ends the stream by emptying the resampler, the FIFO and the encoder, in that
 * order. Timestamps count output samples from the first frame's position, so the positions of
 * later frames are not used.
 */
#include "AudioEncoder.h"

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <android/log.h>

#include "Log.h"

namespace android {
namespace transcoder_client {

namespace {

constexpr int kStereoBitrate = 128000;
constexpr int kMonoBitrate = 64000;
// At most this many bits per sample and channel (1.5 at full rate): the
// encoder's own ceiling (6 bits) at a low rate sends its rate control into
// a search that takes minutes, and buys nothing the ear hears.
constexpr int kBitsPerSampleTimesTwo = 3;
constexpr int kFallbackRate = 48000;
constexpr AVRational kMicroseconds = {1, 1000000};

int outputChannels(int sourceChannels) { return sourceChannels == 1 ? 1 : 2; }

}  // namespace

// Only an exact match in the encoder's zero-terminated list keeps the source's rate. Anything
// else, including 0 for an unknown rate, gives the fallback and not the nearest listed rate.
int AudioEncoder::rateFor(int sourceRate) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    for (const int* rate = codec != nullptr ? codec->supported_samplerates : nullptr; rate != nullptr && *rate != 0;
         ++rate) {
        if (*rate == sourceRate) return sourceRate;
    }
    return kFallbackRate;
}

int AudioEncoder::bitrateFor(int channels, int sourceRate) {
    const int out = outputChannels(channels);
    // If the encoder lists 8000 Hz, mono there has a ceiling of 8000 * 1 * 3 / 2 = 12000 bit/s,
    // which replaces the 64000. Stereo at 48000 Hz has a ceiling of 144000, so the usual 128000
    // stands.
    const long long ceiling = static_cast<long long>(rateFor(sourceRate)) * out * kBitsPerSampleTimesTwo / 2;
    return static_cast<int>(std::min<long long>(out == 1 ? kMonoBitrate : kStereoBitrate, ceiling));
}

// Can be called again on a used object, since it closes first. After an error, whatever was
// allocated stays until the next open(), close() or the destructor.
int AudioEncoder::open(const AVCodecContext* decoder, const char* name) {
    close();
    mName = name != nullptr ? name : "";
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return AVERROR_ENCODER_NOT_FOUND;
    mEncoder = avcodec_alloc_context3(codec);
    mFrame = av_frame_alloc();
    mPacket = av_packet_alloc();
    if (mEncoder == nullptr || mFrame == nullptr || mPacket == nullptr) return AVERROR(ENOMEM);

    const int channels = outputChannels(decoder->ch_layout.nb_channels);
    av_channel_layout_default(&mEncoder->ch_layout, channels);
    mEncoder->sample_rate = rateFor(decoder->sample_rate);
    mEncoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    mEncoder->bit_rate = bitrateFor(channels, decoder->sample_rate);
    // One tick is one output sample, which lets encodeFifo() advance the timestamp by a plain
    // sample count.
    mEncoder->time_base = {1, mEncoder->sample_rate};
    int status = avcodec_open2(mEncoder, codec, nullptr);
    if (status < 0) return status;

    // Has to follow avcodec_open2(), which sets frame_size. Four frames is only the starting
    // capacity: av_audio_fifo_write() enlarges the FIFO when needed.
    mFifo = av_audio_fifo_alloc(mEncoder->sample_fmt, channels, mEncoder->frame_size * 4);
    if (mFifo == nullptr) return AVERROR(ENOMEM);
    mNextPts = AV_NOPTS_VALUE;
    return 0;
}

// The clipping report uses mName, so open() calls this before it stores the new name. A second
// call finds null pointers and a zero count and does nothing more.
void AudioEncoder::close() {
    if (mClippedSamples > 0) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag, "source \"%s\": %lld samples of its sound lay beyond full scale and were clipped",
                            mName.c_str(), mClippedSamples);
    }
    mClippedSamples = 0;
    avcodec_free_context(&mEncoder);
    forgetResampler();
    if (mFifo != nullptr) av_audio_fifo_free(mFifo);
    mFifo = nullptr;
    av_frame_free(&mFrame);
    av_packet_free(&mPacket);
}

void AudioEncoder::forgetResampler() {
    swr_free(&mResampler);
    av_channel_layout_uninit(&mInLayout);
    mInRate = 0;
    // No real sample format is -1, so the next frame cannot match the forgotten input.
    mInFormat = -1;
}

// Keeps the resampler while rate, sample format and channel layout stay the same, and builds a new
// one when a frame differs in one of them. The limits are checked only on a rebuild, because a
// matching frame has the values that passed before.
int AudioEncoder::configureResampler(const AVFrame* frame) {
    if (mResampler != nullptr && frame->sample_rate == mInRate && frame->format == mInFormat &&
        av_channel_layout_compare(&frame->ch_layout, &mInLayout) == 0) {
        return 0;
    }
    forgetResampler();
    const int channels = frame->ch_layout.nb_channels;
    if (frame->sample_rate <= 0 || frame->sample_rate > kMaxSourceRate || channels <= 0 ||
        channels > kMaxSourceChannels) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "source \"%s\": its sound comes at %d Hz in %d channels, beyond any real source "
                            "(%d Hz, %d channels at most): the run ends",
                            mName.c_str(), frame->sample_rate, channels, kMaxSourceRate, kMaxSourceChannels);
        return AVERROR_INVALIDDATA;
    }
    // A layout of unspecified order tells only the number of channels. The default layout for that
    // number gives the resampler positions to mix from: two channels are taken as stereo.
    AVChannelLayout inLayout = {};
    int status = frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC
                     ? av_channel_layout_copy(&inLayout, &frame->ch_layout)
                     : (av_channel_layout_default(&inLayout, frame->ch_layout.nb_channels), 0);
    if (status < 0) return status;
    status = swr_alloc_set_opts2(&mResampler, &mEncoder->ch_layout, mEncoder->sample_fmt,
                                 mEncoder->sample_rate, &inLayout,
                                 static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                 nullptr);
    if (status >= 0) status = swr_init(mResampler);
    if (status < 0) {
        // Allocated but not set up: libswresample asserts on any later use
        // (a drain at the end), so it is freed and nothing is remembered.
        swr_free(&mResampler);
        av_channel_layout_uninit(&inLayout);
        return status;
    }
    // A plain struct copy hands over whatever the layout owns, so inLayout is not uninitialised
    // here; forgetResampler() does that later through mInLayout.
    mInLayout = inLayout;
    mInRate = frame->sample_rate;
    mInFormat = frame->format;
    return 0;
}

// A null frame passes no input and so draws out the samples the resampler still holds back. The
// room asked for is an upper bound, and only the samples really produced are clipped and stored.
int AudioEncoder::resampleIntoFifo(const AVFrame* frame) {
    const int inSamples = frame != nullptr ? frame->nb_samples : 0;
    const int room = swr_get_out_samples(mResampler, inSamples);
    if (room <= 0) return 0;
    uint8_t** samples = nullptr;
    int status = av_samples_alloc_array_and_samples(&samples, nullptr, mEncoder->ch_layout.nb_channels,
                                                    room, mEncoder->sample_fmt, 0);
    if (status < 0) return status;
    const int produced = swr_convert(mResampler, samples, room,
                                     frame != nullptr ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                                     inSamples);
    status = produced;
    if (produced > 0) {
        clipToFullScale(samples, produced);
        status = av_audio_fifo_write(mFifo, reinterpret_cast<void**>(samples), produced);
    }
    // The sample block and the array of plane pointers are separate allocations. The block goes
    // first, as its address is read from the array.
    av_freep(&samples[0]);
    av_freep(&samples);
    return status < 0 ? status : 0;
}

// The resampler's output is planar float, whose full scale is [-1, 1].
void AudioEncoder::clipToFullScale(uint8_t** planes, int samples) {
    for (int c = 0; c < mEncoder->ch_layout.nb_channels; ++c) {
        float* plane = reinterpret_cast<float*>(planes[c]);
        for (int i = 0; i < samples; ++i) {
            const float v = plane[i];
            // NaN fails both comparisons and so reaches the correction, where it fails both again
            // and becomes 0. Of the ordinary values, 1.7 becomes 1 and -3 becomes -1. The count is
            // per channel, so one instant clipped in both stereo channels adds two.
            if (v >= -1.0f && v <= 1.0f) continue;
            plane[i] = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : 0.0f;  // NaN to silence
            ++mClippedSamples;
        }
    }
}

// Without all, a remainder shorter than a frame waits for more sound. With a frame size of 1024
// and 2500 samples queued, two frames go out and 452 samples stay; with all, those 452 follow as a
// short last frame.
int AudioEncoder::encodeFifo(bool all, PacketWriter& out) {
    const int frameSize = mEncoder->frame_size;
    while (av_audio_fifo_size(mFifo) >= frameSize || (all && av_audio_fifo_size(mFifo) > 0)) {
        const int count = std::min(frameSize, av_audio_fifo_size(mFifo));
        // The encoder may still hold a reference to the previous frame's samples, so each round
        // takes a new buffer. Unreferencing also resets the fields, and av_frame_get_buffer()
        // needs format, layout and sample count set again before it.
        av_frame_unref(mFrame);
        mFrame->nb_samples = count;
        mFrame->format = mEncoder->sample_fmt;
        mFrame->sample_rate = mEncoder->sample_rate;
        int status = av_channel_layout_copy(&mFrame->ch_layout, &mEncoder->ch_layout);
        if (status >= 0) status = av_frame_get_buffer(mFrame, 0);
        if (status < 0) return status;
        if (av_audio_fifo_read(mFifo, reinterpret_cast<void**>(mFrame->data), count) < count) {
            return AVERROR(EIO);
        }
        mFrame->pts = mNextPts;
        mNextPts += count;
        status = avcodec_send_frame(mEncoder, mFrame);
        if (status < 0) return status;
        // Draining after each frame takes out the finished packets, so that the encoder can accept
        // the next frame.
        status = drainEncoder(mEncoder, mPacket, out, Track::Audio);
        if (status < 0) return status;
    }
    return 0;
}

int AudioEncoder::encode(const AVFrame* frame, int64_t positionUs, PacketWriter& out) {
    if (mEncoder == nullptr) return AVERROR(EINVAL);
    if (frame == nullptr) {
        int status = mResampler != nullptr ? resampleIntoFifo(nullptr) : 0;
        // mNextPts is still unset when no frame ever came; the FIFO is then skipped and only the
        // encoder is drained.
        if (status >= 0 && mNextPts != AV_NOPTS_VALUE) status = encodeFifo(true, out);
        if (status < 0) return status;
        status = avcodec_send_frame(mEncoder, nullptr);
        // AVERROR_EOF means the encoder was already told to finish, so a repeated drain is not an
        // error.
        if (status < 0 && status != AVERROR_EOF) return status;
        return drainEncoder(mEncoder, mPacket, out, Track::Audio);
    }
    // The sound is laid end to end from the first frame's position on, so
    // that the encoder sees no gaps or overlaps.
    if (mNextPts == AV_NOPTS_VALUE) {
        // At 48000 Hz a first frame at 500000 us starts at sample 24000. A negative position
        // counts as the start, 0.
        mNextPts = positionUs >= 0 ? av_rescale_q(positionUs, kMicroseconds, mEncoder->time_base) : 0;
    }
    int status = configureResampler(frame);
    if (status >= 0) status = resampleIntoFifo(frame);
    if (status >= 0) status = encodeFifo(false, out);
    return status;
}

}  // namespace transcoder_client
}  // namespace android
