// Sources of the kinds people keep, made here with Debian's ffmpeg and run
// through the FFmpeg engine in its confined service (so that a decoder's
// forbidden call ends the run), each judged against ffmpeg's own output of
// the same file at the same settings: the picture upright and in its shape,
// how many pictures there are and when each is shown, fields made one
// picture, the sound's length and channels, a stream that decodes cleanly,
// and the run's end.

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2eSupport.h"
#include "EngineRun.h"

namespace android {
namespace {

using e2e::EngineRun;
using oku_test::Outcome;
using oku_test::runProgram;

// The picture is judged on its luma at a quarter of the frame's size, where
// a pixel's rounding in the fit or the encoders' noise no longer counts.
constexpr int kJudgedScale = 4;
// Mean absolute luma difference (of 255) allowed between our picture and
// ffmpeg's; a picture turned wrong, squeezed or misplaced is several times that.
constexpr double kSamePicture = 6.0;
// Ours must be at least this much closer to ffmpeg's rendering than to the
// rendering a fault would give (the turn or mirror ignored, the shape, the
// fields).
constexpr double kCloserBy = 2.0;
// Picture steps are counted in the transport stream's 90 kHz clock; a
// tick's rounding either side is the same time.
constexpr double kSameStepSeconds = 0.0002;
// Two AAC frames at 44.1 kHz: what a sound's end may differ by after its
// encoder's priming and its last frame's padding.
constexpr double kSameSoundSeconds = 0.05;

// How ffmpeg is asked to show a source: options before its input, a filter
// before the picture is fitted into the frame, and whether the fit honours
// the pixels' aspect (a player does; a fault might not).
struct Rendering {
    std::string input;
    std::string filter;
    bool pixelAspect = true;
};

struct SourceKind {
    std::string name;  // also the source's file name, with its extension
    std::string make;  // a shell command writing the source to {out}
    int resolution;    // 9: 320x240, 7: 640x480
    Rendering reference;
    // What a fault would show (the turn or the mirror, the container's
    // aspect or the fields ignored); empty when the row has none.
    std::vector<Rendering> blind;
    // The source's field order as ffprobe reports it (tt, bt), for an
    // interlaced source, so that the row is sure to make one.
    std::string fields;
};

struct Frame {
    int width;
    int height;
};

Frame frameOf(int resolution) { return resolution == 7 ? Frame{640, 480} : Frame{320, 240}; }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

Outcome shell(const std::string& command) { return runProgram({"sh", "-c", command}); }

// The filter that renders a source's picture as `r` asks and fits it into
// the frame as the engine is asked to: the shape kept, black bars.
std::string fitted(const Rendering& r, Frame f) {
    const std::string w = std::to_string(f.width);
    const std::string h = std::to_string(f.height);
    std::string chain = r.filter.empty() ? "" : r.filter + ",";
    if (r.pixelAspect) chain += "scale='trunc(iw*sar/2)*2':ih,setsar=1,";
    return chain + "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease:force_divisible_by=2,pad=" + w +
           ":" + h + ":-1:-1,setsar=1,format=yuv420p";
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// What ffprobe says of a transport stream: its streams, and when each of
// its pictures and sounds is shown.
struct Probe {
    bool ok = false;
    bool video = false;
    int width = 0;
    int height = 0;
    std::string fieldOrder;
    bool sound = false;
    std::string soundCodec;
    int channels = 0;
    std::vector<double> pictureTimes;  // in presentation order
    double soundStart = 0;
    double soundEnd = 0;
    std::string error;

    std::vector<double> steps() const {
        std::vector<double> out;
        for (size_t i = 1; i < pictureTimes.size(); ++i) out.push_back(pictureTimes[i] - pictureTimes[i - 1]);
        return out;
    }
    double rate() const {
        if (pictureTimes.size() < 2) return 0;
        return static_cast<double>(pictureTimes.size() - 1) / (pictureTimes.back() - pictureTimes.front());
    }
};

std::map<std::string, std::string> fieldsOf(const std::string& line) {
    std::map<std::string, std::string> fields;
    size_t at = line.find('|');
    while (at != std::string::npos) {
        const size_t next = line.find('|', at + 1);
        const std::string field = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        const size_t equals = field.find('=');
        if (equals != std::string::npos) fields[field.substr(0, equals)] = field.substr(equals + 1);
        at = next;
    }
    return fields;
}

Probe probe(const std::string& path) {
    Probe p;
    const Outcome o = runProgram({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=index,codec_type,codec_name,width,height,field_order,channels:"
                                  "packet=stream_index,pts_time,duration_time",
                                  "-of", "compact", path});
    if (o.status != 0) {
        p.error = oku_test::firstLines(o.err);
        return p;
    }
    // ffprobe lists the packets before the streams they belong to.
    std::vector<std::map<std::string, std::string>> packets;
    int videoIndex = -1;
    int soundIndex = -1;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> f = fieldsOf(line);
        if (line.compare(0, 7, "packet|") == 0) {
            packets.push_back(std::move(f));
        } else if (line.compare(0, 7, "stream|") == 0) {
            const int index = atoi(f["index"].c_str());
            if (f["codec_type"] == "video" && videoIndex < 0) {
                videoIndex = index;
                p.video = true;
                p.width = atoi(f["width"].c_str());
                p.height = atoi(f["height"].c_str());
                p.fieldOrder = f["field_order"];
            } else if (f["codec_type"] == "audio" && soundIndex < 0) {
                soundIndex = index;
                p.sound = true;
                p.soundCodec = f["codec_name"];
                p.channels = atoi(f["channels"].c_str());
            }
        }
    }
    bool soundSeen = false;
    for (std::map<std::string, std::string>& f : packets) {
        if (f["pts_time"].empty() || f["pts_time"] == "N/A") continue;
        const int index = atoi(f["stream_index"].c_str());
        const double pts = atof(f["pts_time"].c_str());
        if (index == videoIndex) {
            p.pictureTimes.push_back(pts);
        } else if (index == soundIndex) {
            const double end = pts + atof(f["duration_time"].c_str());
            p.soundStart = soundSeen ? std::min(p.soundStart, pts) : pts;
            p.soundEnd = soundSeen ? std::max(p.soundEnd, end) : end;
            soundSeen = true;
        }
    }
    std::sort(p.pictureTimes.begin(), p.pictureTimes.end());
    p.ok = true;
    return p;
}

// The luma of every picture of a file as `r` renders it (nothing when `r`
// is null: the file's own pictures), at a quarter of the frame's size.
std::vector<std::string> lumaOf(const std::string& path, const Rendering* r, Frame f) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error"};
    if (r != nullptr) {
        for (const std::string& word : split(r->input)) args.push_back(word);
    }
    const int width = f.width / kJudgedScale;
    const int height = f.height / kJudgedScale;
    const std::string judged =
        "scale=" + std::to_string(width) + ":" + std::to_string(height) + ":flags=area,format=gray";
    args.insert(args.end(), {"-i", path, "-map", "0:V:0", "-vf", (r != nullptr ? fitted(*r, f) + "," : std::string()) + judged,
                             "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
    const Outcome o = runProgram(args);
    EXPECT_EQ(0, o.status) << oku_test::firstLines(o.err);
    std::vector<std::string> pictures;
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t at = 0; at + size <= o.out.size(); at += size) pictures.push_back(o.out.substr(at, size));
    return pictures;
}

double meanDifference(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 255.0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<int>(static_cast<unsigned char>(b[i])));
    }
    return sum / static_cast<double>(a.size());
}

