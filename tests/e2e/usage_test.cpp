// Sequences of calls that demanding applications make, through the exported
// functions of the built library and the FFmpeg engine: seeks alone, in
// bursts and in series, stops, restarts, releases while started and new
// sessions on the same destination, polled all along. After each sequence
// the files, the figures and the process's resources are checked.
//
// The sequences come from a seeded generator. OKU_USAGE_SEED replays a run
// (every failure prints the seed), OKU_USAGE_SEQUENCES sets how many.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <android/log.h>
#include <gtest/gtest.h>

#include "FakeJni.h"
#include "TestFiles.h"
#include "Watchdog.h"

extern char** environ;

namespace oku_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#define JNI(name) Java_com_oku_transcode_Transcoder_##name

constexpr int kPacket = 188;
constexpr int kBlock = 26320;
constexpr int kFillPackets = 543;
constexpr int32_t kStatusOk = -6010;
constexpr int kOk = 0;
constexpr int kError = 1;
constexpr int kStartInProgress = 8;
constexpr int kNoSession = -1;
constexpr uint64_t kDefaultSeed = 20240611;
constexpr int kDefaultSequences = 12;

// Bounds of every wait; a hang is a failure, not a stuck run.
constexpr std::chrono::seconds kCallTimeout{10};
constexpr auto kRunTimeout = 30s;      // a transcode of a short clip to its end
constexpr auto kResourceWait = 10s;    // descriptors and threads back
constexpr auto kProgramTimeout = 60s;  // ffmpeg and ffprobe

// ---- Programs ----

struct Outcome {
    int status = -1;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a program with an argument vector, so that no name is ever parsed by
// a shell; killed when it outlives the timeout.
Outcome runProgram(const std::vector<std::string>& args, std::chrono::seconds timeout = kProgramTimeout) {
    Outcome o;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return o;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return o;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        o.err = "cannot run " + args[0] + ": " + strerror(spawned);
        return o;
    }
    const auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&o.out, &o.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            o.timedOut = true;
            break;
        }
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return o;
}

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string firstLines(const std::string& s, size_t bytes = 300) {
    const std::string t = trimmed(s);
    return t.size() <= bytes ? t : t.substr(0, bytes) + "...";
}

struct Clip {
    std::string name;
    std::string path;
    int durationMs = 0;
    std::optional<double> basePts;  // first video timestamp of a seek-free run
};

bool makeClip(Clip& clip, const std::string& folder, const std::string& name, int seconds, const char* size) {
    clip.name = name;
    clip.path = folder + "/" + name + ".mp4";
    const Outcome made = runProgram({"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     std::string("testsrc2=size=") + size + ":rate=25",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=440:sample_rate=48000",
                                     "-c:a",
                                     "aac",
                                     "-t",
                                     std::to_string(seconds),
                                     "-g",
                                     "25",
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-shortest",
                                     clip.path});
    if (made.status != 0) {
        ADD_FAILURE() << "making " << clip.path << ": " << firstLines(made.err);
        return false;
    }
    const Outcome probed =
        runProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", clip.path});
    clip.durationMs = static_cast<int>(atof(probed.out.c_str()) * 1000.0);
    return clip.durationMs > 0;
}

// The pts of the first video packet, when ffprobe finds one.
std::optional<double> firstVideoPts(const std::string& path, std::string* error) {
    const Outcome o = runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "packet=pts_time", "-of", "csv=p=0", "-read_intervals", "%+#1", path});
    const std::string text = trimmed(o.out);
    if (o.status != 0 || text.empty()) {
        *error = "ffprobe found no video packet (exit " + std::to_string(o.status) + ") " + firstLines(o.err);
        return std::nullopt;
    }
    return atof(text.c_str());
}

// ---- Process resources ----

int threadCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

std::multiset<std::string> descriptorTargets() {
    std::multiset<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return out;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        out.insert(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    closedir(d);
    return out;
}

struct Resources {
    int descriptors = 0;
    int threads = 0;
    std::multiset<std::string> targets;
};

Resources resourcesNow() { return Resources{openDescriptors(), threadCount(), descriptorTargets()}; }

// ---- The output file ----

bool isMarker(const uint8_t* p) {
    return p[0] == 0x47 && (p[1] & 0x1F) == 0x1F && p[2] == 0xFF && memcmp(p + 4, "TC\x01\x00", 4) == 0;
}

int32_t markerStatus(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[8]) | static_cast<uint32_t>(p[9]) << 8 |
                                static_cast<uint32_t>(p[10]) << 16 | static_cast<uint32_t>(p[11]) << 24);
}

struct FileShape {
    bool exists = false;
    int64_t size = 0;
    bool whole = true;  // a multiple of 188 bytes, every packet with its sync byte
    int64_t firstBadPacket = -1;
    int tailMarkers = 0;  // marker packets in the run at the very end
    int64_t markersElsewhere = 0;
    int64_t firstMarkerElsewhere = -1;  // its byte offset
    bool malformedMarker = false;       // not the exact 188-byte form
    std::set<int32_t> tailStatuses;
    int64_t streamBytes = 0;  // before the tail run
    std::string describe() const {
        std::ostringstream s;
        if (!exists) return "no file";
        s << size << " bytes: " << streamBytes << " of stream, then " << tailMarkers << " marker packets";
        if (!tailStatuses.empty()) {
            s << " (status";
            for (int32_t st : tailStatuses) s << " " << st;
            s << ")";
        }
        if (markersElsewhere > 0)
            s << "; " << markersElsewhere << " more marker packets from byte " << firstMarkerElsewhere;
        if (!whole) s << "; not whole packets (first bad packet at byte " << firstBadPacket << ")";
        return s.str();
    }
};

