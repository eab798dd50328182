#include "VideoEncoder.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <string>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace android {
namespace transcoder_client {

namespace {

constexpr AVRational kMicroseconds = {1, 1000000};
constexpr int kGopSeconds = 2;
constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kBlackChroma = 128;
// Further than this from the picture before, a picture's timestamp is taken
// as broken (as FFmpeg's command line judges a transport stream's).
constexpr int64_t kMaxGapUs = 10000000;
// Pictures at uneven steps keep their time to the transport stream's
// clock; at most 60 a second reach the encoder, with some slack for a
// recording's jitter.
constexpr AVRational kVariableTimeBase = {1, 90000};
constexpr int64_t kVariableMinStepUs = 15000;
// More than a position's rounding to microseconds, far less than any slot.
constexpr int64_t kTieUs = 2;

int even(double value) { return 2 * static_cast<int>(std::lround(value / 2.0)); }

// One plane of `width` x `height` (the unturned picture's), mirrored left to
// right when asked, then turned clockwise by `rotation` degrees into `to`:
// each source row lands as a row (none, a half) or a column (a quarter),
// from its first pixel's place on.
void turnPlane(const uint8_t* from, int fromStride, int width, int height, uint8_t* to, int toStride,
               int rotation, bool mirror) {
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = from + y * fromStride;
        ptrdiff_t at;
        ptrdiff_t step;
        if (rotation == 0) {
            at = static_cast<ptrdiff_t>(y) * toStride;
            step = 1;
        } else if (rotation == 90) {
            at = height - 1 - y;
            step = toStride;
        } else if (rotation == 180) {
            at = static_cast<ptrdiff_t>(height - 1 - y) * toStride + width - 1;
            step = -1;
        } else {  // 270
            at = static_cast<ptrdiff_t>(width - 1) * toStride + y;
            step = -toStride;
        }
        if (mirror) {
            // The row's last pixel goes where its first would have.
            at += step * (width - 1);
            step = -step;
        }
        for (int x = 0; x < width; ++x, at += step) to[at] = row[x];
    }
}

}  // namespace

PictureRect fitPicture(int frameWidth, int frameHeight, int srcWidth, int srcHeight,
                       AVRational srcSampleAspect, bool keepAspect) {
    if (!keepAspect || srcWidth <= 0 || srcHeight <= 0) return {0, 0, frameWidth, frameHeight};
    double sar = srcSampleAspect.num > 0 && srcSampleAspect.den > 0 ? av_q2d(srcSampleAspect) : 1.0;
    const double sourceShape = srcWidth * sar / srcHeight;
    const double frameShape = static_cast<double>(frameWidth) / frameHeight;
    int width = frameWidth;
    int height = frameHeight;
    if (sourceShape > frameShape) {
        height = even(frameWidth / sourceShape);
    } else {
        width = even(frameHeight * sourceShape);
    }
    width = std::max(2, std::min(width, frameWidth));
    height = std::max(2, std::min(height, frameHeight));
    return {even((frameWidth - width) / 2.0), even((frameHeight - height) / 2.0), width, height};
}

int VideoEncoder::open(const VideoSettings& settings) {
    close();
    mSettings = settings;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return AVERROR_ENCODER_NOT_FOUND;
    mEncoder = avcodec_alloc_context3(codec);
    mPicture = av_frame_alloc();
    mView = av_frame_alloc();
    mInput = av_frame_alloc();
    mTurn = av_frame_alloc();
    mDeinterlaced = av_frame_alloc();
    mHeld = av_frame_alloc();
    mPacket = av_packet_alloc();
    if (mEncoder == nullptr || mPicture == nullptr || mView == nullptr || mInput == nullptr ||
        mTurn == nullptr || mDeinterlaced == nullptr || mHeld == nullptr || mPacket == nullptr) {
        return AVERROR(ENOMEM);
    }

    mEncoder->width = settings.width;
    mEncoder->height = settings.height;
    mEncoder->pix_fmt = AV_PIX_FMT_YUV420P;
    mEncoder->color_range = AVCOL_RANGE_MPEG;
    mEncoder->sample_aspect_ratio = {1, 1};
    mEncoder->framerate = settings.frameRate;
    mEncoder->time_base = settings.variableFrameRate ? kVariableTimeBase : av_inv_q(settings.frameRate);
    mEncoder->gop_size = static_cast<int>(std::lround(av_q2d(settings.frameRate) * kGopSeconds));
    mEncoder->bit_rate = settings.bitrate;
    mEncoder->rc_max_rate = settings.bitrate;
    mEncoder->rc_min_rate = settings.bitrate;
    mEncoder->rc_buffer_size = settings.bitrate;
    mEncoder->thread_count = 0;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "veryfast", 0);
    // Constant bitrate with filler, as a broadcast encoder does: the stream
    // is as large as announced, whatever the picture.
    av_dict_set(&options, "x264-params", "nal-hrd=cbr", 0);
    // A forced key frame is an IDR, so that a segment cut there decodes on
    // its own. Set only when key frames are forced: the stream stays the
    // same byte for byte otherwise.
    if (settings.keyFrameEveryUs > 0) av_dict_set(&options, "forced-idr", "1", 0);
    int status = avcodec_open2(mEncoder, codec, &options);
    av_dict_free(&options);
    if (status < 0) return status;

    mPicture->format = AV_PIX_FMT_YUV420P;
    mPicture->width = settings.width;
    mPicture->height = settings.height;
    status = av_frame_get_buffer(mPicture, 0);
    if (status < 0) return status;
    paintBlack();
    mNextPts = 0;
    mShift = 0;
    mMaxGap = av_rescale_q(kMaxGapUs, kMicroseconds, mEncoder->time_base);
    mMinStep = settings.variableFrameRate ? av_rescale_q(kVariableMinStepUs, kMicroseconds, mEncoder->time_base) : 1;
    mStarted = false;
    mKeySegment = -1;
    mDeinterlaceFailed = false;
    mHolding = false;
    mHeldPositionUs = -1;
    mStepUs = 0;
    return 0;
}

