/*
 * Opens a source by its descriptor and fills a plain description of it: duration, container name
 * and one entry per stream. Control runs from the probe's entry point to a walk over the
 * container's streams, where each is classified, named and, if it holds pictures, measured. What
 * the container leaves out or states out of range keeps the default of its field, so a gap in the
 * metadata does not fail the probe. Nothing is decoded here, and no state outlives the call.
 */
#include "SourceProbe.h"

#include <errno.h>

#include <cmath>
#include <new>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/rational.h>
}

#include "Demuxer.h"
#include "SubtitleText.h"

namespace android {
namespace transcoder_client {

namespace {

// A reduced display aspect never needs more than this in either term.
constexpr int kMaxAspectTerm = 1024 * 1024;

// Printable ASCII, cut at maxBytes: a tag is the file's to spell, and the
// client takes nothing else.
std::string printable(const char* text, size_t maxBytes) {
    std::string out;
    for (size_t i = 0; text != nullptr && text[i] != '\0' && out.size() < maxBytes; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '?';
    }
    return out;
}

int32_t kindOf(const AVStream* stream) {
    switch (stream->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            // Cover art is a video stream by codec type; its own kind keeps describePicture from
            // giving it a rotation, field order or frame rate.
            return (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 ? StreamInfo::kAttachedPicture
                                                                            : StreamInfo::kVideo;
        case AVMEDIA_TYPE_AUDIO: return StreamInfo::kAudio;
        case AVMEDIA_TYPE_SUBTITLE: return StreamInfo::kSubtitle;
        default: return StreamInfo::kOther;
    }
}

// By the field shown first: a stream coded bottom first may still show the
// top field first.
int32_t fieldOrderOf(AVFieldOrder order) {
    switch (order) {
        case AV_FIELD_PROGRESSIVE: return StreamInfo::kProgressive;
        case AV_FIELD_TT:
        // AV_FIELD_BT names the coded order first and the shown order second, hence top first.
        case AV_FIELD_BT: return StreamInfo::kTopFirst;
        case AV_FIELD_BB:
        case AV_FIELD_TB: return StreamInfo::kBottomFirst;
        default: return StreamInfo::kFieldsUnknown;
    }
}

// As the Demuxer reads the display matrix for the stream it decodes.
int rotationOf(const AVStream* stream) {
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (matrix == nullptr) return 0;
    // FFmpeg's angle is counterclockwise, so the sign is turned to get clockwise degrees; a matrix
    // that cannot be inverted gives NaN.
    const double angle = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    if (std::isnan(angle)) return 0;
    // Rounds to the nearest quarter turn: -90 gives -90 here and 270 below, while 180 and -180
    // both end as 180.
    const int degrees = static_cast<int>(std::lround(angle / 90.0)) * 90 % 360;
    return degrees < 0 ? degrees + 360 : degrees;
}

void describePicture(AVFormatContext* format, AVStream* stream, StreamInfo* s) {
    const AVCodecParameters* par = stream->codecpar;
    if (par->width <= 0 || par->height <= 0) return;
    s->width = par->width;
    s->height = par->height;
    // The container's aspect (an mkv's display size, a mov's pasp) wins over
    // the bitstream's, as the engine shows it; square pixels when neither says.
    AVRational sar = av_guess_sample_aspect_ratio(format, stream, nullptr);
    if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
    // The products are 64-bit because a width times an aspect term can overflow an int. 720x576
    // with 16:15 pixels makes 11520:8640, reduced to 4:3.
    av_reduce(&s->aspectNum, &s->aspectDen, int64_t{par->width} * sar.num, int64_t{par->height} * sar.den,
              kMaxAspectTerm);
    if (s->kind != StreamInfo::kVideo) return;
    s->rotation = rotationOf(stream);
    s->fieldOrder = fieldOrderOf(par->field_order);
    AVRational rate = stream->avg_frame_rate;
    // The average rate is preferred; with neither rate usable, the rate fields stay as they were.
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        s->rateNum = rate.num;
        s->rateDen = rate.den;
    }
}

StreamInfo describe(AVFormatContext* format, AVStream* stream) {
    StreamInfo s;
    const AVCodecParameters* par = stream->codecpar;
    s.kind = kindOf(stream);
    const AVCodecDescriptor* codec = avcodec_descriptor_get(par->codec_id);
    if (codec != nullptr) s.codec = printable(codec->name, kMaxProbeNameBytes);
    // Tested by codec type, not by kind, so that an attached picture gets its size and aspect too.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) describePicture(format, stream, &s);
    if (s.kind == StreamInfo::kAudio) {
        if (par->ch_layout.nb_channels > 0 && par->ch_layout.nb_channels <= 255) s.channels = par->ch_layout.nb_channels;
        if (par->sample_rate > 0 && par->sample_rate <= 10000000) s.sampleRate = par->sample_rate;
    }
    const AVDictionaryEntry* language = av_dict_get(stream->metadata, "language", nullptr, 0);
    if (language != nullptr) s.language = printable(language->value, kMaxProbeLanguageBytes);
    s.isDefault = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
    s.isForced = (stream->disposition & AV_DISPOSITION_FORCED) != 0;
    const AVDictionaryEntry* title = av_dict_get(stream->metadata, "title", nullptr, 0);
    if (title != nullptr) s.title = printable(title->value, kMaxProbeTitleBytes);
    if (s.kind == StreamInfo::kSubtitle) {
        // The codec descriptor may be null for an unknown id, so it is checked before its
        // properties are read.
        s.subtitleForm = isTextSubtitle(par->codec_id) ? StreamInfo::kFormText
                         : codec != nullptr && (codec->props & AV_CODEC_PROP_BITMAP_SUB) != 0 ? StreamInfo::kFormPictures
                                                                                               : StreamInfo::kFormNone;
    }
    return s;
}

int describeSource(Demuxer& demuxer, SourceInfo* info) {
    // The Demuxer keeps it for reading; describing it takes nothing from it.
    AVFormatContext* format = const_cast<AVFormatContext*>(demuxer.format());
    info->durationUs = demuxer.durationUs();
    info->container = printable(format->iformat != nullptr ? format->iformat->name : "", kMaxProbeNameBytes);
    info->streams.clear();
    // No stream is skipped before the cap, so an entry's position equals the container's stream
    // index; streams past the cap are dropped.
    for (unsigned i = 0; i < format->nb_streams && info->streams.size() < kMaxProbeStreams; ++i) {
        info->streams.push_back(describe(format, format->streams[i]));
    }
    return 0;
}

}  // namespace

// Returns 0, the status of a failed open with info untouched, or -ENOMEM. Growing the strings and
// the stream list can throw, and the catch turns that into a status; info may then be only partly
// filled.
int probeSource(int fd, const char* name, SourceInfo* info) {
    Demuxer demuxer;
    const int status = demuxer.open(fd, name);
    if (status != 0) return status;
    try {
        return describeSource(demuxer, info);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

}  // namespace transcoder_client
}  // namespace android