bool exactMarker(const uint8_t* p) {
    static const uint8_t head[] = {0x47, 0x1F, 0xFF, 0x10, 0x54, 0x43, 0x01, 0x00};
    if (memcmp(p, head, sizeof(head)) != 0) return false;
    for (int i = 12; i < kPacket; ++i) {
        if (p[i] != 0xFF) return false;
    }
    return true;
}

FileShape shapeOf(const std::string& path) {
    FileShape f;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    const std::vector<uint8_t> data = readFile(path);
    f.size = static_cast<int64_t>(data.size());
    const int64_t packets = f.size / kPacket;
    if (f.size % kPacket != 0) {
        f.whole = false;
        f.firstBadPacket = packets * kPacket;
    }
    int64_t end = packets;
    while (end > 0 && isMarker(&data[static_cast<size_t>((end - 1) * kPacket)])) {
        const uint8_t* p = &data[static_cast<size_t>((end - 1) * kPacket)];
        f.tailStatuses.insert(markerStatus(p));
        if (!exactMarker(p)) f.malformedMarker = true;
        end--;
        f.tailMarkers++;
    }
    f.streamBytes = end * kPacket;
    for (int64_t i = 0; i < end; ++i) {
        const uint8_t* p = &data[static_cast<size_t>(i * kPacket)];
        if (p[0] != 0x47 && f.whole) {
            f.whole = false;
            f.firstBadPacket = i * kPacket;
        }
        if (isMarker(p)) {
            if (f.markersElsewhere++ == 0) f.firstMarkerElsewhere = i * kPacket;
        }
    }
    return f;
}

int64_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// ---- The library's log ----

// Its warnings and errors, kept for the report of the sequence under way
// rather than printed among the test's output.
class LibraryLog {
public:
    static void install() {
        __android_log_set_logger(&keep);
        __android_log_set_minimum_priority(ANDROID_LOG_WARN);
    }
    static void clear() {
        std::lock_guard<std::mutex> guard(sLock);
        sLines->clear();
        sDropped = 0;
    }
    static std::vector<std::string> lines(size_t* dropped) {
        std::lock_guard<std::mutex> guard(sLock);
        *dropped = sDropped;
        return *sLines;
    }

private:
    static constexpr size_t kKept = 60;
    static void keep(const struct __android_logger_data* data, const char* message) {
        std::lock_guard<std::mutex> guard(sLock);
        if (sLines->size() == kKept) {
            sLines->erase(sLines->begin());
            sDropped++;
        }
        sLines->push_back(std::string(data->priority >= ANDROID_LOG_ERROR ? "E " : "W ") + message);
    }
    // Never destroyed: a session that outlives the test may still log.
    static std::mutex& sLock;
    static std::vector<std::string>* sLines;
    static size_t sDropped;
};
std::mutex& LibraryLog::sLock = *new std::mutex;
std::vector<std::string>* LibraryLog::sLines = new std::vector<std::string>;
size_t LibraryLog::sDropped = 0;

bool verbose() {
    const char* text = getenv("OKU_USAGE_VERBOSE");
    return text != nullptr && *text != '\0' && *text != '0';
}

// ---- A sequence's record ----

class Journal {
public:
    Journal(std::string title, uint64_t seed) : mTitle(std::move(title)), mSeed(seed), mStart(Clock::now()) {
        LibraryLog::clear();
    }

    long long ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mStart).count();
    }
    void op(const std::string& text) {
        mPolls = kNone;
        mLines.push_back(stamp(ms()) + text);
    }
    // Consecutive polls make one line.
    void poll(int percent, long long offset) {
        const long long now = ms();
        if (mPolls == kNone) {
            mLines.push_back("");
            mPolls = mLines.size() - 1;
            mPollFrom = now;
            mPollCount = 0;
            mFirstPercent = percent;
            mFirstOffset = offset;
        }
        mPollCount++;
        std::ostringstream s;
        s << stamp(mPollFrom) << mPollCount << " poll" << (mPollCount > 1 ? "s" : "") << " to +" << now
          << " ms: percent " << mFirstPercent;
        if (mPollCount > 1) s << ".." << percent;
        s << ", offset " << mFirstOffset;
        if (mPollCount > 1) s << ".." << offset;
        mLines[mPolls] = s.str();
    }
    void fail(const std::string& check, const std::string& what) {
        mFailures.push_back("[" + check + "] " + what);
        op("!! [" + check + "] " + what);
    }
    bool failed() const { return !mFailures.empty(); }
    const std::vector<std::string>& failures() const { return mFailures; }

    // One report for the sequence, with what it did and what the library
    // said meanwhile.
    void report() const {
        if (mFailures.empty() && !verbose()) return;
        std::ostringstream s;
        s << mTitle << (mFailures.empty() ? " passed" : " failed") << "; seed " << mSeed << " (OKU_USAGE_SEED=" << mSeed
          << " replays the run)\n";
        for (const std::string& f : mFailures) s << "  " << f << "\n";
        s << "  operations:\n";
        for (const std::string& l : mLines) s << "    " << l << "\n";
        size_t dropped = 0;
        const std::vector<std::string> log = LibraryLog::lines(&dropped);
        if (!log.empty()) {
            s << "  the library's warnings and errors meanwhile";
            if (dropped > 0) s << " (the last " << log.size() << ", " << dropped << " before them not shown)";
            s << ":\n";
            for (const std::string& l : log) s << "    " << l << "\n";
        }
        if (mFailures.empty()) {
            printf("%s", s.str().c_str());
        } else {
            ADD_FAILURE() << s.str();
        }
    }
    const std::string& title() const { return mTitle; }