// The source through the engine, as the session drives it; the run's end
// is judged here and the stream written to `out`. False when there is no
// stream to judge.
bool transcode(const std::string& source, int resolution, const std::string& out) {
    EngineRun run;
    const int status = run.prepareAndStart(source, resolution);
    EXPECT_EQ(0, status) << "refused";
    if (status != 0) return false;
    const bool ended = run.waitEnd();
    EXPECT_TRUE(ended) << "no end within " << e2e::kRunTimeout.count() << " s";
    if (!ended) return false;
    std::lock_guard<std::mutex> guard(run.record->lock);
    EXPECT_EQ(1u, run.record->count_l(MEDIA_TRANSCODER_COMPLETE));
    for (const e2e::Note& note : run.record->notes) {
        EXPECT_NE(MEDIA_TRANSCODER_ERROR, note.msg) << "error " << note.ext1 << ", reason " << note.a;
    }
    std::ofstream(out, std::ios::binary) << run.record->bytes;
    return !run.record->bytes.empty();
}

// ffmpeg's own transport stream of the source at the same settings.
bool reference(const std::string& source, const SourceKind& row, bool video, const std::string& out) {
    const Frame f = frameOf(row.resolution);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    for (const std::string& word : split(row.reference.input)) args.push_back(word);
    args.insert(args.end(), {"-i", source});
    if (video) {
        args.insert(args.end(), {"-map", "0:V:0?", "-vf", fitted(row.reference, f), "-c:v", "libx264", "-preset",
                                 "veryfast", "-b:v", "1M"});
    } else {
        args.push_back("-vn");
    }
    args.insert(args.end(), {"-map", "0:a:0?", "-c:a", "aac", "-f", "mpegts", out});
    const Outcome o = runProgram(args);
    EXPECT_EQ(0, o.status) << oku_test::firstLines(o.err);
    return o.status == 0;
}

