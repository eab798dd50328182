// Probes of sources through the real confined service, each answer judged
// against ffprobe's JSON of the same file: sources made by the test with
// ffmpeg, one container or property a row.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <utils/Errors.h>

#include "E2eSupport.h"
#include "SourceFile.h"
#include "remote/SourceProber.h"

namespace {

using android::transcoder_client::SourceInfo;
using android::transcoder_client::StreamInfo;
using namespace oku_test;

// ---- ffprobe's JSON ----

// Just what ffprobe writes: objects, arrays, strings, numbers (kept as their
// text), true, false, null.
struct Json {
    // A fresh value is null, so the parser sets nothing on reading null, and a null looks the same
    // as a field that is not there.
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
    std::string text;  // a string's characters, a number's or a boolean's spelling
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    // Looks a key up without inserting it: a missing key answers one shared empty value, itself
    // without fields, so lookups can be chained. s["tags"]["language"].text is "" whether the
    // language or the whole tags object is missing.
    const Json& operator[](const std::string& key) const {
        static const Json kNone;
        auto it = fields.find(key);
        return it != fields.end() ? it->second : kNone;
    }
    // Tells a missing field from one whose text is empty, which operator[] cannot.
    bool has(const std::string& key) const { return fields.count(key) != 0; }
};

// A recursive descent over the text with one cursor, mAt. Each method starts at the cursor and
// leaves it just behind what it consumed. After a failure neither the cursor nor the output is
// wound back, so a failed read's result is only partly filled.
class JsonReader {
public:
    explicit JsonReader(const std::string& s) : mS(s) {}
    // The text must be one value and nothing else: after it only white space may follow, so output
    // with anything appended is refused.
    bool read(Json* out) {
        const bool ok = value(out);
        space();
        return ok && mAt == mS.size();
    }

private:
    void space() {
        while (mAt < mS.size() && isspace(static_cast<unsigned char>(mS[mAt]))) mAt++;
    }
    // Moves the cursor only on a match, which lets value() try one word after another at the same
    // place.
    bool literal(const char* word) {
        const size_t n = strlen(word);
        if (mS.compare(mAt, n, word) != 0) return false;
        mAt += n;
        return true;
    }
    // Appends the decoded characters to out and ends behind the closing quote; false when the text
    // ends before that quote.
    bool string(std::string* out) {
        if (mS[mAt] != '"') return false;
        for (mAt++; mAt < mS.size(); mAt++) {
            char c = mS[mAt];
            if (c == '"') {
                mAt++;
                return true;
            }
            // The step past the backslash keeps an escaped quote from ending the string. A quote,
            // backslash or slash after it stands for itself and needs no case below.
            if (c == '\\' && ++mAt < mS.size()) {
                c = mS[mAt];
                if (c == 'u') {
                    // Only ASCII matters here; others are kept as '?'.
                    const unsigned long code = strtoul(mS.substr(mAt + 1, 4).c_str(), nullptr, 16);
                    c = code < 0x80 ? static_cast<char>(code) : '?';
                    mAt += 4;
                } else if (c == 'n') {
                    c = '\n';
                } else if (c == 't') {
                    c = '\t';
                }
            }
            *out += c;
        }
        return false;
    }
    // Chooses by the first character after white space and calls itself for what objects and
    // arrays hold. It sets the type before the contents are read.
    bool value(Json* out) {
        space();
        if (mAt >= mS.size()) return false;
        const char c = mS[mAt];
        if (c == '{') {
            out->type = Json::kObject;
            mAt++;
            space();
            // The empty object is settled here, because the loop below demands a key first.
            // Reading at the very end of the text is allowed: a const string answers '\0' there,
            // which matches none of the marks looked for.
            if (mS[mAt] == '}') return ++mAt, true;
            for (;;) {
                space();
                std::string key;
                if (!string(&key)) return false;
                space();
                // The value is read straight into its entry of the map. The cursor passes the
                // colon before the recursion, which skips any space itself.
                if (mS[mAt++] != ':' || !value(&out->fields[key])) return false;
                space();
                if (mS[mAt] == ',') {
                    mAt++;
                    continue;
                }
                // Without a comma only the closing brace may follow, so a member that is cut off
                // or lacks its separator makes the whole read fail.
                return mS[mAt++] == '}';
            }
        }
        if (c == '[') {
            out->type = Json::kArray;
            mAt++;
            space();
            if (mS[mAt] == ']') return ++mAt, true;
            for (;;) {
                // The element is added first and then filled in place. The reference stays valid,
                // since the recursion grows only the element's own items.
                out->items.emplace_back();
                if (!value(&out->items.back())) return false;
                space();
                if (mS[mAt] == ',') {
                    mAt++;
                    continue;
                }
                return mS[mAt++] == ']';
            }
        }
        if (c == '"') {
            out->type = Json::kString;
            return string(&out->text);
        }
        // Each return is a comma expression: it sets the type, then the text, and answers true.
        if (literal("true")) return out->type = Json::kBool, out->text = "true", true;
        if (literal("false")) return out->type = Json::kBool, out->text = "false", true;
        if (literal("null")) return true;
        // Whatever is left is taken as a number: the longest run of characters a number may have,
        // not checked for its form. An unknown word gives an empty run and so a failure.
        out->type = Json::kNumber;
        const size_t begin = mAt;
        while (mAt < mS.size() && strchr("+-0123456789.eE", mS[mAt]) != nullptr) mAt++;
        out->text = mS.substr(begin, mAt - begin);
        return mAt > begin;
    }