private:
    static std::string stamp(long long ms) {
        char buf[32];
        snprintf(buf, sizeof(buf), "+%5lld ms  ", ms);
        return buf;
    }

    std::string mTitle;
    uint64_t mSeed;
    Clock::time_point mStart;
    std::vector<std::string> mLines;
    std::vector<std::string> mFailures;
    static constexpr size_t kNone = SIZE_MAX;
    size_t mPolls = kNone;  // the line of the polls under way
    long long mPollFrom = 0;
    int mPollCount = 0;
    int mFirstPercent = 0;
    long long mFirstOffset = 0;
};

// ---- The generator ----

// SplitMix64: seeds of their own for streams that must not depend on one
// another.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

class Random {
public:
    explicit Random(uint64_t seed) : mEngine(seed) {}
    // In [lo, hi].
    int range(int lo, int hi) { return lo + static_cast<int>(mEngine() % static_cast<uint64_t>(hi - lo + 1)); }
    bool chance(int percent) { return range(1, 100) <= percent; }
    template <typename T>
    const T& pick(const std::vector<T>& from) {
        return from[static_cast<size_t>(range(0, static_cast<int>(from.size()) - 1))];
    }
    template <typename T>
    void shuffle(std::vector<T>& v) {
        for (size_t i = v.size(); i > 1; --i)
            std::swap(v[i - 1], v[static_cast<size_t>(range(0, static_cast<int>(i) - 1))]);
    }

private:
    std::mt19937_64 mEngine;
};

enum class Kind {
    Plain,            // start, polls, the end
    Seeks,            // a few seeks at random times
    Burst,            // two or three seeks 0-30 ms apart
    Series,           // a seek every ~50 ms
    Stop,             // stopped in the middle, then released
    StopRestart,      // stopped, then started again on the same session
    ReleaseWait,      // released while started; the dropped session runs to its end
    ReleaseReuse,     // released while started; the next session takes the destination at once
    RestartAfterEnd,  // a seek once complete starts the stream again
    SeekPastEnd,      // a seek beyond the clip's end
    SeekNearEnd,      // a seek as the stream is about to end
};

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Plain:
            return "plain run";
        case Kind::Seeks:
            return "seeks";
        case Kind::Burst:
            return "burst of seeks";
        case Kind::Series:
            return "series of seeks";
        case Kind::Stop:
            return "stop";
        case Kind::StopRestart:
            return "stop and start again";
        case Kind::ReleaseWait:
            return "release while started";
        case Kind::ReleaseReuse:
            return "release while started, destination taken over";
        case Kind::RestartAfterEnd:
            return "seek after the end";
        case Kind::SeekPastEnd:
            return "seek past the end";
        case Kind::SeekNearEnd:
            return "seek as it ends";
    }
    return "?";
}

struct Size {
    int width;
    int height;
};
const std::vector<Size> kSizes = {{320, 240}, {424, 240}, {640, 480}};

// Pieces of awkward file names: spaces, quotes, characters beyond ASCII
// (all in the BMP, where modified UTF-8 is UTF-8).
const std::vector<std::string> kOddPieces = {
    "with space",    "it's",           "say \"hi\"", "caf\u00e9", "na\u00efve \u00fc", "\u65e5\u672c\u8a9e",
    "\u03a9 \u20ac", "  two  spaces ", "semi;colon", "$dollar",   "back\\slash",       "\u2014dash\u2014",
    "#hash",         "(paren)"};

// ---- What one run of a session must show at its end ----

struct Expectation {
    const Clip* clip = nullptr;
    std::optional<int> lastSeek;           // the last seek that answered 0, in ms
    bool mustHaveOneFill = false;          // ran to its end, no error expected
    bool mayHaveNoFill = false;            // stopped
    std::optional<long long> finalOffset;  // the last offset read once it had ended
};

// ---- The driver ----

class UsageRun {
public:
    // The plan of each sequence comes from a generator of its own, and the
    // timing of polls from another, so that a sequence does the same
    // whatever the engine's speed made of the ones before it.
    UsageRun(uint64_t seed, std::string folder)
        : mSeed(seed), mJitter(mix(seed ^ 0x6A177E5ull)), mFolder(std::move(folder)) {}

    bool prepare() {
        std::filesystem::create_directories(mFolder + "/clips");
        std::filesystem::create_directories(mFolder + "/out");
        mClips.resize(2);
        if (!makeClip(mClips[0], mFolder + "/clips", "clip-5s-320x240", 5, "320x240")) return false;
        if (!makeClip(mClips[1], mFolder + "/clips", "clip-6s-640x480", 6, "640x480")) return false;
        // One seek-free run of each clip: its first timestamp is where a
        // stream from 0 starts, and FFmpeg's one-time set-up is done before
        // the resources are counted.
        for (Clip& clip : mClips) {
            Journal j("warm-up on " + clip.name, mSeed);
            const std::string dest = mFolder + "/out/warm-up-" + clip.name + ".ts";
            if (!call(j, "create", [] { return JNI(create)(nullptr, nullptr); }, {kOk})) return finish(j, false);
            if (!setParam(j, clip, {640, 480}, 1000000, dest)) return finish(j, false);
            if (!start(j)) return finish(j, false);
            std::optional<long long> offset = waitEnd(j);
            if (!offset) return finish(j, false);
            stopAndRelease(j);
            Expectation e;
            e.clip = &clip;
            e.mustHaveOneFill = true;
            e.finalOffset = offset;
            std::string error;
            checkFile(j, dest, e);
            clip.basePts = firstVideoPts(dest, &error);
            if (!clip.basePts) j.fail("stream", dest + ": " + error);
            finish(j, !j.failed());
        }
        mBaseline = settledResources();
        printf("baseline: %d descriptors, %d threads\n", mBaseline.descriptors, mBaseline.threads);
        return true;
    }

