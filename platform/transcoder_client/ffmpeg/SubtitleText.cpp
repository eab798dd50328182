/*
 * Turns one text subtitle track into a WebVTT file. subtitlesAsWebVtt() opens the source,
 * readTextCues() decodes each packet into a cue of plain text and sorts the cues by start, and
 * webVttOf() escapes and writes them. Failures travel up as negative errno values, and those of
 * reading the track are logged in subtitlesAsWebVtt(). Opening a decoder and telling text from
 * pictures are separate functions, which the burning of subtitles uses too.
 */
#include "SubtitleText.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include <android/log.h>

#include "Demuxer.h"
#include "Log.h"
#include "SourceFile.h"

namespace android {
namespace transcoder_client {

namespace {

// The fields of an ASS dialogue as FFmpeg's decoders give it, before its
// text: ReadOrder, Layer, Style, Name, MarginL, MarginR, MarginV, Effect.
constexpr int kAssFieldsBeforeText = 8;
constexpr int64_t kMicrosecondsPerMs = 1000;

// Rounds to nearest on both sides of zero. Division truncates towards zero, so -1500 us needs its
// own branch to become -2 rather than -1.
int64_t roundedMs(int64_t us) { return us >= 0 ? (us + 500) / kMicrosecondsPerMs : -((-us + 500) / kMicrosecondsPerMs); }

// Trailing spaces go along with the breaks, but at the front only breaks do, so a first line keeps
// its indent.
void trimLineBreaks(std::string* text) {
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    size_t start = 0;
    while (start < text->size() && (*text)[start] == '\n') ++start;
    text->erase(0, start);
}

// WebVTT's own characters, and no empty line inside a cue (it would end it).
std::string cueText(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Carriage returns never reach out, so "a\r\n\r\nb" is seen as two breaks in a row and
        // becomes "a\nb". Escaping '>' also keeps "-->" in the text from looking like a timing
        // line.
        if (c == '\n' && (out.empty() || out.back() == '\n')) continue;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': break;
            default: out += c; break;
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// 3723004 ms becomes 01:02:03.004. Times before 0 are written as 0, and the hours take more digits
// when they need them.
std::string timestamp(int64_t ms) {
    if (ms < 0) ms = 0;
    char text[32];
    snprintf(text, sizeof(text), "%02" PRId64 ":%02d:%02d.%03d", ms / 3600000, static_cast<int>(ms / 60000 % 60),
             static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
    return text;
}

}  // namespace

int openSubtitleDecoder(const AVStream* stream, SubtitleDecoder* out) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return -ENOTSUP;
    // Owned here until it is open, so each failure frees it and leaves *out as it was.
    SubtitleDecoder dec(avcodec_alloc_context3(codec));
    if (dec == nullptr) return -ENOMEM;
    int status = avcodec_parameters_to_context(dec.get(), stream->codecpar);
    if (status >= 0) {
        // Set before opening, so that the decoder can read packet times and durations in the
        // stream's units.
        dec->pkt_timebase = stream->time_base;
        status = avcodec_open2(dec.get(), codec, nullptr);
    }
    if (status < 0) return status == AVERROR(ENOMEM) ? -ENOMEM : -ENOTSUP;
    *out = std::move(dec);
    return 0;
}

std::string plainTextOfAss(const char* dialogue) {
    const char* text = dialogue;
    // "0,0,Default,,0,0,0,,Hi, there" leaves "Hi, there": only the first eight commas separate
    // fields, and later ones belong to the text.
    for (int commas = 0; commas < kAssFieldsBeforeText && text != nullptr; ++commas) {
        text = strchr(text, ',');
        if (text != nullptr) ++text;
    }
    // With fewer commas it is not such a dialogue, and the whole string is taken as text.
    if (text == nullptr) text = dialogue;
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '{') {
            const char* close = strchr(c, '}');
            // A brace that is never closed opens no block and is kept as an ordinary character.
            if (close != nullptr) {
                c = close;
                continue;
            }
        }
        // Looking one character ahead stays within the string: after a final backslash it finds
        // the terminator.
        if (*c == '\\' && (c[1] == 'N' || c[1] == 'n')) {
            out += '\n';
            ++c;
        } else if (*c == '\\' && c[1] == 'h') {
            out += ' ';
            ++c;
        } else if (*c != '\r') {
            out += *c;
        }
    }
    return out;
}

bool isTextSubtitle(AVCodecID codec) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
    // A codec FFmpeg has no descriptor for counts as not text.
    return descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_TEXT_SUB) != 0;
}