void VideoEncoder::close() {
    avcodec_free_context(&mEncoder);
    sws_freeContext(mScaler);
    mScaler = nullptr;
    mScalerFrom[0] = mScalerFrom[1] = 0;
    mScalerFrom[2] = -1;
    mScalerTo[0] = mScalerTo[1] = 0;
    av_frame_free(&mPicture);
    av_frame_free(&mView);
    av_frame_free(&mInput);
    av_frame_free(&mTurn);
    mDeinterlacer.close();
    av_frame_free(&mDeinterlaced);
    av_frame_free(&mHeld);
    mHolding = false;
    av_packet_free(&mPacket);
    mStarted = false;
}

void VideoEncoder::paintBlack() {
    for (int y = 0; y < mPicture->height; ++y) {
        memset(mPicture->data[0] + y * mPicture->linesize[0], kBlackLuma, mPicture->width);
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < mPicture->height / 2; ++y) {
            memset(mPicture->data[plane] + y * mPicture->linesize[plane], kBlackChroma,
                   mPicture->width / 2);
        }
    }
}

int VideoEncoder::prepareScaler(const AVFrame* frame, const PictureRect& rect) {
    if (mScaler != nullptr && mScalerFrom[0] == frame->width && mScalerFrom[1] == frame->height &&
        mScalerFrom[2] == frame->format && mScalerTo[0] == rect.width && mScalerTo[1] == rect.height) {
        return 0;
    }
    sws_freeContext(mScaler);
    mScaler = sws_alloc_context();
    if (mScaler == nullptr) return AVERROR(ENOMEM);
    // What sws_getContext sets, plus slice threads when there are cores to
    // spare (a quarter of those this process may use), so that a large
    // source does not hold up the encoder; each slice is computed on its
    // own, to the same result. More would only compete with the encoder's
    // and the decoder's threads: measured slower at 1080p on 15 cores.
    const int threads = std::max(1, av_cpu_count() / 4);
    int status = 0;
    const struct {
        const char* name;
        int64_t value;
    } settings[] = {
        {"srcw", frame->width},           {"srch", frame->height},
        {"src_format", frame->format},    {"dstw", rect.width},
        {"dsth", rect.height},            {"dst_format", AV_PIX_FMT_YUV420P},
        {"sws_flags", SWS_BICUBIC},       {"threads", threads},
    };
    for (const auto& setting : settings) {
        if (status >= 0) status = av_opt_set_int(mScaler, setting.name, setting.value, 0);
    }
    if (status >= 0) status = sws_init_context(mScaler, nullptr, nullptr);
    if (status < 0) {
        sws_freeContext(mScaler);
        mScaler = nullptr;
        return status;
    }
    mScalerFrom[0] = frame->width;
    mScalerFrom[1] = frame->height;
    mScalerFrom[2] = frame->format;
    mScalerTo[0] = rect.width;
    mScalerTo[1] = rect.height;
    return 0;
}