    void runAll(int count) {
        std::vector<Kind> deck = {Kind::Plain,           Kind::Seeks,       Kind::Burst,
                                  Kind::Burst,           Kind::Series,      Kind::Stop,
                                  Kind::StopRestart,     Kind::ReleaseWait, Kind::ReleaseReuse,
                                  Kind::RestartAfterEnd, Kind::SeekPastEnd, Kind::SeekNearEnd};
        const std::vector<Kind> all = deck;
        Random dealer(mSeed);
        dealer.shuffle(deck);
        while (static_cast<int>(deck.size()) < count) deck.push_back(dealer.pick(all));
        deck.resize(static_cast<size_t>(count));
        // A destination taken over needs a sequence after it.
        if (deck.size() > 1 && deck.back() == Kind::ReleaseReuse)
            std::swap(deck[deck.size() - 1], deck[deck.size() - 2]);
        if (deck.size() == 1 && deck.back() == Kind::ReleaseReuse) deck.back() = Kind::ReleaseWait;
        for (size_t i = 0; i < deck.size(); ++i) runSequence(static_cast<int>(i) + 1, deck[i]);
    }

    // (sequence, failed check), in the order they failed.
    const std::vector<std::pair<std::string, std::string>>& failures() const { return mFailures; }

private:
    // ---- Calls, each bounded by the watchdog ----

    template <typename F>
    long long timed(const std::string& what, F fn) {
        long long result = 0;
        returnsInTime(
            what, [&] { result = static_cast<long long>(fn()); }, kCallTimeout);
        return result;
    }

    // A call whose result must be one of `allowed`.
    template <typename F>
    bool call(Journal& j, const std::string& what, F fn, std::initializer_list<long long> allowed) {
        const long long result = timed(what, fn);
        j.op(what + " = " + std::to_string(result));
        if (std::find(allowed.begin(), allowed.end(), result) == allowed.end()) {
            std::string list;
            for (long long a : allowed) list += (list.empty() ? "" : " or ") + std::to_string(a);
            j.fail("results", what + " answered " + std::to_string(result) + ", expected " + list);
            return false;
        }
        return true;
    }

    bool setParam(Journal& j, const Clip& clip, Size size, int bitrate, const std::string& dest) {
        mSrc.value = clip.path;
        mDest.value = dest;
        mDestPath = dest;
        std::ostringstream what;
        what << "setParam(0, " << size.width << ", " << size.height << ", " << bitrate << ", " << clip.name << ", \""
             << dest.substr(mFolder.size() + 5) << "\")";
        return call(j, what.str(),
                    [&] {
                        return JNI(setParam)(mJni.env(), nullptr, 0, size.width, size.height, bitrate,
                                             mJni.string(&mSrc), mJni.string(&mDest));
                    },
                    {kOk});
    }

    bool start(Journal& j) {
        mLastSeek.reset();
        mStartedSeen = false;
        mError = false;
        if (!call(j, "start()", [] { return JNI(start)(nullptr, nullptr); }, {kOk})) return false;
        const long long total =
            timed("getTranscodingTotalSize", [] { return JNI(getTranscodingTotalSize)(nullptr, nullptr); });
        if (total < kFillPackets * kPacket) {
            j.fail("results", "getTranscodingTotalSize answered " + std::to_string(total) + " after start");
        }
        const long long block =
            timed("getTranscodingBlockSize", [] { return JNI(getTranscodingBlockSize)(nullptr, nullptr); });
        if (block != kBlock) j.fail("results", "getTranscodingBlockSize answered " + std::to_string(block));
        return true;
    }

    // One poll, with the check that what was counted is on the disk.
    int poll(Journal& j) {
        const int percent = static_cast<int>(
            timed("getTranscodingPercent", [] { return JNI(getTranscodingPercent)(nullptr, nullptr); }));
        const long long o1 =
            timed("getTranscodingCurOffset", [] { return JNI(getTranscodingCurOffset)(nullptr, nullptr); });
        const int64_t size = fileSize(mDestPath);
        const long long o2 =
            timed("getTranscodingCurOffset", [] { return JNI(getTranscodingCurOffset)(nullptr, nullptr); });
        j.poll(percent, o2);
        if (percent < -1 || percent > 101)
            j.fail("results", "getTranscodingPercent answered " + std::to_string(percent));
        if (percent == -1 && !mError) {
            mError = true;
            j.fail("results", "getTranscodingPercent answered -1: the transcoding failed");
        }
        if (o1 < 0 || o1 % kPacket != 0 || o2 < 0 || o2 % kPacket != 0) {
            j.fail("offsets", "getTranscodingCurOffset answered " + std::to_string(o1) + " then " + std::to_string(o2) +
                                  ": not whole packets");
        }
        if (o2 >= o1 && size < o1 && !mOffsetShort) {
            mOffsetShort = true;  // once per run is enough to read
            j.fail("offsets", "getTranscodingCurOffset counted " + std::to_string(o1) + " bytes, the file holds " +
                                  std::to_string(size));
        }
        if (o2 > 0 || (percent > 0 && percent <= 101)) mStartedSeen = true;
        return percent;
    }

    void pollFor(Journal& j, int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        do {
            poll(j);
            std::this_thread::sleep_for(std::chrono::milliseconds(mJitter.range(2, 25)));
        } while (Clock::now() < until);
    }