int readTextCues(Demuxer& source, int track, std::vector<SubtitleCue>* cues) {
    const AVStream* stream = source.subtitleTrack(track);
    if (stream == nullptr) return -ENOENT;
    if (!isTextSubtitle(stream->codecpar->codec_id)) return -ENOTSUP;
    SubtitleDecoder dec;
    int status = openSubtitleDecoder(stream, &dec);
    if (status < 0) return status;
    size_t bytes = 0;
    cues->clear();
    status = source.readWholeStream(stream, [&](AVPacket* packet) -> int {
        const int64_t startUs = source.positionOf(packet, stream);
        if (startUs < 0) return 0;
        AVSubtitle sub;
        int got = 0;
        // A packet it cannot decode is one cue lost, not the track.
        if (avcodec_decode_subtitle2(dec.get(), &sub, &got, packet) < 0 || !got) return 0;
        SubtitleCue cue;
        for (unsigned i = 0; i < sub.num_rects; ++i) {
            const AVSubtitleRect* rect = sub.rects[i];
            std::string line = rect->ass != nullptr ? plainTextOfAss(rect->ass)
                                                    : rect->text != nullptr ? std::string(rect->text) : std::string();
            trimLineBreaks(&line);
            if (line.empty()) continue;
            // Rectangles of one packet are shown together, so they become lines of a single cue.
            if (!cue.text.empty()) cue.text += '\n';
            cue.text += line;
        }
        // Taken before the free, which clears the structure.
        const uint32_t shownMs = sub.end_display_time;
        avsubtitle_free(&sub);
        if (cue.text.empty()) return 0;
        int64_t lengthUs = packet->duration > 0 ? av_rescale_q(packet->duration, stream->time_base, {1, 1000000}) : 0;
        // The decoder's end time is used only when the packet has no duration; UINT32_MAX means
        // not known. With neither, the cue ends where it starts.
        if (lengthUs <= 0 && shownMs > 0 && shownMs != UINT32_MAX) lengthUs = int64_t{shownMs} * kMicrosecondsPerMs;
        cue.startMs = roundedMs(startUs);
        // The sum is rounded, not its parts: a start and a length of 1400 us each end at 3 ms,
        // where rounding them apart would give 2.
        cue.endMs = roundedMs(startUs + std::max<int64_t>(lengthUs, 0));
        // The fixed amount per cue makes a flood of tiny cues reach the limit too.
        bytes += cue.text.size() + 64;
        // A negative return ends the reading and comes back as its status, which is turned into
        // -EFBIG below.
        if (bytes > kMaxWebVttBytes) return AVERROR(EFBIG);
        cues->push_back(std::move(cue));
        return 0;
    });
    if (status == AVERROR(EFBIG)) return -EFBIG;
    if (status < 0) return status == AVERROR(ENOMEM) ? -ENOMEM : -EIO;
    // Stable, so cues with the same start keep the order in which they were read.
    std::stable_sort(cues->begin(), cues->end(),
                     [](const SubtitleCue& a, const SubtitleCue& b) { return a.startMs < b.startMs; });
    return 0;
}

std::string webVttOf(const std::vector<SubtitleCue>& cues) {
    std::string out = "WEBVTT\n";
    for (const SubtitleCue& cue : cues) {
        const std::string text = cueText(cue.text);
        // A cue with nothing left after cueText() would be a timing line without text.
        if (text.empty()) continue;
        // The leading break makes the empty line that WebVTT wants before each cue, and an end
        // before the start is raised to the start.
        out += "\n" + timestamp(cue.startMs) + " --> " + timestamp(std::max(cue.endMs, cue.startMs)) + "\n" + text + "\n";
    }
    return out;
}

int subtitlesAsWebVtt(int fd, const char* name, int track, std::string* out) {
    Demuxer source;
    int status = source.openSubtitles(fd, name);
    if (status != 0) return status;
    // Checked before any reading, because the track is read through as a whole.
    if (!source.seekable()) return -ESPIPE;
    try {
        std::vector<SubtitleCue> cues;
        status = readTextCues(source, track, &cues);
        // *out is written only on success, so after a failure the caller's string is unchanged.
        if (status == 0) *out = webVttOf(cues);
    } catch (const std::bad_alloc&) {
        status = -ENOMEM;
    }
    if (status == -ENOENT) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag, "source \"%s\": no subtitle track %d (it has %d)", name, track,
                            source.subtitleTrackCount());
    } else if (status == -ENOTSUP) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag,
                            "source \"%s\": subtitle track %d is not text that WebVTT can carry", name, track);
    } else if (status != 0) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag, "source \"%s\": subtitle track %d could not be read (%s)", name,
                            track, describeErrno(-status).c_str());
    }
    return status;
}

}  // namespace transcoder_client
}  // namespace android
