#ifndef OKU_FFMPEG_SUBTITLE_BURNER_H
#define OKU_FFMPEG_SUBTITLE_BURNER_H

// Subtitles drawn into the picture (burnt in), for a player that shows none:
// text tracks through libass, with the fonts the service loaded before its
// confinement; picture tracks (DVB, VobSub, PGS) decoded and laid over. The
// whole track is read when the transcoding starts, so that every picture,
// from the start or after a seek, shows what is due at its own time.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

extern "C" {
#include <ass/ass.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "VideoEncoder.h"

namespace android {
namespace transcoder_client {

class Demuxer;

// A font file read into memory before the confinement, which refuses opens.
struct SubtitleFont {
    std::string name;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Maps the fonts libass draws with (DejaVu Sans, its bold and oblique
// faces, from fonts-dejavu-core); call before confineService. Those that
// are missing are left out, and text is then not drawn.
void preloadSubtitleFonts();
const std::vector<SubtitleFont>& subtitleFonts();
constexpr const char* kSubtitleFontFamily = "DejaVu Sans";

class SubtitleBurner : public PictureOverlay {
public:
    SubtitleBurner() = default;
    ~SubtitleBurner() override;

    // Reads the source's n-th subtitle track whole (a seekable source; it
    // is back at its start after). 0, -ENOENT without that track, -ENOTSUP
    // for a codec without a decoder or text without fonts, another negative
    // errno when it cannot be read.
    int load(Demuxer& source, int track, int videoWidth, int videoHeight);
    bool loaded() const { return mLoaded; }

    // Draws into a YUV 4:2:0 frame what is shown at positionUs, within the
    // picture's rectangle of it (nothing reaches the borders).
    void draw(AVFrame* frame, const PictureRect& rect, int64_t positionUs) override;

private:
    // One picture of a picture track, shown from startMs to endMs, in the
    // coordinates of the track's canvas.
    struct Bitmap {
        int64_t startMs = 0;
        int64_t endMs = INT64_MAX;
        int x = 0, y = 0, width = 0, height = 0;
        std::vector<uint8_t> index;    // width x height palette indices
        std::vector<uint32_t> palette;  // 0xAARRGGBB
    };

    SubtitleBurner(const SubtitleBurner&) = delete;
    SubtitleBurner& operator=(const SubtitleBurner&) = delete;

    int loadText(Demuxer& source, const AVStream* stream, AVCodecContext* dec);
    int loadPictures(Demuxer& source, const AVStream* stream, AVCodecContext* dec);
    void drawText(AVFrame* frame, const PictureRect& rect, int64_t ms);
    void drawPictures(AVFrame* frame, const PictureRect& rect, int64_t ms);

    bool mLoaded = false;
    ASS_Library* mLibrary = nullptr;
    ASS_Renderer* mRenderer = nullptr;
    ASS_Track* mTrack = nullptr;
    int mFrameWidth = 0;   // what the renderer was last sized for
    int mFrameHeight = 0;
    int mCanvasWidth = 0;  // a picture track's coordinates
    int mCanvasHeight = 0;
    std::vector<Bitmap> mBitmaps;  // in the order they are shown
};

}  // namespace transcoder_client
}  // namespace android

#endif
