// Sound tracks and subtitles through the FFmpeg engine in its confined
// service: the sound track chosen is the one heard (its tone measured in the
// decoded output), subtitle tracks inside a source and files beside it come
// back as WebVTT with the times and text the test wrote, and a track burnt
// into the picture shows there at its time and not before, from the start
// and after a seek (each picture compared with the same run without it).
// The sources are made here with ffmpeg; the subtitles of pictures (DVB,
// VobSub) with FFmpeg's encoders, as the command line cannot make them from
// text.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "E2eSupport.h"
#include "EngineRun.h"
#include "remote/ServiceSettings.h"
#include "remote/SourceProber.h"

namespace android {
namespace {

using e2e::EngineRun;
using e2e::isBuffer;
using e2e::Note;
using oku_test::Outcome;
using oku_test::runProgram;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 25;
constexpr int kFrameMs = 1000 / kFps;
constexpr int kSeconds = 6;
constexpr int kLowTone = 440;
constexpr int kHighTone = 1000;
// A tone's measured frequency, from zero crossings over a second or more.
constexpr double kSameToneHz = 15;
// The picture's lower band, where the cues are drawn, compared pixel by
// pixel with the run without subtitles.
constexpr int kBandTop = 170;
constexpr int kChanged = 48;        // luma levels: beyond the encoder's noise
constexpr int kCueShown = 150;      // pixels: the smallest cue (SubRip's default style) changed 262 and more
constexpr int kCueAbsent = 30;      // the encoder's own differences: none measured
constexpr int kSameTimeMs = 1;

struct Cue {
    int startMs;
    int endMs;
    std::string text;  // as a WebVTT reader shows it: plain lines
};

// Every track of the test says the same, each in its own way (SubRip's and
// ASS's styling, which is dropped). Cues begin and end half a picture off
// the 40 ms grid, so that which pictures show them is never a rounding.
const std::vector<Cue> kCues = {
    {1020, 2020, "Hello there"},
    {2540, 3540, "Two lines\nsecond line"},
    {4020, 4980, "Fish & chips"},
};

const char* const kSrt =
    "1\n00:00:01,020 --> 00:00:02,020\n<i>Hello</i> there\n\n"
    "2\n00:00:02,540 --> 00:00:03,540\nTwo lines\nsecond line\n\n"
    "3\n00:00:04,020 --> 00:00:04,980\nFish & <b>chips</b>\n\n";

// A box behind the text (BorderStyle 3), large: what is drawn is plain to see.
const char* const kAss =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,36,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,3,6,0,2,10,10,"
    "12,1\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.02,0:00:02.02,Default,,0,0,0,,{\\i1}Hello{\\i0} there\n"
    "Dialogue: 0,0:00:02.54,0:00:03.54,Default,,0,0,0,,Two lines\\Nsecond line\n"
    "Dialogue: 0,0:00:04.02,0:00:04.98,Default,,0,0,0,,Fish & {\\b1}chips{\\b0}\n";

std::string sScratch;

Outcome ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    return runProgram(args);
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// A subtitle track of pictures (DVB or VobSub): a white block over the lower
// band for each cue, cleared at its end, written alone to a Matroska file.
bool writePictureSubtitles(const std::string& path, AVCodecID id, std::string* error) {
    const AVCodec* codec = avcodec_find_encoder(id);
    AVCodecContext* enc = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    AVFormatContext* out = nullptr;
    bool ok = enc != nullptr;
    if (ok) {
        enc->width = kWidth;
        enc->height = kHeight;
        enc->time_base = {1, 1000};
        ok = avcodec_open2(enc, codec, nullptr) >= 0 &&
             avformat_alloc_output_context2(&out, nullptr, "matroska", path.c_str()) >= 0;
    }
    AVStream* stream = ok ? avformat_new_stream(out, nullptr) : nullptr;
    ok = stream != nullptr && avcodec_parameters_from_context(stream->codecpar, enc) >= 0;
    if (ok) {
        stream->time_base = {1, 1000};
        ok = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
    }
    constexpr int kBoxWidth = 240, kBoxHeight = 50;
    std::vector<uint8_t> indices(kBoxWidth * kBoxHeight, 1);
    uint32_t palette[4] = {0x00000000, 0xffffffff, 0xff808080, 0xff000000};
    std::vector<uint8_t> buffer(1 << 20);
    // A DVB page stays until the next one clears it; a VobSub picture
    // carries its own end (in steps of 1024/90 ms).
    const int clears = id == AV_CODEC_ID_DVB_SUBTITLE ? 1 : 0;
    for (const Cue& cue : kCues) {
        for (int clear = 0; ok && clear <= clears; ++clear) {
            AVSubtitleRect rect = {};
            AVSubtitleRect* rects[] = {&rect};
            rect.type = SUBTITLE_BITMAP;
            rect.x = (kWidth - kBoxWidth) / 2;
            rect.y = kHeight - kBoxHeight - 10;
            rect.w = kBoxWidth;
            rect.h = kBoxHeight;
            rect.nb_colors = 4;
            rect.data[0] = indices.data();
            rect.linesize[0] = kBoxWidth;
            rect.data[1] = reinterpret_cast<uint8_t*>(palette);
            AVSubtitle sub = {};
            const int at = clear ? cue.endMs : cue.startMs;
            sub.pts = int64_t{at} * 1000;
            sub.end_display_time = clear ? 0 : cue.endMs - cue.startMs;
            sub.num_rects = clear ? 0 : 1;
            sub.rects = rects;
            const int bytes = avcodec_encode_subtitle(enc, buffer.data(), static_cast<int>(buffer.size()), &sub);
            AVPacket* packet = av_packet_alloc();
            ok = bytes > 0 && packet != nullptr && av_new_packet(packet, bytes) >= 0;
            if (ok) {
                memcpy(packet->data, buffer.data(), bytes);
                packet->pts = packet->dts = at;
                packet->duration = clear ? 1 : cue.endMs - cue.startMs;
                packet->stream_index = stream->index;
                ok = av_interleaved_write_frame(out, packet) >= 0;
            }
            av_packet_free(&packet);
        }
    }
    if (ok) ok = av_write_trailer(out) >= 0;
    if (out != nullptr && out->pb != nullptr) avio_closep(&out->pb);
    avformat_free_context(out);
    avcodec_free_context(&enc);
    if (!ok) *error = "the subtitles of pictures could not be written to " + path;
    return ok;
}

std::string video() { return "testsrc2=size=320x240:rate=25"; }
std::string tone(int hz) { return "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000"; }

// film.mkv: two sound tracks (440 Hz English, 1000 Hz French, flagged the
// default; FLAC, which has no priming to start before the picture: the
// source's first timestamp is 0, from which the cues are counted), SubRip,
// ASS, DVB and VobSub subtitles. phone.mp4: mov_text. side.mp4:
// files of subtitles beside it. primed.mkv: SubRip beside AAC, which ffmpeg
// moves on by the encoder's priming.
bool makeSources(std::string* error) {
    const std::string d = sScratch + "/";
    if (!writeFile(d + "cues.srt", kSrt) || !writeFile(d + "cues.ass", kAss) ||
        !writeFile(d + "side.en.srt", kSrt) || !writeFile(d + "side.fr.ass", kAss) ||
        !writePictureSubtitles(d + "dvb.mkv", AV_CODEC_ID_DVB_SUBTITLE, error) ||
        !writePictureSubtitles(d + "vobsub.mkv", AV_CODEC_ID_DVD_SUBTITLE, error)) {
        if (error->empty()) *error = "the subtitle files could not be written";
        return false;
    }
    const std::string t = std::to_string(kSeconds);
    const std::vector<std::vector<std::string>> makes = {
        {"-f", "lavfi", "-i", video(), "-f", "lavfi", "-i", tone(kLowTone), "-f", "lavfi", "-i", tone(kHighTone), "-i",
         d + "cues.srt", "-i", d + "cues.ass", "-i", d + "dvb.mkv", "-i", d + "vobsub.mkv", "-t", t, "-map", "0",
         "-map", "1", "-map", "2", "-map", "3", "-map", "4", "-map", "5", "-map", "6", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "flac",
         "-c:s:0", "srt", "-c:s:1", "ass", "-c:s:2", "copy", "-c:s:3", "copy", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1",
         "language=fra", "-disposition:a:0", "0", "-disposition:a:1", "default", "-metadata:s:s:0", "language=eng",
         "-metadata:s:s:1", "language=fra", "-metadata:s:s:1", "title=Styled", "-disposition:s:1", "forced",
         "-metadata:s:s:2", "language=deu", "-metadata:s:s:3", "language=spa", d + "film.mkv"},
        {"-f", "lavfi", "-i", video(), "-f", "lavfi", "-i", tone(kLowTone), "-i", d + "cues.srt", "-t", t, "-map",
         "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-c:s",
         "mov_text", "-metadata:s:s:0", "language=eng", d + "phone.mp4"},
        {"-f", "lavfi", "-i", video(), "-f", "lavfi", "-i", tone(kLowTone), "-t", t, "-c:v", "libx264", "-preset",
         "ultrafast", "-g", "25", "-c:a", "aac", d + "side.mp4"},
        {"-f", "lavfi", "-i", video(), "-f", "lavfi", "-i", tone(kLowTone), "-i", d + "cues.srt", "-t", t, "-map",
         "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-c:s", "srt",
         d + "primed.mkv"},
    };
    for (const auto& make : makes) {
        const Outcome made = ffmpeg(make);
        if (made.status != 0) {
            *error = "ffmpeg could not make " + make.back() + ": " + oku_test::firstLines(made.err);
            return false;
        }
    }
    return true;
}

class TracksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sScratch = oku_test::scratchRoot("/tmp/oku-tracks-tests");
        mkdir(sScratch.c_str(), 0755);
        sMade = makeSources(&sMakeError);
    }
    void SetUp() override {
        ASSERT_TRUE(sMade) << sMakeError;
        transcoder_client::setServiceSetting("OKU_TRANSCODER_AUDIO_TRACK", nullptr);
        transcoder_client::setServiceSetting("OKU_TRANSCODER_BURN_SUBTITLES", nullptr);
    }
    void TearDown() override { SetUp(); }