std::string describeSteps(const std::vector<double>& steps) {
    std::string out;
    for (size_t i = 0; i < steps.size() && i < 12; ++i) {
        char step[16];
        snprintf(step, sizeof step, "%s%.4f", i == 0 ? "" : " ", steps[i]);
        out += step;
    }
    return steps.size() > 12 ? out + " ..." : out;
}

std::string scratchFolder() {
    const std::string folder = oku_test::scratchRoot("/tmp/oku_source_kinds_tests") + "/rows";
    EXPECT_EQ(0, shell("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").status);
    return folder;
}

// ---- The rows ----

const std::string kMake = "ffmpeg -nostdin -v error -y ";
const std::string kSine = " -f lavfi -i sine=frequency=440:sample_rate=48000";

// testsrc2 of that size and rate with a sine, `seconds` long, encoded by
// `codecs` into {out}.
std::string clip(const std::string& size, const std::string& rate, const std::string& codecs, int seconds = 2) {
    return kMake + "-f lavfi -i testsrc2=size=" + size + ":rate=" + rate + kSine + " -t " + std::to_string(seconds) +
           " " + codecs + " '{out}'";
}

const std::string kH264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";

// The plain clip turned by its display matrix, as a phone held upright
// writes it; mirrored left to right first, as a front camera's may be.
std::string turned(int degrees, bool mirrored = false) {
    return replaced(clip("320x240", "25", kH264 + " -c:a aac"), "{out}", "{out}.plain.mp4") + " && python3 '" +
           getenv("OKU_DAMAGED_MEDIA") + "' rotate '{out}.plain.mp4' '{out}' --degrees " + std::to_string(degrees) +
           (mirrored ? " --mirror" : "");
}

// Fields of 50 pictures a second woven into 25 frames; the picture moves
// sideways every field, so that a frame scaled as it is shows both.
std::string interlaced(const std::string& size, const std::string& weave, const std::string& codecs) {
    return kMake + "-f lavfi -i testsrc2=size=" + size + ":rate=50" + kSine + " -t 1 -vf scroll=horizontal=0.02," +
           weave + " " + codecs + " -c:a aac '{out}'";
}

std::string soundAlone(const std::string& rate, int channels, const std::string& codecs) {
    return kMake + "-f lavfi -i sine=frequency=440:sample_rate=" + rate + " -t 2 -ac " + std::to_string(channels) +
           " " + codecs + " '{out}'";
}

