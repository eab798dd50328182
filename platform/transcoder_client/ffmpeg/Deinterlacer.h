#ifndef OKU_FFMPEG_DEINTERLACER_H
#define OKU_FFMPEG_DEINTERLACER_H

#include <stdint.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/frame.h>
}

namespace android {
namespace transcoder_client {

// How a source's pictures are made of fields, as its stream declares it:
// Interlaced when it declares fields but not reliably which is shown first
// (containers disagree on what coded and shown order mean).
enum class FieldOrder { Progressive, TopFirst, BottomFirst, Interlaced, Unknown };

// Makes one progressive picture of each interlaced frame (FFmpeg's bwdif,
// which weaves what is still and interpolates what moves), so that the two
// fields of a broadcast are not scaled together into one ghosted picture.
//
// Pictures go in with their position and come out in the same order, one
// frame later (the filter looks at the next frame): push() a picture, then
// take() until it answers EAGAIN; push(nullptr) at the end, then take()
// until it answers AVERROR_EOF. Used by one thread.
class Deinterlacer {
public:
    Deinterlacer() = default;
    ~Deinterlacer() { close(); }

    // Whether a picture asks for it: its stream declares fields, or the
    // frame itself is flagged interlaced.
    static bool wanted(FieldOrder stream, const AVFrame* frame);

    // Set up for pictures like `frame`; `stream` gives the field order when
    // the frames do not. An AVERROR.
    int open(const AVFrame* frame, FieldOrder stream);
    void close();
    bool isOpen() const { return mGraph != nullptr; }
    // Whether `frame` is of the size and format the filter was set up for.
    bool fits(const AVFrame* frame) const;

    // A picture (the filter takes a reference of its own) at positionUs, -1
    // when unknown; null at the end.
    int push(const AVFrame* frame, int64_t positionUs);
    // The next progressive picture into `out` and its position; EAGAIN when
    // the filter needs more, AVERROR_EOF once drained after push(nullptr).
    int take(AVFrame* out, int64_t* positionUs);

private:
    Deinterlacer(const Deinterlacer&) = delete;
    Deinterlacer& operator=(const Deinterlacer&) = delete;

    AVFilterGraph* mGraph = nullptr;
    AVFilterContext* mSource = nullptr;
    AVFilterContext* mSink = nullptr;
    AVFrame* mHeld = nullptr;   // the reference handed to the filter
    int mFrom[3] = {0, 0, -1};  // width, height, format it was set up for
};

}  // namespace transcoder_client
}  // namespace android

#endif