    static bool sMade;
    static std::string sMakeError;
};

bool TracksTest::sMade = false;
std::string TracksTest::sMakeError;

std::string path(const std::string& name) { return sScratch + "/" + name; }

// ---- Running the engine ----

struct RunResult {
    bool ok = false;
    std::string stream;  // the output of the last position (after the seek, when there is one)
    std::string failure;
};

// Transcodes `source` at 320x240 with the service settings given (set
// before the transcoder, whose service reads them when it starts), seeking
// to seekMs after the first buffer when it is not negative.
RunResult transcode(const std::string& source, int audioTrack, int burnTrack, int seekMs = -1) {
    transcoder_client::setServiceSetting("OKU_TRANSCODER_AUDIO_TRACK",
                                         audioTrack >= 0 ? std::to_string(audioTrack).c_str() : nullptr);
    transcoder_client::setServiceSetting("OKU_TRANSCODER_BURN_SUBTITLES",
                                         burnTrack >= 0 ? std::to_string(burnTrack).c_str() : nullptr);
    RunResult result;
    EngineRun run;
    const int started = run.prepareAndStart(source, 9, 1000000);
    if (started != 0) {
        result.failure = "start answered " + std::to_string(started);
        return result;
    }
    if (seekMs >= 0 && !(run.record->waitCount(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, 1) &&
                         run.transcoder->seekTo(seekMs) == 0)) {
        result.failure = "no seek to " + std::to_string(seekMs);
        return result;
    }
    if (!run.waitEnd()) {
        result.failure = "no end";
        return result;
    }
    std::lock_guard<std::mutex> guard(run.record->lock);
    if (run.record->count_l(MEDIA_TRANSCODER_ERROR) != 0) {
        result.failure = "the run ended in an error";
        return result;
    }
    size_t offset = 0;
    if (seekMs >= 0) {
        for (const Note& note : run.record->notes) {
            if (note.msg == MEDIA_TRANSCODER_SEEK_COMPLETE) break;
            if (isBuffer(note)) offset += note.b;
        }
    }
    result.stream = run.record->bytes.substr(std::min(offset, run.record->bytes.size()));
    result.ok = true;
    return result;
}