std::vector<SourceKind> sourceKinds() {
    const Rendering plain;
    const Rendering deinterlaced{"", "bwdif=mode=send_frame", true};
    auto reducedTo = [](const char* rate) { return Rendering{"", std::string("fps=") + rate, true}; };
    return {
        // Containers and codecs.
        {"h264_aac.mp4", clip("320x240", "25", kH264 + " -c:a aac"), 9, plain, {}, ""},
        {"h264_ac3.mkv", clip("640x360", "25", kH264 + " -c:a ac3 -ac 2"), 9, plain, {}, ""},
        {"vp9_opus.webm", clip("320x240", "25", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 500k -c:a libopus"), 9,
         plain, {}, ""},
        {"mpeg4_mp3.avi", clip("320x240", "25", "-c:v mpeg4 -q:v 3 -c:a libmp3lame -ac 2"), 9, plain, {}, ""},
        {"mpeg2_mp2.ts", clip("352x288", "25", "-c:v mpeg2video -q:v 3 -c:a mp2"), 9, plain, {}, ""},
        {"hevc10_aac.mkv", clip("320x240", "25", "-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -x265-params log-level=error -c:a aac"),
         9, plain, {}, ""},
        {"mjpeg_pcm.mov", clip("320x240", "25", "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a pcm_s16le"), 9, plain, {}, ""},
        {"wmv2_wmav2.wmv", clip("320x240", "25", "-c:v wmv2 -q:v 3 -c:a wmav2 -ac 2"), 9, plain, {}, ""},
        // AV1 in each container it comes in: its decoder's threads name
        // themselves and ask their own thread's processors.
        {"av1.mkv", clip("320x240", "25", "-c:v libsvtav1 -preset 12 -c:a libopus"), 9, plain, {}, ""},
        {"av1.mp4", clip("320x240", "25", "-c:v libsvtav1 -preset 12 -c:a libopus"), 9, plain, {}, ""},
        {"av1.webm", clip("320x240", "25", "-c:v libsvtav1 -preset 12 -c:a libopus"), 9, plain, {}, ""},
        // Turned (and mirrored) by the display matrix: upright in its own shape.
        {"turned90.mp4", turned(90), 7, plain, {Rendering{"-noautorotate", "", true}}, ""},
        {"turned180.mp4", turned(180), 7, plain, {Rendering{"-noautorotate", "", true}}, ""},
        {"turned270.mp4", turned(270), 7, plain, {Rendering{"-noautorotate", "", true}}, ""},
        {"mirrored.mp4", turned(0, true), 7, plain, {Rendering{"-noautorotate", "", true}}, ""},
        {"mirrored90.mp4", turned(90, true), 7, plain,
         {Rendering{"-noautorotate", "", true}, Rendering{"-noautorotate", "transpose=clock", true}}, ""},
        // 720x576 stored square that only the container shows 16:9, as
        // camcorder files and DVD rips are.
        {"wide.mkv",
         replaced(clip("720x576", "25", kH264 + " -c:a aac", 1), "{out}", "{out}.square.mp4") +
             " && " + kMake + "-i '{out}.square.mp4' -c copy -aspect 16:9 '{out}'",
         7, plain, {Rendering{"", "", false}}, ""},
        // Rates: above 60, the largest whole fraction at or below it.
        {"rate120.mp4", clip("320x240", "120", kH264 + " -c:a aac"), 9, reducedTo("60"), {}, ""},
        {"rate100.mp4", clip("320x240", "100", kH264 + " -c:a aac"), 9, reducedTo("50"), {}, ""},
        {"rate240.mp4", clip("320x240", "240", kH264 + " -c:a aac", 1), 9, reducedTo("60"), {}, ""},
        {"rate50.mp4", clip("320x240", "50", kH264 + " -c:a aac"), 9, plain, {}, ""},
        {"rate29.97.mp4", clip("320x240", "30000/1001", kH264 + " -c:a aac"), 9, plain, {}, ""},
        // Pictures at uneven steps: 60 a second for one second, then 20.
        {"uneven.mp4",
         kMake + "-f lavfi -i testsrc2=size=320x240:rate=60" + kSine +
             " -t 4 -vf \"select='if(lt(mod(t\\,2)\\,1)\\,1\\,not(mod(n\\,3)))'\" -fps_mode vfr " + kH264 +
             " -c:a aac '{out}'",
         9, plain, {}, ""},
        // Fields: one progressive picture a frame, as bwdif makes it.
        {"fields1080tff.mp4",
         interlaced("1920x1080", "tinterlace=interleave_top,fieldorder=tff",
                    kH264 + " -flags +ildct+ilme -x264opts tff=1"),
         7, deinterlaced, {plain}, "tt"},
        {"fields576bff.mkv",
         interlaced("720x576", "tinterlace=interleave_bottom,fieldorder=bff",
                    kH264 + " -flags +ildct+ilme -x264opts bff=1"),
         7, deinterlaced, {plain}, "bt"},
        {"fields576mpeg2.ts",
         interlaced("720x576", "tinterlace=interleave_top,fieldorder=tff", "-c:v mpeg2video -q:v 3 -flags +ildct+ilme -top 1"),
         7, deinterlaced, {plain}, "tt"},
        // Sound alone: a stream of its sound, no picture (cover art is none).
        {"sound.mp3", soundAlone("44100", 2, "-c:a libmp3lame"), 9, plain, {}, ""},
        {"sound_cover.m4a",
         kMake + "-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i testsrc2=size=300x300 -t 2 -map 0:a "
                 "-map 1:v -frames:v 1 -c:a aac -ac 1 -c:v mjpeg -disposition:v attached_pic '{out}'",
         9, plain, {}, ""},
        {"sound.flac", soundAlone("48000", 2, "-c:a flac"), 9, plain, {}, ""},
        {"sound.ogg", soundAlone("44100", 2, "-c:a libvorbis"), 9, plain, {}, ""},
        {"sound.opus", soundAlone("48000", 1, "-c:a libopus"), 9, plain, {}, ""},
    };
}

// Whether the source shows a picture (cover art is none), and its field
// order as ffprobe reports it; false when ffprobe fails.
bool sourceStreamsOf(const std::string& source, bool* video, std::string* fieldOrder) {
    const Outcome o = runProgram({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=index,codec_type,field_order:stream_disposition=attached_pic", "-of", "compact",
                                  source});
    *video = false;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> f = fieldsOf(line);
        if (f["codec_type"] == "video" && f["disposition:attached_pic"] != "1" && !*video) {
            *video = true;
            *fieldOrder = f["field_order"];
        }
    }
    EXPECT_EQ(0, o.status) << oku_test::firstLines(o.err);
    return o.status == 0;
}