    // Polls until 101 or -1; answers the offset read then.
    std::optional<long long> waitEnd(Journal& j) {
        const auto until = Clock::now() + kRunTimeout;
        while (Clock::now() < until) {
            const int percent = poll(j);
            if (percent == 101 || percent == -1) {
                const long long offset =
                    timed("getTranscodingCurOffset", [] { return JNI(getTranscodingCurOffset)(nullptr, nullptr); });
                j.op("ended: percent " + std::to_string(percent) + ", offset " + std::to_string(offset));
                return offset;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(mJitter.range(3, 30)));
        }
        j.fail("results", "getTranscodingPercent reached neither 101 nor -1 within " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRunTimeout).count()) +
                              " s");
        return std::nullopt;
    }

    // Until the engine has reported STARTED (shown by output or progress).
    bool waitStarted(Journal& j) {
        const auto until = Clock::now() + kRunTimeout;
        while (!mStartedSeen && Clock::now() < until) {
            poll(j);
            std::this_thread::sleep_for(3ms);
        }
        if (!mStartedSeen) j.fail("results", "no output within 30 s of start");
        return mStartedSeen;
    }

    void seek(Journal& j, int msec) {
        const std::string what = "seek(" + std::to_string(msec) + ", 0)";
        // Answering 8 is right only before the engine has reported STARTED.
        const bool early = !mStartedSeen;
        std::vector<long long> allowed = {kOk};
        if (early) allowed.push_back(kStartInProgress);
        const long long result = timed(what, [&] { return JNI(seek)(mJni.env(), nullptr, msec, 0); });
        j.op(what + " = " + std::to_string(result));
        if (result == kOk) {
            mLastSeek = msec;
        } else if (!(early && result == kStartInProgress)) {
            j.fail("results",
                   what + " answered " + std::to_string(result) + (early ? ", expected 0 or 8" : ", expected 0"));
        }
    }

    // Stop, retried while the start is still in progress.
    bool stop(Journal& j) {
        const auto until = Clock::now() + 5s;
        for (;;) {
            const bool early = !mStartedSeen;
            const long long result = timed("stop()", [] { return JNI(stop)(nullptr, nullptr); });
            j.op("stop() = " + std::to_string(result));
            if (result == kOk) return true;
            if (result != kStartInProgress || !early || Clock::now() > until) {
                j.fail("results",
                       "stop() answered " + std::to_string(result) + (early ? ", expected 0 or 8" : ", expected 0"));
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(mJitter.range(2, 15)));
            poll(j);
        }
    }

    // A session that failed may stand ready or started: either answer is
    // right for it, and either way it must go.
    void releaseExpect(Journal& j, long long expected) {
        const auto release = [] { return JNI(release)(nullptr, nullptr); };
        if (mError) {
            call(j, "release()", release, {kOk, kError});
        } else {
            call(j, "release()", release, {expected});
        }
        // Dropped by the bridge whatever it answered.
        const long long after =
            timed("getTranscodingCurOffset", [] { return JNI(getTranscodingCurOffset)(nullptr, nullptr); });
        if (after != kNoSession)
            j.fail("results", "after release getTranscodingCurOffset answered " + std::to_string(after) + ", not -1");
    }

    void stopAndRelease(Journal& j) {
        if (stop(j)) {
            releaseExpect(j, kOk);
        } else {
            // Whatever happened, no session is left behind.
            timed("release()", [] { return JNI(release)(nullptr, nullptr); });
        }
    }

    // A dropped session's file ends with a marker fill once it has ended.
    bool waitForFill(Journal& j, const std::string& path) {
        const auto until = Clock::now() + kRunTimeout;
        int64_t seen = -1;
        while (Clock::now() < until) {
            const int64_t size = fileSize(path);
            bool ends = false;
            if (size >= kFillPackets * kPacket) {
                FILE* f = fopen(path.c_str(), "rb");
                if (f != nullptr) {
                    uint8_t p[kPacket];
                    ends =
                        fseeko(f, size - kPacket, SEEK_SET) == 0 && fread(p, 1, kPacket, f) == kPacket && isMarker(p);
                    fclose(f);
                }
            }
            // Still, so that the fill is whole.
            if (ends && size == seen) {
                j.op("the dropped session's file ends with a marker fill (" + std::to_string(size) + " bytes)");
                return true;
            }
            seen = ends ? size : -1;
            std::this_thread::sleep_for(100ms);
        }
        j.fail("markers", "the dropped session's file did not end with a marker fill within 30 s (" +
                              std::to_string(fileSize(path)) + " bytes)");
        return false;
    }

    // ---- Checks ----

    void checkFile(Journal& j, const std::string& path, const Expectation& e) {
        const FileShape f = shapeOf(path);
        const std::string name = "\"" + path.substr(mFolder.size() + 5) + "\"";
        j.op("file " + name + ": " + f.describe());
        if (!f.exists) {
            j.fail("markers", name + " is missing");
            return;
        }
        if (!f.whole) j.fail("markers", name + " is not whole 188-byte packets: " + f.describe());
        if (f.markersElsewhere > 0) j.fail("markers", name + " has marker packets before its end: " + f.describe());
        if (f.tailMarkers % kFillPackets != 0) {
            j.fail("markers",
                   name + " ends with a run of marker packets that is no whole number of fills: " + f.describe());
        }
        if (f.malformedMarker) j.fail("markers", name + " has a marker packet that is not the 188-byte fill packet");
        if (e.mustHaveOneFill && f.tailMarkers != kFillPackets) {
            j.fail("markers",
                   name + " ran to its end without an error but does not end with exactly one fill: " + f.describe());
        }
        if (!e.mayHaveNoFill && !e.mustHaveOneFill && f.tailMarkers == 0) {
            j.fail("markers", name + " has no marker fill: " + f.describe());
        }
        for (int32_t status : f.tailStatuses) {
            if (status != kStatusOk) j.fail("markers", name + " ends with an error fill: " + f.describe());
        }
        if (e.finalOffset) {
            if (f.tailMarkers > 0 && f.size != *e.finalOffset) {
                j.fail("offsets", name + " holds " + std::to_string(f.size) + " bytes, the last offset was " +
                                      std::to_string(*e.finalOffset));
            } else if (f.tailMarkers == 0 && f.size < *e.finalOffset) {
                j.fail("offsets", name + " holds " + std::to_string(f.size) + " bytes, fewer than the last offset " +
                                      std::to_string(*e.finalOffset));
            }
        }
        const bool successFill = f.tailMarkers > 0 && f.tailStatuses == std::set<int32_t>{kStatusOk};
        if (!successFill || !f.whole) return;
        const int target = e.lastSeek.value_or(0);
        const bool pastEnd = target >= e.clip->durationMs;
        if (f.streamBytes < kBlock && !pastEnd) {
            j.fail("stream", name + " ends with a success fill after only " + std::to_string(f.streamBytes) +
                                 " bytes of stream (want at least one block of " + std::to_string(kBlock) +
                                 "): the stream was dropped; " + f.describe());
        }
        if (f.streamBytes == 0) return;
        const Outcome decoded = runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
        if (decoded.status != 0 || !trimmed(decoded.err).empty()) {
            j.fail("stream", name + " does not decode cleanly (exit " + std::to_string(decoded.status) +
                                 (decoded.timedOut ? ", timed out" : "") + "): " + firstLines(decoded.err));
        }
        if (pastEnd || !e.clip->basePts) return;
        std::string error;
        const std::optional<double> pts = firstVideoPts(path, &error);
        if (!pts) {
            j.fail("stream", name + ": " + error);
            return;
        }
        const double position = *pts - *e.clip->basePts;
        char text[160];
        snprintf(text, sizeof(text), "first video timestamp %.3f s, %.3f s into the clip, for a start at %.3f s", *pts,
                 position, target / 1000.0);
        j.op(std::string("file ") + name + ": " + text);
        if (std::abs(position - target / 1000.0) > 1.0) j.fail("stream", name + ": " + text);
    }

    // Samples until three readings 50 ms apart agree.
    Resources settledResources() {
        Resources last = resourcesNow();
        int same = 0;
        const auto until = Clock::now() + 3s;
        while (same < 3 && Clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            Resources now = resourcesNow();
            same = now.descriptors == last.descriptors && now.threads == last.threads ? same + 1 : 0;
            last = std::move(now);
        }
        return last;
    }

    void checkResources(Journal& j) {
        const auto until = Clock::now() + kResourceWait;
        Resources now = resourcesNow();
        while ((now.descriptors > mBaseline.descriptors || now.threads > mBaseline.threads) && Clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            now = resourcesNow();
        }
        if (now.descriptors <= mBaseline.descriptors && now.threads <= mBaseline.threads) {
            j.op("descriptors and threads back at " + std::to_string(now.descriptors) + " and " +
                 std::to_string(now.threads));
            return;
        }
        std::string extra;
        std::multiset<std::string> base = mBaseline.targets;
        for (const std::string& t : now.targets) {
            auto it = base.find(t);
            if (it != base.end()) {
                base.erase(it);
            } else {
                extra += "\n      " + t;
            }
        }
        j.fail("resources",
               "with every session released and ended, " + std::to_string(now.descriptors) + " descriptors and " +
                   std::to_string(now.threads) + " threads after " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kResourceWait).count()) +
                   " s; the baseline is " + std::to_string(mBaseline.descriptors) + " and " +
                   std::to_string(mBaseline.threads) + ". Open beyond it:" + extra);
        // Each leak is told once, by the sequence that made it.
        mBaseline = now;
    }

    bool finish(Journal& j, bool result) {
        for (const std::string& f : j.failures()) mFailures.emplace_back(j.title(), f);
        j.report();
        return result;
    }

    std::string destination(bool odd) {
        const int n = ++mNames;
        if (!odd) return mFolder + "/out/out-" + std::to_string(n) + ".ts";
        std::string name = "out " + std::to_string(n);
        const int pieces = mPlan->range(1, 3);
        for (int i = 0; i < pieces; ++i) name += " " + mPlan->pick(kOddPieces);
        return mFolder + "/out/" + name + ".ts";
    }

    int inRangeSeek(const Clip& clip) { return mPlan->range(0, clip.durationMs - 1500); }

    // ---- One sequence ----

    void runSequence(int index, Kind kind) {
        Random plan(mix(mSeed + static_cast<uint64_t>(index) * 0x100000001B3ull));
        mPlan = &plan;
        const bool takeOver = mTakeOver.has_value();
        Journal j("sequence " + std::to_string(index) + " (" + kindName(kind) +
                      (takeOver ? ", on the destination of a dropped session" : "") + ")",
                  mSeed);
        const Clip& clip = mClips[static_cast<size_t>(plan.range(0, 1))];
        const Size size = plan.pick(kSizes);
        const int bitrate = plan.range(300000, 2000000);
        std::string dest;
        if (takeOver) {
            dest = *mTakeOver;
        } else if (!mPreviousDest.empty() && plan.chance(30)) {
            dest = mPreviousDest;
        } else {
            dest = destination(plan.chance(40));
        }
        mTakeOver.reset();
        mPreviousDest = dest;
        mOffsetShort = false;

        if (!call(j, "create()", [] { return JNI(create)(nullptr, nullptr); }, {kOk}) ||
            !setParam(j, clip, size, bitrate, dest) || !start(j)) {
            timed("release()", [] { return JNI(release)(nullptr, nullptr); });
            finish(j, false);
            return;
        }

        Expectation e;
        e.clip = &clip;
        bool dropped = false;     // released while started
        bool waitDropped = true;  // its end is awaited here
        switch (kind) {
            case Kind::Plain:
                pollFor(j, plan.range(0, 300));
                break;
            case Kind::Seeks:
                for (int n = plan.range(1, 3); n > 0; --n) {
                    pollFor(j, plan.range(30, 600));
                    seek(j, inRangeSeek(clip));
                }
                break;
            case Kind::Burst: {
                pollFor(j, plan.range(0, 400));
                if (plan.chance(50)) waitStarted(j);
                seek(j, inRangeSeek(clip));
                // The first two back to back, as a user dragging a slider
                // makes them; any more up to 30 ms apart.
                seek(j, inRangeSeek(clip));
                for (int n = plan.range(0, 1); n > 0; --n) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(plan.range(0, 30)));
                    seek(j, inRangeSeek(clip));
                }
                break;
            }
            case Kind::Series:
                pollFor(j, plan.range(0, 300));
                for (int n = plan.range(3, 8); n > 0; --n) {
                    seek(j, inRangeSeek(clip));
                    pollFor(j, plan.range(40, 60));
                }
                break;
            case Kind::Stop:
            case Kind::StopRestart:
                if (plan.chance(40)) {
                    pollFor(j, plan.range(20, 300));
                    seek(j, inRangeSeek(clip));
                }
                pollFor(j, plan.range(10, 700));
                break;
            case Kind::ReleaseWait:
                if (plan.chance(50)) {
                    pollFor(j, plan.range(20, 300));
                    seek(j, inRangeSeek(clip));
                }
                pollFor(j, plan.range(0, 400));
                dropped = true;
                break;
            case Kind::ReleaseReuse:
                // Let go early, so that it still writes when the next one starts.
                waitStarted(j);
                if (plan.chance(30)) seek(j, inRangeSeek(clip));
                pollFor(j, plan.range(0, 80));
                dropped = true;
                waitDropped = false;
                break;
            case Kind::RestartAfterEnd:
                if (waitEnd(j) && !mError) {
                    pollFor(j, plan.range(0, 150));
                    seek(j, inRangeSeek(clip));
                }
                break;
            case Kind::SeekNearEnd: {
                // Tight polls, so that the seek lands close to the completion.
                const int from = plan.range(80, 99);
                const auto until = Clock::now() + kRunTimeout;
                int percent = 0;
                while (percent >= 0 && percent < from && Clock::now() < until) {
                    percent = poll(j);
                    std::this_thread::sleep_for(1ms);
                }
                seek(j, inRangeSeek(clip));
                break;
            }
            case Kind::SeekPastEnd:
                pollFor(j, plan.range(20, 500));
                seek(j, clip.durationMs + plan.range(500, 3000));
                break;
        }

        if (kind == Kind::Stop || kind == Kind::StopRestart) {
            const bool stopped = stop(j);
            poll(j);
            const long long offset =
                timed("getTranscodingCurOffset", [] { return JNI(getTranscodingCurOffset)(nullptr, nullptr); });
            if (kind == Kind::Stop || !stopped) {
                if (stopped) {
                    releaseExpect(j, kOk);
                } else {
                    timed("release()", [] { return JNI(release)(nullptr, nullptr); });
                }
                e.mayHaveNoFill = true;
                e.finalOffset = offset;
                e.lastSeek = mLastSeek;
                checkFile(j, dest, e);
            } else {
                // The same session again, sometimes elsewhere and otherwise.
                e.mayHaveNoFill = true;
                e.finalOffset = offset;
                e.lastSeek = mLastSeek;
                checkFile(j, dest, e);
                const std::string again = plan.chance(50) ? dest : destination(plan.chance(40));
                mPreviousDest = again;
                if (setParam(j, clip, plan.pick(kSizes), plan.range(300000, 2000000), again) && start(j)) {
                    if (plan.chance(50)) {
                        pollFor(j, plan.range(30, 400));
                        seek(j, inRangeSeek(clip));
                    }
                    Expectation second;
                    second.clip = &clip;
                    endOfRun(j, again, second);
                } else {
                    timed("release()", [] { return JNI(release)(nullptr, nullptr); });
                }
            }
        } else if (dropped) {
            waitStarted(j);
            e.lastSeek = mLastSeek;
            releaseExpect(j, kError);
            if (waitDropped) {
                // Nothing ends it early: it runs to its end like any other.
                e.mustHaveOneFill = !mError;
                if (waitForFill(j, dest)) checkFile(j, dest, e);
            } else {
                mTakeOver = dest;
                j.op("the next session takes \"" + dest.substr(mFolder.size() + 5) + "\" at once");
            }
        } else {
            endOfRun(j, dest, e);
        }

        if (waitDropped) checkResources(j);
        finish(j, !j.failed());
        mPlan = nullptr;
    }

    // Polls to the end, checks the figures, lets the session go (stop and
    // release, or a release while it stands started) and checks the file.
    void endOfRun(Journal& j, const std::string& dest, Expectation e) {
        const std::optional<long long> offset = waitEnd(j);
        e.lastSeek = mLastSeek;
        e.finalOffset = offset;
        e.mustHaveOneFill = offset.has_value() && !mError;
        if (!offset) {
            stopAndRelease(j);
            checkFile(j, dest, e);
            return;
        }
        if (mError) {
            releaseExpect(j, kOk);
        } else if (mPlan->chance(50)) {
            stopAndRelease(j);
        } else {
            // Complete but started: refused, dropped, and it must go by itself.
            releaseExpect(j, kError);
        }
        checkFile(j, dest, e);
    }

    uint64_t mSeed;
    Random mJitter;
    Random* mPlan = nullptr;  // of the sequence under way
    std::string mFolder;
    std::vector<Clip> mClips;
    Resources mBaseline;
    FakeJni mJni;
    FakeString mSrc;
    FakeString mDest;
    std::string mDestPath;
    std::string mPreviousDest;
    std::optional<std::string> mTakeOver;  // the destination of a dropped session still writing it
    std::optional<int> mLastSeek;
    bool mStartedSeen = false;
    bool mError = false;
    bool mOffsetShort = false;
    int mNames = 0;
    std::vector<std::pair<std::string, std::string>> mFailures;
};