    // A reference, not a copy: the text must outlive the reader.
    const std::string& mS;
    size_t mAt = 0;
};

bool ffprobeJson(const std::string& path, Json* out, std::string* error) {
    // The two -show options give the "format" object and the "streams" array that
    // expectSameAsFfprobe walks.
    const Outcome o = runProgram({"ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", path});
    if (o.status != 0) {
        *error = "ffprobe failed: " + firstLines(o.err);
        return false;
    }
    // The reader is a temporary that ends with this statement, while the output it refers to lives
    // on in o.
    if (!JsonReader(o.out).read(out)) {
        *error = "ffprobe's output is not JSON: " + firstLines(o.out);
        return false;
    }
    return true;
}

// Works on numbers and on numbers written as strings alike, since both keep their text; ffprobe
// writes the sample rate as a string. The fallback is for a missing or empty field only.
long toLong(const Json& j, long fallback = 0) { return j.text.empty() ? fallback : strtol(j.text.c_str(), nullptr, 10); }

// "25/1", "16:9" as two numbers; 0/0 for "0/0", "N/A" or nothing.
std::pair<long, long> ratio(const Json& j) {
    long num = 0, den = 0;
    // The separator is matched but neither stored nor counted, so 2 means that both numbers were
    // read. A zero or negative part makes the whole ratio unknown.
    if (sscanf(j.text.c_str(), "%ld%*[/:]%ld", &num, &den) != 2 || num <= 0 || den <= 0) return {0, 0};
    return {num, den};
}

std::pair<long, long> reduced(long num, long den) {
    // 320 and 240 share 80, giving 4:3. The divisor is 0 only when both numbers are, and then 0/0
    // is answered instead of dividing by it.
    const long g = std::gcd(num, den);
    return g > 0 ? std::make_pair(num / g, den / g) : std::make_pair(0L, 0L);
}

int32_t expectedKind(const Json& s) {
    const std::string type = s["codec_type"].text;
    // ffprobe lists cover art as a video stream too; only its disposition tells it from a real
    // one.
    if (type == "video") return toLong(s["disposition"]["attached_pic"]) != 0 ? StreamInfo::kAttachedPicture : StreamInfo::kVideo;
    if (type == "audio") return StreamInfo::kAudio;
    if (type == "subtitle") return StreamInfo::kSubtitle;
    return StreamInfo::kOther;
}

int32_t expectedFieldOrder(const Json& s) {
    const std::string order = s["field_order"].text;
    if (order == "progressive") return StreamInfo::kProgressive;
    // The first letter is the field coded first, the second the one shown first. The second
    // decides here, so "bt" is top first and "tb" bottom first.
    if (order == "tt" || order == "bt") return StreamInfo::kTopFirst;
    if (order == "bb" || order == "tb") return StreamInfo::kBottomFirst;
    return StreamInfo::kFieldsUnknown;
}

// ffprobe names the display matrix's angle counterclockwise; ours is the
// turn back, clockwise.
int expectedRotation(const Json& s) {
    for (const Json& side : s["side_data_list"].items) {
        if (side.has("rotation")) {
            // The remainder keeps its sign in C++, so a negative turn needs a full circle added:
            // ffprobe's -90 gives 90, and its 90 gives -90 and then 270.
            const long turn = -toLong(side["rotation"]) % 360;
            return static_cast<int>(turn < 0 ? turn + 360 : turn);
        }
    }
    return 0;
}

// One answer against ffprobe's, property by property.
void expectSameAsFfprobe(const SourceInfo& info, const Json& probe) {
    const Json& format = probe["format"];
    EXPECT_EQ(format["format_name"].text, info.container);
    if (format.has("duration")) {
        const double seconds = strtod(format["duration"].text.c_str(), nullptr);
        // Both figures stand for whole microseconds, but ffprobe's comes from decimal seconds
        // through a double; the tolerance of one takes up the rounding.
        EXPECT_NEAR(seconds * 1e6, static_cast<double>(info.durationUs), 1.0) << "the duration";
    } else {
        // An unknown duration is answered as -1, not as 0.
        EXPECT_EQ(-1, info.durationUs) << "no duration";
    }
    const std::vector<Json>& streams = probe["streams"].items;
    // Equal counts are needed before the loop, which indexes both lists by the same number. A
    // failure returns from this function only; the calling test goes on.
    ASSERT_EQ(streams.size(), info.streams.size());
    for (size_t i = 0; i < streams.size(); i++) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const Json& s = streams[i];
        const StreamInfo& ours = info.streams[i];
        const int32_t kind = expectedKind(s);
        EXPECT_EQ(kind, ours.kind);
        EXPECT_EQ(s["codec_name"].text, ours.codec);
        // A stream without a language tag has an empty text on ffprobe's side, so ours must be
        // empty as well.
        EXPECT_EQ(s["tags"]["language"].text, ours.language);
        EXPECT_EQ(toLong(s["disposition"]["default"]) != 0, ours.isDefault);
        if (kind == StreamInfo::kVideo || kind == StreamInfo::kAttachedPicture) {
            const long width = toLong(s["width"]);
            const long height = toLong(s["height"]);
            EXPECT_EQ(width, ours.width);
            EXPECT_EQ(height, ours.height);
            // Square pixels where ffprobe names no aspect.
            std::pair<long, long> aspect = ratio(s["display_aspect_ratio"]);
            // A 320x240 picture with no aspect named is expected as 4:3.
            if (aspect.first == 0) aspect = reduced(width, height);
            EXPECT_EQ(aspect, std::make_pair(static_cast<long>(ours.aspectNum), static_cast<long>(ours.aspectDen)))
                << "the display aspect";
        }
        if (kind == StreamInfo::kVideo) {
            EXPECT_EQ(expectedRotation(s), ours.rotation);
            EXPECT_EQ(expectedFieldOrder(s), ours.fieldOrder);
            std::pair<long, long> rate = ratio(s["avg_frame_rate"]);
            // The average rate is 0/0 when ffprobe cannot tell it; r_frame_rate then stands in.
            if (rate.first == 0) rate = ratio(s["r_frame_rate"]);
            EXPECT_EQ(rate, std::make_pair(static_cast<long>(ours.rateNum), static_cast<long>(ours.rateDen)))
                << "the frame rate";
        }
        if (kind == StreamInfo::kAudio) {
            EXPECT_EQ(toLong(s["channels"]), ours.channels);
            EXPECT_EQ(toLong(s["sample_rate"]), ours.sampleRate);
        }
    }
}