// The index of the first step that differs by more than a tick's rounding,
// or the length of the shorter.
size_t firstOtherStep(const std::vector<double>& ours, const std::vector<double>& theirs) {
    const size_t n = std::min(ours.size(), theirs.size());
    for (size_t i = 0; i < n; ++i) {
        if (std::fabs(ours[i] - theirs[i]) > kSameStepSeconds) return i;
    }
    return n;
}

std::vector<double> from(const std::vector<double>& steps, size_t at) {
    return std::vector<double>(steps.begin() + static_cast<long>(std::min(at, steps.size())), steps.end());
}

// Our picture against ffmpeg's: the frame, the fields, the count, the steps
// between pictures, and the first and middle pictures, also against what
// a fault would show. Answers the figures for the row's line.
std::string judgePicture(const SourceKind& row, const std::string& source, const std::string& ours,
                         const std::string& theirs, const Probe& a, const Probe& b) {
    const Frame f = frameOf(row.resolution);
    EXPECT_EQ(b.width, a.width);
    EXPECT_EQ(b.height, a.height);
    EXPECT_EQ(b.fieldOrder, a.fieldOrder) << "fields left in the stream";
    EXPECT_EQ(b.pictureTimes.size(), a.pictureTimes.size()) << "pictures";
    const std::vector<double> ourSteps = a.steps();
    const std::vector<double> theirSteps = b.steps();
    const size_t other = firstOtherStep(ourSteps, theirSteps);
    EXPECT_EQ(std::min(ourSteps.size(), theirSteps.size()), other)
        << "the steps between pictures differ from number " << other << " on: ours " << describeSteps(from(ourSteps, other))
        << ", ffmpeg's " << describeSteps(from(theirSteps, other));
    EXPECT_NEAR(b.rate(), a.rate(), b.rate() * 0.002) << "pictures a second";

    // The first and the middle picture show what ffmpeg's show: upright,
    // in the same shape and place.
    const std::vector<std::string> ourPictures = lumaOf(ours, nullptr, f);
    const std::vector<std::string> theirPictures = lumaOf(theirs, nullptr, f);
    const size_t middle = theirPictures.size() / 2;
    auto offBy = [&](const std::vector<std::string>& others) {
        if (ourPictures.size() <= middle || others.size() <= middle) return 255.0;
        return std::max(meanDifference(ourPictures[0], others[0]), meanDifference(ourPictures[middle], others[middle]));
    };
    const double same = offBy(theirPictures);
    EXPECT_LT(same, kSamePicture) << "the first and middle pictures are not as ffmpeg shows them";
    // Each picture is the one ffmpeg shows at its place, not the one before
    // or after it.
    std::vector<size_t> misplaced;
    for (size_t i = 0; i < std::min(ourPictures.size(), theirPictures.size()); ++i) {
        const double here = meanDifference(ourPictures[i], theirPictures[i]);
        const bool before = i > 0 && meanDifference(ourPictures[i], theirPictures[i - 1]) < here;
        const bool after = i + 1 < theirPictures.size() && meanDifference(ourPictures[i], theirPictures[i + 1]) < here;
        if (before || after) misplaced.push_back(i);
    }
    std::string places;
    for (size_t i = 0; i < misplaced.size() && i < 12; ++i) places += " " + std::to_string(misplaced[i]);
    EXPECT_EQ(0u, misplaced.size()) << "pictures closer to ffmpeg's next or previous one:" << places;
    char line[200];
    snprintf(line, sizeof line, "%zu pictures (ffmpeg %zu) at %.3f/s (%.3f), %dx%d %s, off ffmpeg's by %.2f, %zu misplaced",
             a.pictureTimes.size(), b.pictureTimes.size(), a.rate(), b.rate(), a.width, a.height, a.fieldOrder.c_str(),
             same, misplaced.size());
    std::string figures = line;
    for (const Rendering& wrong : row.blind) {
        const double blind = offBy(lumaOf(source, &wrong, f));
        EXPECT_LT(same * kCloserBy, blind) << "ours is as close to what a fault would show (" << blind
                                           << ") as to ffmpeg's picture (" << same << ")";
        snprintf(line, sizeof line, ", off the faulty rendering's by %.2f", blind);
        figures += line;
    }
    return figures;
}

