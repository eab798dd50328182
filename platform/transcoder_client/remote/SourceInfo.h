#ifndef OKU_TRANSCODER_REMOTE_SOURCE_INFO_H
#define OKU_TRANSCODER_REMOTE_SOURCE_INFO_H

// What a probe of a source found: the service's answer to kProbe, carried
// as the reply's payload. The service fills it from what FFmpeg probed; the
// client decodes it and takes nothing it cannot check (the service parses
// the media and is not trusted).

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace android {
namespace transcoder_client {

struct StreamInfo {
    // A cover picture (an audio file's artwork) is kAttachedPicture, never kVideo.
    enum Kind : int32_t { kVideo = 0, kAudio, kSubtitle, kAttachedPicture, kOther };
    // In the order a player shows the fields; kFieldsUnknown when the stream does not tell.
    enum FieldOrder : int32_t { kFieldsUnknown = 0, kProgressive, kTopFirst, kBottomFirst };

    int32_t kind = kOther;
    std::string codec;          // FFmpeg's codec name ("h264", "aac"); empty when unknown
    int32_t width = 0;          // pictures: as stored, before any rotation; else 0
    int32_t height = 0;
    int32_t rotation = 0;       // degrees clockwise that turn the picture upright: 0, 90, 180, 270
    int32_t aspectNum = 0;      // the display aspect as a player shows it, reduced; 0:0 when unknown
    int32_t aspectDen = 0;
    int32_t rateNum = 0;        // frames a second as rateNum/rateDen; 0/0 when unknown
    int32_t rateDen = 0;
    int32_t fieldOrder = kFieldsUnknown;
    int32_t channels = 0;       // sound; else 0
    int32_t sampleRate = 0;     // Hz
    std::string language;       // the stream's language tag ("eng"); empty when none
    bool isDefault = false;     // the container marks it as the one to play
    // Subtitles: whether they are text (SubRip, ASS, mov_text, WebVTT) or
    // pictures (DVB, VobSub, PGS); kFormNone for other kinds.
    enum SubtitleForm : int32_t { kFormNone = 0, kFormText, kFormPictures };
    int32_t subtitleForm = kFormNone;
    bool isForced = false;      // shown even to who asked for none (foreign speech in a film)
    std::string title;          // the stream's title tag ("Commentary"), printable ASCII; empty when none
};

struct SourceInfo {
    int64_t durationUs = -1;    // -1 when the container does not tell
    std::string container;      // FFmpeg's name for it ("matroska,webm", "mpegts")
    std::vector<StreamInfo> streams;  // in the container's order, at most kMaxProbeStreams
};

// What an answer may hold: it must fit one packet (wire::kMaxPayload).
constexpr size_t kMaxProbeStreams = 64;
constexpr size_t kMaxProbeNameBytes = 64;  // the container's and a codec's name
constexpr size_t kMaxProbeLanguageBytes = 16;
constexpr size_t kMaxProbeTitleBytes = 48;

// The answer's bytes; false when it does not fit `capacity`.
bool encodeSourceInfo(const SourceInfo& info, uint8_t* out, size_t capacity, size_t* bytes);
// The answer from bytes, each field checked against the ranges above; false
// (and *info left unspecified) when they are not an answer.
bool decodeSourceInfo(const uint8_t* data, size_t bytes, SourceInfo* info);

}  // namespace transcoder_client
}  // namespace android

#endif