int VideoEncoder::scale(const AVFrame* frame, const PictureRect& rect) {
    // The encoder may still hold the last picture; writing into a shared one
    // would change it under the encoder.
    int status = av_frame_make_writable(mPicture);
    if (status >= 0) status = prepareScaler(frame, rect);
    if (status >= 0) status = av_frame_ref(mView, mPicture);
    if (status < 0) return status;
    mView->width = rect.width;
    mView->height = rect.height;
    mView->data[0] += rect.y * mView->linesize[0] + rect.x;
    mView->data[1] += rect.y / 2 * mView->linesize[1] + rect.x / 2;
    mView->data[2] += rect.y / 2 * mView->linesize[2] + rect.x / 2;
    status = sws_scale_frame(mScaler, mView, frame);
    // The view's references would keep mPicture from being writable.
    av_frame_unref(mView);
    if (status < 0) return status;
    return av_frame_ref(mInput, mPicture);
}

int VideoEncoder::scaleTurned(const AVFrame* frame, const PictureRect& rect) {
    const bool quarter = turnsAQuarter();
    const PictureRect unturned = {0, 0, quarter ? rect.height : rect.width, quarter ? rect.width : rect.height};
    int status = 0;
    if (mTurn->width != unturned.width || mTurn->height != unturned.height) {
        av_frame_unref(mTurn);
        mTurn->format = AV_PIX_FMT_YUV420P;
        mTurn->width = unturned.width;
        mTurn->height = unturned.height;
        status = av_frame_get_buffer(mTurn, 0);
    }
    if (status >= 0) status = av_frame_make_writable(mPicture);
    if (status >= 0) status = prepareScaler(frame, unturned);
    if (status >= 0) status = sws_scale_frame(mScaler, mTurn, frame);
    if (status < 0) return status;
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        uint8_t* to = mPicture->data[plane] + (rect.y >> shift) * mPicture->linesize[plane] + (rect.x >> shift);
        turnPlane(mTurn->data[plane], mTurn->linesize[plane], unturned.width >> shift, unturned.height >> shift, to,
                  mPicture->linesize[plane], mSettings.rotation, mSettings.mirror);
    }
    return av_frame_ref(mInput, mPicture);
}

// Source time, not the output's: a stream that starts after a seek cuts its
// segments where a stream from the start would. The first picture of a
// stream is a key frame anyway; a position that goes back (damaged
// timestamps) starts a segment too, which costs a key frame at most.
bool VideoEncoder::startsSegment(int64_t positionUs) {
    if (mSettings.keyFrameEveryUs <= 0 || positionUs < 0) return false;
    const int64_t segment = positionUs / mSettings.keyFrameEveryUs;
    if (mStarted && segment == mKeySegment) return false;
    mKeySegment = segment;
    return true;
}

int VideoEncoder::encode(const AVFrame* frame, int64_t positionUs, PacketWriter& out) {
    if (mEncoder == nullptr) return AVERROR(EINVAL);
    if (frame == nullptr) {
        int status = drainDeinterlacer(out);
        if (status >= 0) status = encodeHeld(out, true);
        if (status < 0) return status;
        status = avcodec_send_frame(mEncoder, nullptr);
        if (status < 0 && status != AVERROR_EOF) return status;
        return drainEncoder(mEncoder, mPacket, out, Track::Video);
    }
    if (mDeinterlacer.isOpen() && !mDeinterlacer.fits(frame)) {
        const int status = drainDeinterlacer(out);
        if (status < 0) return status;
    }
    if (!mDeinterlacer.isOpen() && !mDeinterlaceFailed && Deinterlacer::wanted(mSettings.fieldOrder, frame)) {
        // A format the filter does not take is scaled as it comes rather
        // than lost.
        mDeinterlaceFailed = mDeinterlacer.open(frame, mSettings.fieldOrder) < 0;
    }
    if (!mDeinterlacer.isOpen()) return encodePicture(frame, positionUs, out);
    const int status = mDeinterlacer.push(frame, positionUs);
    return status < 0 ? status : takeDeinterlaced(out);
}

int VideoEncoder::takeDeinterlaced(PacketWriter& out) {
    for (;;) {
        int64_t positionUs = -1;
        int status = mDeinterlacer.take(mDeinterlaced, &positionUs);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
        if (status < 0) return status;
        status = encodePicture(mDeinterlaced, positionUs, out);
        av_frame_unref(mDeinterlaced);
        if (status < 0) return status;
    }
}

int VideoEncoder::drainDeinterlacer(PacketWriter& out) {
    if (!mDeinterlacer.isOpen()) return 0;
    int status = mDeinterlacer.push(nullptr, -1);
    if (status >= 0) status = takeDeinterlaced(out);
    mDeinterlacer.close();
    return status;
}

