#ifndef OKU_FFMPEG_SUBTITLE_TEXT_H
#define OKU_FFMPEG_SUBTITLE_TEXT_H

// Text subtitles (SubRip, ASS/SSA, mov_text, WebVTT, inside a source or in a
// file of their own) as WebVTT, for a player that shows them itself. Done in
// the confined service: the subtitles are the source's bytes, as hostile as
// its pictures.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace android {
namespace transcoder_client {

class Demuxer;

// One cue: shown from startMs to endMs of the source's time (its first
// timestamp is 0, as for the engine's positions), its text in lines.
struct SubtitleCue {
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::string text;
};

// What a whole track may make, at most: beyond it the answer is refused
// rather than held in memory (a film's subtitles are some 100 KB).
constexpr size_t kMaxWebVttBytes = 8 * 1024 * 1024;

// An ASS dialogue's text as plain lines: the override blocks ({\i1}) gone,
// \N and \n line breaks, \h a space.
std::string plainTextOfAss(const char* dialogue);

// Whether the codec's subtitles are text (else pictures: DVB, VobSub, PGS).
bool isTextSubtitle(AVCodecID codec);

struct SubtitleDecoderDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using SubtitleDecoder = std::unique_ptr<AVCodecContext, SubtitleDecoderDeleter>;

// A decoder for the stream's subtitles, in the stream's time base. 0;
// -ENOTSUP when there is none that opens, -ENOMEM.
int openSubtitleDecoder(const AVStream* stream, SubtitleDecoder* out);

// The cues of the demuxer's n-th subtitle track, read from its start to its
// end, in the order they are shown. 0; -ENOENT without that track, -ENOTSUP
// for subtitles of pictures, -EFBIG past kMaxWebVttBytes, another negative
// errno when it cannot be read.
int readTextCues(Demuxer& source, int track, std::vector<SubtitleCue>* cues);

// The cues as a WebVTT file.
std::string webVttOf(const std::vector<SubtitleCue>& cues);

// The service's answer to a subtitles request: track n of the source (or
// side file) behind fd, which is ours from now on, as WebVTT.
int subtitlesAsWebVtt(int fd, const char* name, int track, std::string* out);

}  // namespace transcoder_client
}  // namespace android

#endif