// ---- Sources ----

std::string scratch() {
    // Set up once, at the first call in the process: the folder is emptied then, and the files
    // made afterwards stay for all later tests.
    static const std::string folder = [] {
        const std::string root = scratchRoot("/tmp/oku-probe-tests");
        system(("rm -rf '" + root + "' && mkdir -p '" + root + "'").c_str());
        return root;
    }();
    return folder;
}

// Both generated inputs are endless; the -t given later is what ends a file made from them.
const std::vector<std::string> kPicture = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"};
const std::vector<std::string> kSound = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};

struct Recipe {
    const char* name;       // the file's, with its container's extension
    std::vector<std::string> args;  // ffmpeg's, between its inputs and the file
    // Whether the generated picture and sound are inputs at all. A row that turns its sound off
    // also passes -an.
    bool picture = true;
    bool sound = true;
    const char* shown;      // what the row is about
};

// The order matters: other tests take row 0 as the plain MP4 and row 1 as the plain Matroska file.
// Being local to the function, the list is built on first use, which may be as early as the
// registration of the parameterized tests.
const std::vector<Recipe>& recipes() {
    static const std::vector<Recipe> kRecipes = {
        {"plain.mp4", {"-c:v", "libx264", "-c:a", "aac"}, true, true, "MP4"},
        {"plain.mkv", {"-c:v", "libx264", "-c:a", "aac"}, true, true, "Matroska"},
        {"plain.webm", {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"}, true, true,
         "WebM"},
        {"plain.avi", {"-c:v", "mpeg4", "-c:a", "libmp3lame"}, true, true, "AVI"},
        {"plain.ts", {"-c:v", "libx264", "-c:a", "aac"}, true, true, "MPEG-TS"},
        {"fragmented.mp4", {"-c:v", "libx264", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"}, true, true,
         "fragmented MP4"},
        {"interlaced.mkv", {"-c:v", "libx264", "-flags", "+ilme+ildct", "-top", "1", "-x264opts", "tff=1", "-an"}, true,
         false, "interlaced, top field first"},
        {"wide.mkv", {"-c:v", "libx264", "-aspect", "16:9", "-an"}, true, false, "16:9 by the container"},
        {"languages.mkv",
         {"-map", "0:v", "-map", "1:a", "-map", "1:a", "-c:v", "libx264", "-c:a", "aac", "-metadata:s:a:0",
          "language=eng", "-metadata:s:a:1", "language=fra", "-disposition:a:0", "default", "-disposition:a:1", "0"},
         true, true, "two audio languages"},
    };
    return kRecipes;
}

// Makes the file anew on each call, over an earlier one. The path is answered even on a failure,
// so callers must start with an empty error and check it afterwards; success leaves it untouched.
std::string make(const Recipe& r, std::string* error) {
    const std::string path = scratch() + "/" + r.name;
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y"};
    // The picture goes in before the sound, so with both present the picture is input 0 and the
    // sound input 1, as the -map options of languages.mkv expect.
    if (r.picture) args.insert(args.end(), kPicture.begin(), kPicture.end());
    if (r.sound) args.insert(args.end(), kSound.begin(), kSound.end());
    args.insert(args.end(), {"-t", "2"});
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back(path);
    const Outcome o = runProgram(args);
    if (o.status != 0) *error = "ffmpeg failed: " + firstLines(o.err);
    return path;
}

// Sound with its cover art, as music files carry it.
std::string makeWithCover(const std::string& name, const std::vector<std::string>& codec, std::string* error) {
    const std::string cover = scratch() + "/cover.png";
    Outcome o = runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=200x200", "-frames:v",
                            "1", cover});
    if (o.status != 0) {
        *error = "ffmpeg failed: " + firstLines(o.err);
        // Without the cover the second command has no input, so this ends here with no path.
        return "";
    }
    const std::string path = scratch() + "/" + name;
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y"};
    args.insert(args.end(), kSound.begin(), kSound.end());
    // Input 0 is the sound and input 1 the cover. Both are mapped by name, which fixes the order
    // of the streams in the file.
    args.insert(args.end(), {"-i", cover, "-t", "2", "-map", "0:a", "-map", "1:v"});
    args.insert(args.end(), codec.begin(), codec.end());
    // The disposition is what makes the picture a cover rather than a video track, and what
    // expectedKind looks at.
    args.insert(args.end(), {"-c:v", "mjpeg", "-disposition:v", "attached_pic", path});
    o = runProgram(args);
    if (o.status != 0) *error = "ffmpeg failed: " + firstLines(o.err);
    return path;
}