uint64_t seedFromEnvironment() {
    const char* text = getenv("OKU_USAGE_SEED");
    return text != nullptr && *text != '\0' ? strtoull(text, nullptr, 0) : kDefaultSeed;
}

int sequencesFromEnvironment() {
    const char* text = getenv("OKU_USAGE_SEQUENCES");
    const int n = text != nullptr ? atoi(text) : 0;
    return n > 0 ? n : kDefaultSequences;
}

std::string scratchRoot() {
    const char* root = getenv("OKU_E2E_SCRATCH");
    return root != nullptr && *root != '\0' ? root : "/tmp/oku_usage_tests";
}

TEST(Usage, RandomizedSequencesKeepTheInvariants) {
    // Only the faults of the sequences themselves.
    unsetenv("OKU_TRANSCODER_FAULT");
    LibraryLog::install();
    const uint64_t seed = seedFromEnvironment();
    const int sequences = sequencesFromEnvironment();
    const std::string folder = scratchRoot();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    printf("seed %llu, %d sequences, scratch %s\n", static_cast<unsigned long long>(seed), sequences, folder.c_str());
    UsageRun run(seed, folder);
    ASSERT_TRUE(run.prepare()) << "seed " << seed;
    run.runAll(sequences);
    // A summary after the reports, one line a failed check.
    if (!run.failures().empty()) printf("\nfailed checks, seed %llu:\n", static_cast<unsigned long long>(seed));
    for (const auto& [title, f] : run.failures())
        printf("  %s: %s\n", title.c_str(), f.substr(0, f.find('\n')).c_str());
}

