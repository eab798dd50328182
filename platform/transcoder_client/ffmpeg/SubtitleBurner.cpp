/*
 * Draws one subtitle track of a source into the frames of a transcoding. load() reads the track
 * once, either as events in a libass track (loadText) or as palette bitmaps with display times
 * (loadPictures). draw() then only looks up what is due at a position, so positions may come in
 * any order. Whether mTrack is set decides which drawing path runs, and both end in blend(). The
 * font list is shared by the whole process, and preloadSubtitleFonts() has to fill it before a
 * text track is loaded.
 */
#include "SubtitleBurner.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "Demuxer.h"
#include "SubtitleText.h"

namespace android {
namespace transcoder_client {

namespace {

// File names are appended as they stand, so the slash at the end has to stay.
constexpr const char* kFontFolder = "/usr/share/fonts/truetype/dejavu/";
constexpr const char* kFontFiles[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                                      "DejaVuSans-BoldOblique.ttf"};
// Where a picture track's canvas is not told (DVB's default display).
constexpr int kDefaultCanvasWidth = 720;
constexpr int kDefaultCanvasHeight = 576;
// The time base that packet durations are rescaled to: 2500 units of 1/1000 s become 2500000.
constexpr AVRational kMicroseconds = {1, 1000000};

// Created on first use and never destroyed, so the list stays valid until the process ends,
// whatever the order in which statics are torn down.
std::vector<SubtitleFont>& fonts() {
    static std::vector<SubtitleFont>* const kFonts = new std::vector<SubtitleFont>;
    return *kFonts;
}

// BT.601 at limited range, as the encoder's pictures are.
struct Yuv {
    int y, u, v;
};

// The 128 added before each shift rounds to nearest. White (255, 255, 255) gives y = 16 + (56228
// >> 8) = 235 with u and v at 128; black gives 16, 128, 128.
Yuv yuvOf(int r, int g, int b) {
    return {16 + ((66 * r + 129 * g + 25 * b + 128) >> 8), 128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8),
            128 + ((112 * r - 94 * g - 18 * b + 128) >> 8)};
}

// alpha 0..255 of colour c over the frame's pixel (x, y); the chroma planes
// take the top left pixel of each 2x2 block.
inline void blend(AVFrame* frame, int x, int y, const Yuv& c, int alpha) {
    // x and y are not checked here: the callers clip them to the picture's rectangle, which has to
    // lie within the frame.
    if (alpha <= 0) return;
    // The 127 rounds the division by 255: luma 16 under a colour of 235 at alpha 128 becomes (2032
    // + 30080 + 127) / 255 = 126.
    uint8_t* luma = frame->data[0] + y * frame->linesize[0] + x;
    *luma = static_cast<uint8_t>((*luma * (255 - alpha) + c.y * alpha + 127) / 255);
    // Chroma has one sample per 2x2 block. Without this test a block's four pixels would each
    // blend into the same sample, and the colour would come out too strong.
    if ((x & 1) != 0 || (y & 1) != 0) return;
    uint8_t* u = frame->data[1] + (y >> 1) * frame->linesize[1] + (x >> 1);
    uint8_t* v = frame->data[2] + (y >> 1) * frame->linesize[2] + (x >> 1);
    *u = static_cast<uint8_t>((*u * (255 - alpha) + c.u * alpha + 127) / 255);
    *v = static_cast<uint8_t>((*v * (255 - alpha) + c.v * alpha + 127) / 255);
}

// Rounds to the nearest millisecond (1499 us is 1, 1500 us is 2); a negative time becomes -1
// whatever its size.
int64_t msOf(int64_t us) { return us >= 0 ? (us + 500) / 1000 : -1; }

}  // namespace

void preloadSubtitleFonts() {
    std::vector<SubtitleFont>& kept = fonts();
    // Once a font has been found, further calls map nothing twice; while the list is empty, a call
    // tries again.
    if (!kept.empty()) return;
    for (const char* file : kFontFiles) {
        const std::string path = std::string(kFontFolder) + file;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info;
        // Stays MAP_FAILED when fstat fails or the file is empty, so one test below covers these
        // and a failed mmap. A mapping outlives the close of its descriptor.
        void* data = MAP_FAILED;
        if (fstat(fd, &info) == 0 && info.st_size > 0) {
            // Read only and private: pages come in when libass first reads them.
            data = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        }
        ::close(fd);
        if (data == MAP_FAILED) continue;
        SubtitleFont font;
        font.name = file;
        font.data = static_cast<const uint8_t*>(data);
        font.size = static_cast<size_t>(info.st_size);
        kept.push_back(font);
    }
}

const std::vector<SubtitleFont>& subtitleFonts() { return fonts(); }

// The track and the renderer were made from the library, so it goes last. Each may be null when
// loading stopped halfway or the track was one of pictures.
SubtitleBurner::~SubtitleBurner() {
    if (mTrack != nullptr) ass_free_track(mTrack);
    if (mRenderer != nullptr) ass_renderer_done(mRenderer);
    if (mLibrary != nullptr) ass_library_done(mLibrary);
}

int SubtitleBurner::load(Demuxer& source, int track, int videoWidth, int videoHeight) {
    const AVStream* stream = source.subtitleTrack(track);
    if (stream == nullptr) return -ENOENT;
    // The decoder lives only for this call, so whatever draw() needs later has to be copied out of
    // it and of its AVSubtitle rectangles.
    SubtitleDecoder dec;
    int status = openSubtitleDecoder(stream, &dec);
    if (status < 0) return status;
    // Only a first guess for picture tracks: loadPictures replaces it when the decoder knows its
    // own canvas. Text does not use it.
    mCanvasWidth = videoWidth > 0 ? videoWidth : kDefaultCanvasWidth;
    mCanvasHeight = videoHeight > 0 ? videoHeight : kDefaultCanvasHeight;
    try {
        status = isTextSubtitle(stream->codecpar->codec_id) ? loadText(source, stream, dec.get())
                                                            : loadPictures(source, stream, dec.get());
    } catch (const std::bad_alloc&) {
        status = -ENOMEM;
    }
    // Set only after a complete read. Until then draw() returns at once, so a half read track is
    // never shown.
    mLoaded = status == 0;
    return status;
}

int SubtitleBurner::loadText(Demuxer& source, const AVStream* stream, AVCodecContext* dec) {
    // FFmpeg's text decoders describe the styles and the script's resolution in an ASS header,
    // which libass needs to lay out the events.
    if (subtitleFonts().empty() || dec->subtitle_header == nullptr) return -ENOTSUP;
    mLibrary = ass_library_init();
    if (mLibrary == nullptr) return -ENOMEM;
    // Only the fonts loaded before the confinement: a font named by the
    // subtitles, or by the system's configuration, could not be opened.
    for (const SubtitleFont& font : subtitleFonts()) {
        ass_add_font(mLibrary, font.name.c_str(), reinterpret_cast<const char*>(font.data),
                     static_cast<int>(font.size));
    }
    mRenderer = ass_renderer_init(mLibrary);
    // A renderer that failed leaves mTrack null, so one test covers both. The destructor frees
    // what was already made.
    mTrack = mRenderer != nullptr ? ass_new_track(mLibrary) : nullptr;
    if (mTrack == nullptr) return -ENOMEM;
    // Without a font provider libass searches only the fonts added above, and the family given
    // here stands in for those it does not find.
    ass_set_fonts(mRenderer, nullptr, kSubtitleFontFamily, ASS_FONTPROVIDER_NONE, nullptr, 0);
    // Has to come before the first chunk, since the events refer to the styles defined in this
    // header.
    ass_process_codec_private(mTrack, reinterpret_cast<char*>(dec->subtitle_header), dec->subtitle_header_size);
    const int status = source.readWholeStream(stream, [&](AVPacket* packet) -> int {
        const int64_t startUs = source.positionOf(packet, stream);
        AVSubtitle sub;
        int got = 0;
        // Returning 0 passes over the packet, so a damaged event costs only itself.
        if (startUs < 0 || avcodec_decode_subtitle2(dec, &sub, &got, packet) < 0 || !got) return 0;
        // The packet's own duration comes first, then the decoder's end time in milliseconds,
        // where UINT32_MAX means not known. With neither, the event gets length 0.
        int64_t lengthUs = packet->duration > 0 ? av_rescale_q(packet->duration, stream->time_base, kMicroseconds) : 0;
        if (lengthUs <= 0 && sub.end_display_time > 0 && sub.end_display_time != UINT32_MAX) {
            lengthUs = int64_t{sub.end_display_time} * 1000;
        }
        for (unsigned i = 0; i < sub.num_rects; ++i) {
            const char* line = sub.rects[i]->ass;
            if (line == nullptr) continue;
            // The dialogue line carries no times, so they are passed beside it, as a start and a
            // length rather than a start and an end.
            ass_process_chunk(mTrack, const_cast<char*>(line), static_cast<int>(strlen(line)), msOf(startUs), msOf(lengthUs));
        }
        avsubtitle_free(&sub);
        return 0;
    });
    return status < 0 ? (status == AVERROR(ENOMEM) ? -ENOMEM : -EIO) : 0;
}

int SubtitleBurner::loadPictures(Demuxer& source, const AVStream* stream, AVCodecContext* dec) {
    // Each shown set of pictures, with where the next set (or a clear) begins.
    std::vector<size_t> firstOfSet;
    const int status = source.readWholeStream(stream, [&](AVPacket* packet) -> int {
        const int64_t positionUs = source.positionOf(packet, stream);
        AVSubtitle sub;
        int got = 0;
        if (positionUs < 0 || avcodec_decode_subtitle2(dec, &sub, &got, packet) < 0 || !got) return 0;
        // The display times are milliseconds counted from the packet's position: at 10 s, with 0
        // and 5000, the set is shown from 10000 to 15000. Without a usable end it stays open until
        // the next set cuts it.
        const int64_t startMs = msOf(positionUs) + sub.start_display_time;
        const int64_t endMs = sub.end_display_time > sub.start_display_time && sub.end_display_time != UINT32_MAX
                                  ? msOf(positionUs) + sub.end_display_time
                                  : INT64_MAX;
        // A set ends where the next begins: a clear has no pictures.
        for (size_t i = firstOfSet.empty() ? 0 : firstOfSet.back(); i < mBitmaps.size(); ++i) {
            // A set from 10000 with an open end, followed by one at 12500, now ends at 12500. The
            // minimum keeps an end that was already earlier.
            mBitmaps[i].endMs = std::min(mBitmaps[i].endMs, startMs);
        }
        // Recorded for a clear too: the entry then equals the number of bitmaps, and the next
        // packet finds nothing to cut.
        firstOfSet.push_back(mBitmaps.size());
        for (unsigned i = 0; i < sub.num_rects; ++i) {
            const AVSubtitleRect* rect = sub.rects[i];
            // The palette below holds 256 entries, so a larger colour count would write past its
            // end.
            if (rect->type != SUBTITLE_BITMAP || rect->w <= 0 || rect->h <= 0 || rect->nb_colors <= 0 ||
                rect->nb_colors > 256 || rect->data[0] == nullptr || rect->data[1] == nullptr) {
                continue;
            }
            Bitmap bitmap;
            bitmap.startMs = startMs;
            bitmap.endMs = endMs;
            bitmap.x = rect->x;
            bitmap.y = rect->y;
            bitmap.width = rect->w;
            bitmap.height = rect->h;
            bitmap.index.resize(static_cast<size_t>(rect->w) * rect->h);
            for (int y = 0; y < rect->h; ++y) {
                // Copied row by row because the decoder's rows may be longer than the picture is
                // wide; the copy has no padding.
                memcpy(&bitmap.index[static_cast<size_t>(y) * rect->w], rect->data[0] + y * rect->linesize[0], rect->w);
            }
            // Entries past nb_colors stay 0, fully transparent, so every possible index byte has a
            // valid entry.
            bitmap.palette.assign(256, 0);
            memcpy(bitmap.palette.data(), rect->data[1], static_cast<size_t>(rect->nb_colors) * 4);
            mBitmaps.push_back(std::move(bitmap));
        }
        avsubtitle_free(&sub);
        return 0;
    });
    if (status < 0) return status == AVERROR(ENOMEM) ? -ENOMEM : -EIO;
    // The decoder learns the canvas from the stream (DVB's display, a
    // VobSub's size); else the picture's own size.
    if (dec->width > 0 && dec->height > 0) {
        mCanvasWidth = dec->width;
        mCanvasHeight = dec->height;
    }
    return 0;
}

void SubtitleBurner::draw(AVFrame* frame, const PictureRect& rect, int64_t positionUs) {
    if (!mLoaded || positionUs < 0 || rect.width <= 0 || rect.height <= 0) return;
    const int64_t ms = msOf(positionUs);
    if (mTrack != nullptr) {
        drawText(frame, rect, ms);
    } else {
        drawPictures(frame, rect, ms);
    }
}

void SubtitleBurner::drawText(AVFrame* frame, const PictureRect& rect, int64_t ms) {
    // The renderer is sized to the rectangle, not the frame, so its image positions count from the
    // rectangle's corner.
    if (rect.width != mFrameWidth || rect.height != mFrameHeight) {
        ass_set_frame_size(mRenderer, rect.width, rect.height);
        mFrameWidth = rect.width;
        mFrameHeight = rect.height;
    }
    // Required by the call but not used: each frame is a new picture and needs all the images
    // drawn again.
    int changed = 0;
    for (ASS_Image* image = ass_render_frame(mRenderer, mTrack, ms, &changed); image != nullptr; image = image->next) {
        const uint32_t color = image->color;
        // The low byte in libass is transparency, not opacity: 0x00 is solid, and 0x40 gives an
        // opacity of 191.
        const int opacity = 255 - static_cast<int>(color & 0xff);
        const Yuv c = yuvOf(color >> 24, (color >> 16) & 0xff, (color >> 8) & 0xff);
        for (int y = 0; y < image->h; ++y) {
            const int fy = image->dst_y + y;
            if (fy < 0 || fy >= rect.height) continue;
            const unsigned char* row = image->bitmap + y * image->stride;
            for (int x = 0; x < image->w; ++x) {
                const int fx = image->dst_x + x;
                if (fx < 0 || fx >= rect.width || row[x] == 0) continue;
                // The bitmap holds the glyph's coverage, which scales the opacity: coverage 128 at
                // opacity 191 gives alpha 95.
                blend(frame, rect.x + fx, rect.y + fy, c, row[x] * opacity / 255);
            }
        }
    }
}

void SubtitleBurner::drawPictures(AVFrame* frame, const PictureRect& rect, int64_t ms) {
    for (const Bitmap& bitmap : mBitmaps) {
        // The end is exclusive, so a set that ends at 12500 and one that begins there are never
        // drawn together.
        if (ms < bitmap.startMs || ms >= bitmap.endMs) continue;
        // The canvas is fitted to the picture's rectangle; each pixel of the
        // rectangle takes the nearest of the bitmap.
        const int x0 = static_cast<int>(int64_t{bitmap.x} * rect.width / mCanvasWidth);
        // On a canvas 576 high in a rectangle of 1080, a bitmap at y 480 with height 60 covers
        // rows 900 up to, not including, 1012.
        const int y0 = static_cast<int>(int64_t{bitmap.y} * rect.height / mCanvasHeight);
        const int x1 = static_cast<int>(int64_t{bitmap.x + bitmap.width} * rect.width / mCanvasWidth);
        const int y1 = static_cast<int>(int64_t{bitmap.y + bitmap.height} * rect.height / mCanvasHeight);
        // Only the loop's bounds are clipped. Source rows still count from the unclipped y0, so a
        // bitmap that sticks out is cut off, not squeezed.
        for (int y = std::max(0, y0); y < std::min(y1, rect.height); ++y) {
            // With rows 900 to 1012 and 60 bitmap rows, row 956 reads 56 * 60 / 112 = 30.
            const int sy = std::min(bitmap.height - 1, static_cast<int>(int64_t{y - y0} * bitmap.height / std::max(1, y1 - y0)));
            for (int x = std::max(0, x0); x < std::min(x1, rect.width); ++x) {
                const int sx = std::min(bitmap.width - 1, static_cast<int>(int64_t{x - x0} * bitmap.width / std::max(1, x1 - x0)));
                const uint32_t argb = bitmap.palette[bitmap.index[static_cast<size_t>(sy) * bitmap.width + sx]];
                // Here the high byte is opacity, the reverse of libass's colours.
                const int alpha = static_cast<int>(argb >> 24);
                if (alpha == 0) continue;
                blend(frame, rect.x + x, rect.y + y, yuvOf((argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff), alpha);
            }
        }
    }
}

}  // namespace transcoder_client
}  // namespace android