// Probes within the hang bound (beyond the source's own, which a FIFO
// waits out); the answer's status.
int probe(const std::string& path, SourceInfo* info) {
    int status = 0;
    returnsInTime("probe of " + path, [&] { status = android::transcoder_client::probeSource(path.c_str(), info); });
    return status;
}

// ffprobe is asked first, so a file it cannot read fails before the service sees it. A fatal
// failure here returns to the test without stopping it.
void expectProbedAsFfprobe(const std::string& path) {
    Json reference;
    std::string error;
    ASSERT_TRUE(ffprobeJson(path, &reference, &error)) << error;
    SourceInfo info;
    ASSERT_EQ(0, probe(path, &info));
    expectSameAsFfprobe(info, reference);
}

// ---- The rows ----

class ProbeContainer : public ::testing::TestWithParam<size_t> {};

// The parameter is an index into recipes(), so a new row there becomes a test of its own without a
// change here.
TEST_P(ProbeContainer, AnswersAsFfprobe) {
    const Recipe& r = recipes()[GetParam()];
    SCOPED_TRACE(r.shown);
    std::string error;
    const std::string path = make(r, &error);
    ASSERT_TRUE(error.empty()) << error;
    expectProbedAsFfprobe(path);
}

INSTANTIATE_TEST_SUITE_P(Sources, ProbeContainer, ::testing::Range<size_t>(0, recipes().size()),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             std::string name = recipes()[p.param].name;
                             for (char& c : name) {
                                 // A test's name may hold only letters, digits and underscores:
                                 // plain.mp4 becomes plain_mp4. The extension stays in the name,
                                 // because it alone tells the plain rows apart, and names must be
                                 // unique.
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST(Probe, SoundWithCoverArtIsNoVideo) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
        {"cover.m4a", {"-c:a", "aac"}},
        {"cover.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "3"}},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.first);
        std::string error;
        const std::string path = makeWithCover(file.first, file.second, &error);
        ASSERT_TRUE(error.empty()) << error;
        expectProbedAsFfprobe(path);
        // Probed again because the comparison above keeps its answer to itself. The checks that
        // follow do not depend on what ffprobe calls the streams.
        SourceInfo info;
        ASSERT_EQ(0, probe(path, &info));
        int pictures = 0;
        for (const StreamInfo& s : info.streams) {
            EXPECT_NE(StreamInfo::kVideo, s.kind);
            if (s.kind == StreamInfo::kAttachedPicture) pictures++;
        }
        EXPECT_EQ(1, pictures);
    }
}

TEST(Probe, RotatedAsItsDisplayMatrixSays) {
    std::string error;
    const std::string plain = make(recipes()[0], &error);
    ASSERT_TRUE(error.empty()) << error;
    // The environment must name the Python script that writes the rotation into a copy of the
    // plain clip.
    const char* script = getenv("OKU_DAMAGED_MEDIA");
    ASSERT_NE(nullptr, script);
    for (int degrees : {90, 180, 270}) {
        SCOPED_TRACE(degrees);
        const std::string turned = scratch() + "/turned" + std::to_string(degrees) + ".mp4";
        const Outcome o = runProgram({"python3", script, "rotate", plain, turned, "--degrees", std::to_string(degrees)});
        ASSERT_EQ(0, o.status) << o.err;
        expectProbedAsFfprobe(turned);
        SourceInfo info;
        ASSERT_EQ(0, probe(turned, &info));
        ASSERT_EQ(StreamInfo::kVideo, info.streams.at(0).kind);
        // The angle is also compared with the one asked for, so a mistake in expectedRotation's
        // change of direction could not hide one in the probe.
        EXPECT_EQ(degrees, info.streams[0].rotation);
    }
}

// ---- Refusals, each within its bound ----

TEST(Probe, MissingFileIsRefused) {
    SourceInfo info;
    EXPECT_EQ(-ENOENT, probe(scratch() + "/missing.mkv", &info));
}

TEST(Probe, WhatIsNotMediaIsRefused) {
    const std::string path = scratch() + "/notes.mkv";
    // The stream is a temporary, so the file is written out and closed by the end of this
    // statement, before the probe. Its name is that of a Matroska file, so the refusal has to come
    // from the contents.
    std::ofstream(path) << std::string(64 * 1024, 'x');
    SourceInfo info;
    EXPECT_EQ(-EINVAL, probe(path, &info));
}

TEST(Probe, FolderIsRefused) {
    SourceInfo info;
    EXPECT_EQ(-EISDIR, probe(scratch(), &info));
}

TEST(Probe, FifoWithoutWriterEndsWithinItsBound) {
    const std::string path = scratch() + "/silent.fifo";
    // mkfifo fails on an existing name, and the scratch folder is not emptied again when the test
    // is repeated within one process.
    unlink(path.c_str());
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    const auto began = std::chrono::steady_clock::now();
    SourceInfo info;
    // Opening a FIFO to read normally blocks until a writer comes, and here none ever does.
    EXPECT_EQ(-ETIMEDOUT, probe(path, &info));
    // The source's bound, not the service's end: the service answered.
    EXPECT_LT(std::chrono::steady_clock::now() - began,
              android::transcoder_client::kSourceOpenBound + std::chrono::seconds(5));
    // And it is still there for the next probe.
    std::string error;
    const std::string good = make(recipes()[1], &error);
    ASSERT_TRUE(error.empty()) << error;
    // Counted just before the probe, so an unchanged count afterwards means that a service already
    // running gave the answer.
    const long long started = android::transcoder_client::probeServicesStarted();
    EXPECT_EQ(0, probe(good, &info));
    EXPECT_EQ(started, android::transcoder_client::probeServicesStarted()) << "no new service for the next probe";
}

// ---- The services ----

// The Seccomp field of each probe service of ours (children named
// oku-transcoderd): 2 is a filter.
std::vector<int> childServiceSeccomp() {
    std::vector<int> modes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return modes;
    while (struct dirent* entry = readdir(proc)) {
        const int pid = atoi(entry->d_name);
        // Entries of /proc that are not processes have names that do not begin with a number,
        // which atoi turns into 0.
        if (pid <= 0) continue;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line, name;
        // A process that ends during the walk leaves its status unreadable; the parent then stays
        // -1 and matches nothing.
        int parent = -1, seccomp = -1;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = trimmed(line.substr(5));
            if (line.rfind("PPid:", 0) == 0) parent = atoi(line.c_str() + 5);
            if (line.rfind("Seccomp:", 0) == 0) seccomp = atoi(line.c_str() + 8);
        }
        // The kernel keeps 15 characters of a process's name, and this one has exactly 15, so it
        // can be compared whole. A service without a Seccomp line is listed as -1, which fails the
        // caller's check for 2.
        if (parent == getpid() && name == "oku-transcoderd") modes.push_back(seccomp);
    }
    closedir(proc);
    return modes;
}