int VideoEncoder::encodePicture(const AVFrame* frame, int64_t positionUs, PacketWriter& out) {
    int64_t pts = positionUs >= 0 ? slotOf(positionUs) : mNextPts;
    if (mStarted && (pts > mNextPts + mMaxGap || pts < mNextPts - mMaxGap)) {
        // A jump no real source makes (a damaged timestamp, a discontinuity):
        // the pictures go on right after the last one. Left as it was, a
        // constant-bitrate encoder would fill the gap with filler.
        mShift += mNextPts - pts;
        pts = mNextPts;
    }
    if (mSettings.variableFrameRate) {
        // Pictures closer than the shortest step to the one before are
        // dropped.
        if (mStarted && pts < mNextPts) return 0;
        mStarted = true;
        mNextPts = pts + mMinStep;
        return encodeAt(frame, pts, positionUs, out);
    }
    // At even steps the last picture that falls in a slot of the output's
    // rate is the one shown there, as FFmpeg's rate filter keeps them: above
    // 60 a second every n-th picture, evenly, however its microseconds
    // round. So a picture waits until the next one's slot is known.
    if (positionUs >= 0 && mHeldPositionUs >= 0 && positionUs > mHeldPositionUs) {
        mStepUs = positionUs - mHeldPositionUs;
    }
    if (mHolding && pts < mNextPts) {
        av_frame_unref(mHeld);
        mHeldPositionUs = positionUs;
        return av_frame_ref(mHeld, frame);
    }
    int status = encodeHeld(out);
    if (status < 0) return status;
    status = av_frame_ref(mHeld, frame);
    if (status < 0) return status;
    mHolding = true;
    mHeldPts = pts;
    mHeldPositionUs = positionUs;
    mStarted = true;
    mNextPts = pts + 1;
    return 0;
}

int64_t VideoEncoder::slotOf(int64_t positionUs) const {
    // A picture half way between two slots goes to the later, however its
    // microseconds were rounded: there the next picture, on its slot, takes
    // its place.
    const int64_t tie = mSettings.variableFrameRate ? 0 : kTieUs;
    return av_rescale_q(positionUs + tie, kMicroseconds, mEncoder->time_base) + mShift;
}

int VideoEncoder::encodeHeld(PacketWriter& out, bool last) {
    if (!mHolding) return 0;
    mHolding = false;
    // The last picture is shown until the source's end, one step of the
    // source after it: when that end falls in its own slot, the picture has
    // no slot of its own (as the rate filter ends a stream).
    const bool slotless = last && mHeldPositionUs >= 0 && mStepUs > 0 &&
                          slotOf(mHeldPositionUs + mStepUs) <= mHeldPts;
    const int status = slotless ? 0 : encodeAt(mHeld, mHeldPts, mHeldPositionUs, out);
    av_frame_unref(mHeld);
    return status;
}

int VideoEncoder::encodeAt(const AVFrame* frame, int64_t pts, int64_t positionUs, PacketWriter& out) {
    // Turned a quarter, the picture shows its height as its width.
    const AVRational sar = frame->sample_aspect_ratio;
    const PictureRect rect =
        turnsAQuarter()
            ? fitPicture(mSettings.width, mSettings.height, frame->height, frame->width, {sar.den, sar.num},
                         mSettings.keepAspect)
            : fitPicture(mSettings.width, mSettings.height, frame->width, frame->height, sar, mSettings.keepAspect);
    int status;
    if (mSettings.rotation != 0 || mSettings.mirror) {
        status = scaleTurned(frame, rect);
    } else if (mSettings.burner == nullptr && frame->format == AV_PIX_FMT_YUV420P && frame->width == mSettings.width &&
        frame->height == mSettings.height && rect.width == frame->width && rect.height == frame->height) {
        // Scaling would be a plain copy, and the encoder copies it again.
        // Only the planes go: side data (captions, stereo packing) would
        // change what the encoder writes.
        status = av_frame_ref(mInput, frame);
        while (status >= 0 && mInput->nb_side_data > 0) {
            av_frame_remove_side_data(mInput, mInput->side_data[0]->type);
        }
    } else {
        status = scale(frame, rect);
    }
    if (status < 0) {
        av_frame_unref(mInput);
        return status;
    }
    // Drawn into our own copy of the picture, never the decoder's: the
    // copy-free path is not taken with subtitles.
    if (mSettings.burner != nullptr) mSettings.burner->draw(mInput, rect, positionUs);
    mInput->pts = pts;
    mInput->pict_type = startsSegment(positionUs) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    status = avcodec_send_frame(mEncoder, mInput);
    av_frame_unref(mInput);
    if (status < 0) return status;
    return drainEncoder(mEncoder, mPacket, out, Track::Video);
}

int drainEncoder(AVCodecContext* encoder, AVPacket* packet, PacketWriter& out, Track track) {
    for (;;) {
        int status = avcodec_receive_packet(encoder, packet);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
        if (status < 0) return status;
        status = out.writePacket(packet, encoder->time_base, track);
        av_packet_unref(packet);
        if (status < 0) return status;
    }
}

}  // namespace transcoder_client
}  // namespace android