// A source that blocks: a FIFO nobody writes. start gives up within its
// bound and answers 4; the polls answer all along, and the calls queued
// behind start go on once it has answered. A FIFO that is written works.
TEST(Usage, SourceThatBlocksHoldsNoCallForever) {
    unsetenv("OKU_TRANSCODER_FAULT");
    const std::string folder = scratchRoot() + "/fifo";
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    Clip clip;
    ASSERT_TRUE(makeClip(clip, folder, "clip", 2, "320x240"));
    const std::string fifo = folder + "/source.fifo", dest = folder + "/out.ts";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    FakeJni jni;
    FakeString src{fifo}, out{dest};
    ASSERT_EQ(kOk, JNI(create)(jni.env(), nullptr));
    ASSERT_EQ(kOk, JNI(setParam)(jni.env(), nullptr, 0, 320, 240, 500000, jni.string(&src), jni.string(&out)));

    const auto began = Clock::now();
    Background<int> started("start on a FIFO without a writer", [&] { return JNI(start)(jni.env(), nullptr); },
                            std::chrono::seconds(20));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(0, JNI(getTranscodingPercent)(jni.env(), nullptr)) << "a poll waits for nothing";
    Background<int> stopped("stop behind that start", [&] { return JNI(stop)(jni.env(), nullptr); },
                            std::chrono::seconds(20));
    EXPECT_EQ(4, started.result());
    EXPECT_EQ(kOk, stopped.result());
    EXPECT_LT(Clock::now() - began, 15s);
    EXPECT_EQ(kOk, JNI(release)(jni.env(), nullptr));

    // The same FIFO, written while the transcoding runs, with a stream that
    // needs no seeking back.
    const std::string streamable = folder + "/clip.ts";
    const Outcome remuxed = runProgram(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip.path, "-c", "copy", "-f", "mpegts", streamable});
    ASSERT_EQ(0, remuxed.status) << remuxed.err;
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        const auto bytes = readFile(streamable);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, std::min<size_t>(4096, bytes.size() - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    });
    ASSERT_EQ(kOk, JNI(create)(jni.env(), nullptr));
    ASSERT_EQ(kOk, JNI(setParam)(jni.env(), nullptr, 0, 320, 240, 500000, jni.string(&src), jni.string(&out)));
    EXPECT_EQ(kOk, JNI(start)(jni.env(), nullptr));
    int percent = 0;
    for (auto until = Clock::now() + kRunTimeout; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        percent = JNI(getTranscodingPercent)(jni.env(), nullptr);
        if (percent == 101 || percent == -1) break;
    }
    EXPECT_EQ(101, percent);
    const auto data = readFile(dest);
    EXPECT_GT(data.size(), static_cast<size_t>(kBlock + kFillPackets * kPacket));
    EXPECT_EQ(kOk, JNI(stop)(jni.env(), nullptr));
    EXPECT_EQ(kOk, JNI(release)(jni.env(), nullptr));
    writer.join();
}

}  // namespace
}  // namespace oku_test
