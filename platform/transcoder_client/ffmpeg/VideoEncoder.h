#ifndef OKU_FFMPEG_VIDEO_ENCODER_H
#define OKU_FFMPEG_VIDEO_ENCODER_H

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "Deinterlacer.h"
#include "PacketWriter.h"

namespace android {
namespace transcoder_client {

struct PictureRect;

// What is drawn into each picture after it is scaled (burnt-in subtitles):
// `frame` is the output's YUV 4:2:0 picture, `rect` where the source's
// picture lies in it, positionUs the picture's source position.
class PictureOverlay {
public:
    virtual ~PictureOverlay() = default;
    virtual void draw(AVFrame* frame, const PictureRect& rect, int64_t positionUs) = 0;
};

struct VideoSettings {
    int width = 640;
    int height = 480;
    int bitrate = 4194304;  // bit/s
    bool keepAspect = true; // letterbox or pillarbox instead of stretching
    AVRational frameRate = {30, 1};
    // Each picture keeps its own time (at most 60 a second) instead of a
    // step of the frame rate: the source's pictures come at uneven steps.
    bool variableFrameRate = false;
    // A key frame (IDR) at the first picture that reaches each multiple of
    // this in source time, on top of the encoder's own; 0: the encoder's own
    // only.
    int64_t keyFrameEveryUs = 0;
    // Degrees clockwise that turn the source's picture upright (its display
    // matrix: a phone held upright): 0, 90, 180 or 270.
    int rotation = 0;
    // The stored picture is mirrored left to right before it is turned.
    bool mirror = false;
    // What the source's stream says of its fields; interlaced pictures are
    // made progressive before they are scaled.
    FieldOrder fieldOrder = FieldOrder::Unknown;
    // Subtitles drawn into each picture at its source position, after it is
    // scaled; null for none. The engine's, used on the encoder's thread.
    PictureOverlay* burner = nullptr;
};

// A frame of `width` x `height` where the source's picture goes: the whole
// frame, or the largest centred rectangle of the source's shape.
struct PictureRect {
    int x, y, width, height;
};
PictureRect fitPicture(int frameWidth, int frameHeight, int srcWidth, int srcHeight,
                       AVRational srcSampleAspect, bool keepAspect);

// Scales decoded pictures into the output frame and encodes them as H.264
// (libx264) at a constant bitrate, so that the output size is predictable.
// A picture that already has the output's size and format goes to the
// encoder as it is, without a copy.
class VideoEncoder {
public:
    VideoEncoder() = default;
    ~VideoEncoder() { close(); }

    // An AVERROR; AVERROR_ENCODER_NOT_FOUND without libx264.
    int open(const VideoSettings& settings);
    void close();
    const AVCodecContext* context() const { return mEncoder; }

    // Encodes one decoded picture shown at positionUs (-1: right after the
    // previous one). Timestamps reach the encoder rising; one that goes
    // back or forward by more than a bound is taken as broken, and what
    // follows is laid on right after the picture before. Of the pictures
    // that fall in one slot of the output's rate the last is encoded, once
    // the next one's slot is known. A null frame drains the encoder.
    int encode(const AVFrame* frame, int64_t positionUs, PacketWriter& out);

private:
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // One progressive picture: to the encoder, or held for its slot.
    int encodePicture(const AVFrame* frame, int64_t positionUs, PacketWriter& out);
    // The slot of the output's time base a source position falls in.
    int64_t slotOf(int64_t positionUs) const;
    // The picture held for its slot, if any, into the encoder; `last` at
    // the end of the stream.
    int encodeHeld(PacketWriter& out, bool last = false);
    // Scales (or turns) one picture and encodes it at pts.
    int encodeAt(const AVFrame* frame, int64_t pts, int64_t positionUs, PacketWriter& out);
    // Hands what the deinterlacer has made to encodePicture.
    int takeDeinterlaced(PacketWriter& out);
    // At the end, or before the pictures change size: what the
    // deinterlacer still holds.
    int drainDeinterlacer(PacketWriter& out);
    int scale(const AVFrame* frame, const PictureRect& rect);
    // Scales into mTurn, unturned, and turns (and mirrors) that into the
    // rectangle.
    int scaleTurned(const AVFrame* frame, const PictureRect& rect);
    bool turnsAQuarter() const { return mSettings.rotation == 90 || mSettings.rotation == 270; }
    int prepareScaler(const AVFrame* frame, const PictureRect& rect);
    void paintBlack();
    bool startsSegment(int64_t positionUs);

    VideoSettings mSettings;
    AVCodecContext* mEncoder = nullptr;
    SwsContext* mScaler = nullptr;
    int mScalerFrom[3] = {0, 0, -1};  // width, height, format it was made for
    int mScalerTo[2] = {0, 0};
    AVFrame* mPicture = nullptr;   // the output frame, borders painted once
    AVFrame* mView = nullptr;      // the picture's rectangle within mPicture
    AVFrame* mInput = nullptr;     // what goes to the encoder
    AVFrame* mTurn = nullptr;      // a picture scaled before it is turned upright
    AVPacket* mPacket = nullptr;
    Deinterlacer mDeinterlacer;
    AVFrame* mDeinterlaced = nullptr;  // a picture the deinterlacer made
    bool mDeinterlaceFailed = false;   // its filter could not be set up: fields as they are
    AVFrame* mHeld = nullptr;          // the last picture of the latest slot, not yet encoded
    bool mHolding = false;
    int64_t mHeldPts = 0;
    int64_t mHeldPositionUs = -1;
    int64_t mStepUs = 0;               // between the source's last two pictures
    int64_t mNextPts = 0;          // in the encoder's time base
    int64_t mShift = 0;            // added to the source's timestamps: the jumps cut out
    int64_t mMaxGap = 0;           // a jump beyond this is cut out
    int64_t mMinStep = 1;          // a picture closer than this to the last is dropped
    bool mStarted = false;
    int64_t mKeySegment = -1;      // the segment of source time the last forced key frame began
};

}  // namespace transcoder_client
}  // namespace android

#endif