TEST(Probe, RunsInTheConfinedService) {
    std::string error;
    const std::string path = make(recipes()[1], &error);
    ASSERT_TRUE(error.empty()) << error;
    SourceInfo info;
    ASSERT_EQ(0, probe(path, &info));
    // Kept for the next probe, and confined while it waits as while it probed.
    const std::vector<int> modes = childServiceSeccomp();
    // With no service found the loop below would check nothing and pass.
    ASSERT_FALSE(modes.empty());
    for (int mode : modes) EXPECT_EQ(2, mode);
}

TEST(Probe, ManyProbesShareAFewServices) {
    std::string error;
    const std::string path = make(recipes()[0], &error);
    ASSERT_TRUE(error.empty()) << error;
    // Lets go of the services kept from earlier tests. With those still waiting, the probes below
    // might start none, and the lower bound of one would fail.
    android::transcoder_client::releaseProbeServices();
    const long long before = android::transcoder_client::probeServicesStarted();
    constexpr int kThreads = 8;
    constexpr int kEach = 6;
    // Counted by all threads at once, hence atomic. Failed probes are left out, and the total is
    // checked after the threads have ended.
    std::atomic<int> answered{0};
    returnsInTime("48 probes from 8 threads", [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; i++) {
                    SourceInfo info;
                    if (android::transcoder_client::probeSource(path.c_str(), &info) == 0 && info.durationUs > 0) {
                        answered++;
                    }
                }
            });
        }
        // Joined inside the bounded call, so that the bound covers all 8 x 6 = 48 probes and no
        // thread still uses the counter when it is read.
        for (std::thread& t : threads) t.join();
    });
    EXPECT_EQ(kThreads * kEach, answered.load());
    const long long started = android::transcoder_client::probeServicesStarted() - before;
    EXPECT_GE(started, 1);
    // Eight threads probe at once, yet the services started may not exceed the library's own
    // maximum: a probe that finds none free has to wait for one.
    EXPECT_LE(started, static_cast<long long>(android::transcoder_client::kMaxProbeServices));
}

}  // namespace