// Our sound against ffmpeg's: AAC, the same channels and length.
std::string judgeSound(const Probe& a, const Probe& b) {
    EXPECT_EQ("aac", a.soundCodec);
    EXPECT_EQ(b.channels, a.channels) << "channels";
    const double ourLength = a.soundEnd - a.soundStart;
    const double theirLength = b.soundEnd - b.soundStart;
    EXPECT_NEAR(theirLength, ourLength, kSameSoundSeconds) << "the sound's length";
    char line[120];
    snprintf(line, sizeof line, "sound %.3f s (ffmpeg %.3f s) in %d channels (%d)", ourLength, theirLength, a.channels,
             b.channels);
    return line;
}

void judge(const std::string& folder, const SourceKind& row) {
    const auto began = std::chrono::steady_clock::now();
    const std::string source = folder + "/" + row.name;
    const Outcome made = shell(replaced(row.make, "{out}", source));
    ASSERT_EQ(0, made.status) << "making the source: " << oku_test::firstLines(made.err);
    bool video = false;
    std::string fieldOrder;
    ASSERT_TRUE(sourceStreamsOf(source, &video, &fieldOrder));
    if (!row.fields.empty()) {
        ASSERT_EQ(row.fields, fieldOrder) << "the source is not interlaced";
    }

    const std::string ours = folder + "/" + row.name + ".ours.ts";
    const std::string theirs = folder + "/" + row.name + ".ffmpeg.ts";
    ASSERT_TRUE(transcode(source, row.resolution, ours));
    const Outcome decoded = oku_test::decodeWithFfmpeg(ours);
    EXPECT_EQ(0, decoded.status);
    EXPECT_EQ("", oku_test::trimmed(decoded.err)) << "ffmpeg's complaints decoding the stream";
    ASSERT_TRUE(reference(source, row, video, theirs));
    const Probe a = probe(ours);
    const Probe b = probe(theirs);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(b.ok) << b.error;
    ASSERT_TRUE(b.video || b.sound) << "ffmpeg made nothing of the source";

    std::string figures;
    EXPECT_EQ(b.video, a.video) << "a video stream where ffmpeg makes none, or none where it makes one";
    if (a.video && b.video) figures = judgePicture(row, source, ours, theirs, a, b);
    EXPECT_EQ(b.sound, a.sound) << "a sound stream where ffmpeg makes none, or none where it makes one";
    if (a.sound && b.sound) figures += (figures.empty() ? "" : "; ") + judgeSound(a, b);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    printf("%-20s %5lld ms: %s\n", row.name.c_str(), static_cast<long long>(took.count()), figures.c_str());
}

// Each kind of source against ffmpeg's own output of it, one row a kind;
// a row that fails leaves the others to run.
TEST(SourceKindsTest, EachKindOfSourceComesOutAsFfmpegMakesIt) {
    ASSERT_NE(nullptr, getenv("OKU_DAMAGED_MEDIA")) << "the tool that turns a clip by its display matrix";
    const std::string folder = scratchFolder();
    for (const SourceKind& row : sourceKinds()) {
        SCOPED_TRACE(row.name);
        judge(folder, row);
    }
}

}  // namespace
}  // namespace android
