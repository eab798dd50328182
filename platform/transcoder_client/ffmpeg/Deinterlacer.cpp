#include "Deinterlacer.h"

#include <stdio.h>

#include <algorithm>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/cpu.h>
#include <libavutil/pixdesc.h>
}

namespace android {
namespace transcoder_client {

namespace {

// Positions travel through the filter as the pictures' timestamps.
constexpr AVRational kMicroseconds = {1, 1000000};

bool flaggedInterlaced(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    return (frame->flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
    return frame->interlaced_frame != 0;
#endif
}

// The stream's word on the first field, where the frames do not say it.
const char* parityOf(FieldOrder order) {
    switch (order) {
        case FieldOrder::TopFirst: return "tff";
        case FieldOrder::BottomFirst: return "bff";
        default: return "auto";
    }
}

bool declaresFields(FieldOrder order) {
    return order == FieldOrder::TopFirst || order == FieldOrder::BottomFirst || order == FieldOrder::Interlaced;
}

}  // namespace

bool Deinterlacer::wanted(FieldOrder stream, const AVFrame* frame) {
    return declaresFields(stream) || flaggedInterlaced(frame);
}

int Deinterlacer::open(const AVFrame* frame, FieldOrder stream) {
    close();
    mGraph = avfilter_graph_alloc();
    mHeld = av_frame_alloc();
    if (mGraph == nullptr || mHeld == nullptr) {
        close();
        return AVERROR(ENOMEM);
    }
    // Slices on a quarter of the cores, as the scaler: more would only
    // compete with the encoder's and the decoder's threads.
    mGraph->nb_threads = std::max(1, av_cpu_count() / 4);
    const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
    const AVRational sar = frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0
                               ? frame->sample_aspect_ratio
                               : AVRational{1, 1};
    char sourceArgs[160];
    snprintf(sourceArgs, sizeof(sourceArgs), "video_size=%dx%d:pix_fmt=%s:time_base=%d/%d:pixel_aspect=%d/%d",
             frame->width, frame->height, format != nullptr ? format : "none", kMicroseconds.num, kMicroseconds.den,
             sar.num, sar.den);
    // One picture a frame, its motion from both fields; when only the
    // frames say they are interlaced, the others pass as they are.
    char filterArgs[64];
    // Which field comes first: the frame's own flag when it has one, which
    // is the decoder's reading of the bitstream; else the stream's word.
    snprintf(filterArgs, sizeof(filterArgs), "mode=send_frame:parity=%s:deint=%s",
             flaggedInterlaced(frame) ? "auto" : parityOf(stream), declaresFields(stream) ? "all" : "interlaced");
    AVFilterContext* bwdif = nullptr;
    int status = avfilter_graph_create_filter(&mSource, avfilter_get_by_name("buffer"), "in", sourceArgs, nullptr,
                                              mGraph);
    if (status >= 0) {
        status = avfilter_graph_create_filter(&bwdif, avfilter_get_by_name("bwdif"), "deinterlace", filterArgs,
                                              nullptr, mGraph);
    }
    if (status >= 0) {
        status = avfilter_graph_create_filter(&mSink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                              mGraph);
    }
    if (status >= 0) status = avfilter_link(mSource, 0, bwdif, 0);
    if (status >= 0) status = avfilter_link(bwdif, 0, mSink, 0);
    if (status >= 0) status = avfilter_graph_config(mGraph, nullptr);
    if (status < 0) {
        close();
        return status;
    }
    mFrom[0] = frame->width;
    mFrom[1] = frame->height;
    mFrom[2] = frame->format;
    return 0;
}

void Deinterlacer::close() {
    avfilter_graph_free(&mGraph);
    mSource = nullptr;
    mSink = nullptr;
    av_frame_free(&mHeld);
    mFrom[0] = mFrom[1] = 0;
    mFrom[2] = -1;
}

bool Deinterlacer::fits(const AVFrame* frame) const {
    return frame->width == mFrom[0] && frame->height == mFrom[1] && frame->format == mFrom[2];
}

int Deinterlacer::push(const AVFrame* frame, int64_t positionUs) {
    if (mGraph == nullptr) return AVERROR(EINVAL);
    if (frame == nullptr) return av_buffersrc_add_frame(mSource, nullptr);
    int status = av_frame_ref(mHeld, frame);
    if (status < 0) return status;
    mHeld->pts = positionUs >= 0 ? positionUs : AV_NOPTS_VALUE;
    status = av_buffersrc_add_frame(mSource, mHeld);
    av_frame_unref(mHeld);
    return status;
}

int Deinterlacer::take(AVFrame* out, int64_t* positionUs) {
    if (mGraph == nullptr) return AVERROR(EINVAL);
    const int status = av_buffersink_get_frame(mSink, out);
    if (status < 0) return status;
    // The filter counts in a time base of its own (half the one it was
    // given, for the fields).
    const int64_t position =
        out->pts != AV_NOPTS_VALUE ? av_rescale_q(out->pts, av_buffersink_get_time_base(mSink), kMicroseconds) : -1;
    *positionUs = position >= 0 ? position : -1;
    return 0;
}

}  // namespace transcoder_client
}  // namespace android