std::string saved(const std::string& name, const std::string& bytes) {
    const std::string file = path(name);
    writeFile(file, bytes);
    return file;
}

// ---- The sound track ----

// The dominant frequency of the output's sound from its zero crossings, over
// the second to the fifth second (clear of the encoder's first and last frames).
double toneOf(const std::string& stream, std::string* error) {
    const Outcome decoded = ffmpeg({"-i", stream, "-map", "0:a:0", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
    if (decoded.status != 0) {
        *error = oku_test::firstLines(decoded.err);
        return 0;
    }
    const auto* samples = reinterpret_cast<const int16_t*>(decoded.out.data());
    const size_t count = decoded.out.size() / 2;
    const size_t from = 48000, to = std::min<size_t>(count, 48000 * 4);
    if (to <= from + 48000) {
        *error = "only " + std::to_string(count) + " samples";
        return 0;
    }
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return crossings / 2.0 / ((to - from) / 48000.0);
}

struct ToneRow {
    const char* name;
    int track;  // -1: none chosen
    int seekMs;
    int hz;
};

TEST_F(TracksTest, TheChosenSoundTrackIsTheOneHeard) {
    const ToneRow rows[] = {
        {"none chosen: the one flagged default", -1, -1, kHighTone},
        {"the first", 0, -1, kLowTone},
        {"the second", 1, -1, kHighTone},
        {"the first, after a seek", 0, 1500, kLowTone},
    };
    for (const ToneRow& row : rows) {
        SCOPED_TRACE(row.name);
        const RunResult run = transcode(path("film.mkv"), row.track, -1, row.seekMs);
        ASSERT_TRUE(run.ok) << run.failure;
        std::string error;
        const double hz = toneOf(saved("tone.ts", run.stream), &error);
        EXPECT_NEAR(row.hz, hz, kSameToneHz) << error;
    }
}

TEST_F(TracksTest, ATrackTheSourceDoesNotHaveRefusesTheStart) {
    const struct {
        const char* name;
        const char* variable;
        int track;
    } rows[] = {
        {"a third sound track", "OKU_TRANSCODER_AUDIO_TRACK", 2},
        {"a fifth subtitle track", "OKU_TRANSCODER_BURN_SUBTITLES", 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        transcoder_client::setServiceSetting(row.variable, std::to_string(row.track).c_str());
        EngineRun run;
        ASSERT_EQ(0, run.prepare(path("film.mkv")));
        EXPECT_NE(0, run.transcoder->start());
        EXPECT_EQ(0u, run.record->count(MEDIA_TRANSCODER_STARTED));
        transcoder_client::setServiceSetting(row.variable, nullptr);
    }
}

// ---- WebVTT ----

int64_t msOf(const std::string& stamp) {
    int h = 0, m = 0, s = 0, ms = 0;
    if (sscanf(stamp.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
    return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

std::string unescaped(std::string text) {
    const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& e : entities) {
        for (size_t at = text.find(e.first); at != std::string::npos; at = text.find(e.first, at + 1)) {
            text.replace(at, strlen(e.first), e.second);
        }
    }
    return text;
}

// A WebVTT file's cues; false when it is not one.
bool parseWebVtt(const std::string& vtt, std::vector<Cue>* cues, std::string* error) {
    std::istringstream in(vtt);
    std::string line;
    if (!std::getline(in, line) || line != "WEBVTT") {
        *error = "no WEBVTT header: " + oku_test::firstLines(vtt);
        return false;
    }
    while (std::getline(in, line)) {
        const size_t arrow = line.find(" --> ");
        if (arrow == std::string::npos) {
            if (!line.empty()) {
                *error = "a line outside a cue: " + line;
                return false;
            }
            continue;
        }
        Cue cue{static_cast<int>(msOf(line.substr(0, arrow))), static_cast<int>(msOf(line.substr(arrow + 5))), ""};
        while (std::getline(in, line) && !line.empty()) cue.text += (cue.text.empty() ? "" : "\n") + unescaped(line);
        cues->push_back(cue);
    }
    return true;
}

// The cues' times as ffprobe reads the track's packets, counted from the
// source's first timestamp (its start_time).
std::vector<Cue> probedTimes(const std::string& file, int track) {
    const Outcome start = runProgram({"ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", file});
    const double startS = std::atof(start.out.c_str());
    const Outcome packets = runProgram({"ffprobe", "-v", "error", "-select_streams", "s:" + std::to_string(track),
                                        "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", file});
    std::vector<Cue> cues;
    std::istringstream in(packets.out);
    for (std::string line; std::getline(in, line);) {
        double pts = 0, duration = 0;
        if (sscanf(line.c_str(), "%lf,%lf", &pts, &duration) != 2) continue;
        cues.push_back({static_cast<int>(std::lround((pts - startS) * 1000)),
                        static_cast<int>(std::lround((pts - startS + duration) * 1000)), ""});
    }
    return cues;
}

// The cues are counted from the source's first timestamp, as the engine's
// positions are (the transcoded stream's timestamps less the muxer's 0.5 s),
// so that they keep in step with the transcoded picture. Where ffmpeg made
// the source with AAC, it moved every stream on by the encoder's priming
// (21 ms) as it muxed: there the times are judged against ffprobe's reading
// of the track.
TEST_F(TracksTest, TextSubtitlesComeBackAsWebVttWithTheirTimesAndText) {
    const struct {
        const char* name;
        std::string file;
        int track;
        bool probed;  // the times judged against ffprobe's, not against what was written
    } rows[] = {
        {"SubRip in Matroska", "film.mkv", 0, false},
        {"ASS in Matroska, its override tags gone", "film.mkv", 1, false},
        {"mov_text in MP4", "phone.mp4", 0, false},
        {"a SubRip file beside the source", "side.en.srt", 0, false},
        {"an ASS file beside the source", "side.fr.ass", 0, false},
        {"SubRip in a source muxed with AAC", "primed.mkv", 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<Cue> times = row.probed ? probedTimes(path(row.file), row.track) : kCues;
        ASSERT_EQ(kCues.size(), times.size());
        std::string vtt;
        ASSERT_EQ(0, transcoder_client::subtitlesOfSource(path(row.file).c_str(), row.track, &vtt));
        std::vector<Cue> cues;
        std::string error;
        ASSERT_TRUE(parseWebVtt(vtt, &cues, &error)) << error;
        ASSERT_EQ(kCues.size(), cues.size()) << vtt;
        for (size_t i = 0; i < cues.size(); ++i) {
            EXPECT_NEAR(times[i].startMs, cues[i].startMs, kSameTimeMs) << "cue " << i;
            EXPECT_NEAR(times[i].endMs, cues[i].endMs, kSameTimeMs) << "cue " << i;
            EXPECT_EQ(kCues[i].text, cues[i].text) << "cue " << i;
        }
    }
}

TEST_F(TracksTest, WhatIsNoTextTrackIsRefused) {
    const struct {
        const char* name;
        std::string file;
        int track;
        int status;
    } rows[] = {
        {"subtitles of pictures: DVB", "film.mkv", 2, -ENOTSUP},
        {"subtitles of pictures: VobSub", "film.mkv", 3, -ENOTSUP},
        {"a track the source does not have", "film.mkv", 4, -ENOENT},
        {"a source without subtitles", "side.mp4", 0, -ENOENT},
        {"a missing file", "missing.srt", 0, -ENOENT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string vtt;
        EXPECT_EQ(row.status, transcoder_client::subtitlesOfSource(path(row.file).c_str(), row.track, &vtt));
    }
}

TEST_F(TracksTest, TheProbeListsSubtitleTracks) {
    transcoder_client::SourceInfo info;
    ASSERT_EQ(0, transcoder_client::probeSource(path("film.mkv").c_str(), &info));
    std::vector<transcoder_client::StreamInfo> subtitles;
    for (const auto& s : info.streams) {
        if (s.kind == transcoder_client::StreamInfo::kSubtitle) subtitles.push_back(s);
    }
    ASSERT_EQ(4u, subtitles.size());
    const struct {
        const char* codec;
        const char* language;
        const char* title;
        int form;
        bool forced;
    } expected[] = {
        {"subrip", "eng", "", transcoder_client::StreamInfo::kFormText, false},
        {"ass", "fra", "Styled", transcoder_client::StreamInfo::kFormText, true},
        {"dvb_subtitle", "deu", "", transcoder_client::StreamInfo::kFormPictures, false},
        {"dvd_subtitle", "spa", "", transcoder_client::StreamInfo::kFormPictures, false},
    };
    for (size_t i = 0; i < subtitles.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].codec, subtitles[i].codec);
        EXPECT_EQ(expected[i].language, subtitles[i].language);
        EXPECT_EQ(expected[i].title, subtitles[i].title);
        EXPECT_EQ(expected[i].form, subtitles[i].subtitleForm);
        EXPECT_EQ(expected[i].forced, subtitles[i].isForced);
    }
}

// ---- Burnt in ----

// The output's pictures as luma, one string of kWidth x kHeight bytes each.
std::vector<std::string> picturesOf(const std::string& stream, std::string* error) {
    const Outcome decoded = ffmpeg({"-i", stream, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "rawvideo",
                                    "-pix_fmt", "gray", "-"});
    std::vector<std::string> pictures;
    if (decoded.status != 0) {
        *error = oku_test::firstLines(decoded.err);
        return pictures;
    }
    const size_t bytes = size_t{kWidth} * kHeight;
    for (size_t at = 0; at + bytes <= decoded.out.size(); at += bytes) pictures.push_back(decoded.out.substr(at, bytes));
    return pictures;
}

// The pixels of the lower band that differ by more than the encoder's noise.
int changedPixels(const std::string& a, const std::string& b) {
    int changed = 0;
    for (int y = kBandTop; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const size_t i = static_cast<size_t>(y) * kWidth + x;
            changed += std::abs(static_cast<int>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i])) > kChanged;
        }
    }
    return changed;
}

bool shownAt(int positionMs) {
    for (const Cue& cue : kCues) {
        if (positionMs >= cue.startMs && positionMs < cue.endMs) return true;
    }
    return false;
}

TEST_F(TracksTest, BurntInCuesShowAtTheirTimeAndNotBefore) {
    const struct {
        const char* name;
        int track;
        int seekMs;
    } rows[] = {
        {"ASS through libass", 1, -1},
        {"ASS after a seek", 1, 2000},
        {"SubRip through libass", 0, -1},
        {"DVB pictures laid over", 2, -1},
        {"DVB after a seek", 2, 2000},
        {"VobSub pictures laid over", 3, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const RunResult plain = transcode(path("film.mkv"), -1, -1, row.seekMs);
        const RunResult burnt = transcode(path("film.mkv"), -1, row.track, row.seekMs);
        ASSERT_TRUE(plain.ok) << plain.failure;
        ASSERT_TRUE(burnt.ok) << burnt.failure;
        std::string error;
        const std::vector<std::string> without = picturesOf(saved("plain.ts", plain.stream), &error);
        const std::vector<std::string> with = picturesOf(saved("burnt.ts", burnt.stream), &error);
        ASSERT_FALSE(without.empty()) << error;
        ASSERT_EQ(without.size(), with.size());
        const int firstMs = row.seekMs >= 0 ? row.seekMs : 0;
        int shown = 0;
        for (size_t i = 0; i < with.size(); ++i) {
            const int positionMs = firstMs + static_cast<int>(i) * kFrameMs;
            const int changed = changedPixels(with[i], without[i]);
            if (shownAt(positionMs)) {
                ++shown;
                EXPECT_GT(changed, kCueShown) << "at " << positionMs << " ms";
            } else {
                EXPECT_LT(changed, kCueAbsent) << "at " << positionMs << " ms";
            }
        }
        EXPECT_GT(shown, 20);
    }
}

}  // namespace
}  // namespace android
