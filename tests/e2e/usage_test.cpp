// Sequences of calls that demanding applications make, through the exported
// functions of the built library and the FFmpeg engine: seeks alone, in
// bursts and in series, stops, restarts, releases while started and new
// sessions on the same destination, polled all along. After each sequence
// the files, the figures and the process's resources are checked.
//
// The sequences come from a seeded generator. OKU_USAGE_SEED replays a run
// (every failure prints the seed), OKU_USAGE_SEQUENCES sets how many.

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

#include "E2eSupport.h"
#include "FakeJni.h"
#include "TestFiles.h"
#include "Watchdog.h"

namespace oku_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kOk = 0;
constexpr int kError = 1;
constexpr int kStartInProgress = 8;
constexpr int kNoSession = -1;
constexpr uint64_t kDefaultSeed = 20240611;
constexpr int kDefaultSequences = 12;

// Bounds of every wait; a hang is a failure, not a stuck run.
constexpr auto kRunTimeout = 30s;      // a transcode of a short clip to its end
constexpr auto kResourceWait = 10s;    // descriptors and threads back

bool verbose() {
    const char* text = getenv("OKU_USAGE_VERBOSE");
    return text != nullptr && *text != '\0' && *text != '0';
}

// ---- A sequence's record ----

class Journal {
public:
    Journal(std::string title, uint64_t seed) : mTitle(std::move(title)), mSeed(seed), mStart(Clock::now()) {
        KeptLog::clear();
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
        const std::vector<std::string> log = KeptLog::lines(&dropped);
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


    // A call whose result must be one of `allowed`.
    template <typename F>
    bool call(Journal& j, const std::string& what, F fn, std::initializer_list<long long> allowed) {
        const long long result = boundedCall(what, fn);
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
            boundedCall("getTranscodingTotalSize", [] { return JNI(getTranscodingTotalSize)(nullptr, nullptr); });
        if (total < kFillPackets * kPacket) {
            j.fail("results", "getTranscodingTotalSize answered " + std::to_string(total) + " after start");
        }
        const long long block =
            boundedCall("getTranscodingBlockSize", [] { return JNI(getTranscodingBlockSize)(nullptr, nullptr); });
        if (block != kBlock) j.fail("results", "getTranscodingBlockSize answered " + std::to_string(block));
        return true;
    }

    // One poll, with the check that what was counted is on the disk.
    int poll(Journal& j) {
        const int percent = static_cast<int>(
            boundedCall("getTranscodingPercent", [] { return JNI(getTranscodingPercent)(nullptr, nullptr); }));
        const long long o1 =
            boundedCall("getTranscodingCurOffset", [] { return JNI(getTranscodingCurOffset)(nullptr, nullptr); });
        const int64_t size = fileSize(mDestPath);
        const long long o2 =
            boundedCall("getTranscodingCurOffset", [] { return JNI(getTranscodingCurOffset)(nullptr, nullptr); });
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
                    boundedCall("getTranscodingCurOffset", [] { return JNI(getTranscodingCurOffset)(nullptr, nullptr); });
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
        const long long result = boundedCall(what, [&] { return JNI(seek)(mJni.env(), nullptr, msec, 0); });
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
            const long long result = boundedCall("stop()", [] { return JNI(stop)(nullptr, nullptr); });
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
            boundedCall("getTranscodingCurOffset", [] { return JNI(getTranscodingCurOffset)(nullptr, nullptr); });
        if (after != kNoSession)
            j.fail("results", "after release getTranscodingCurOffset answered " + std::to_string(after) + ", not -1");
    }

    void stopAndRelease(Journal& j) {
        if (stop(j)) {
            releaseExpect(j, kOk);
        } else {
            // Whatever happened, no session is left behind.
            boundedCall("release()", [] { return JNI(release)(nullptr, nullptr); });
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
        const Outcome decoded = decodeWithFfmpeg(path);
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

    void checkResources(Journal& j) {
        Resources now = resourcesBackTo(mBaseline, kResourceWait);
        if (now.descriptors <= mBaseline.descriptors && now.threads <= mBaseline.threads) {
            j.op("descriptors and threads back at " + std::to_string(now.descriptors) + " and " +
                 std::to_string(now.threads));
            return;
        }
        const std::string extra = openBeyond(mBaseline, now);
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
            boundedCall("release()", [] { return JNI(release)(nullptr, nullptr); });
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
                boundedCall("getTranscodingCurOffset", [] { return JNI(getTranscodingCurOffset)(nullptr, nullptr); });
            if (kind == Kind::Stop || !stopped) {
                if (stopped) {
                    releaseExpect(j, kOk);
                } else {
                    boundedCall("release()", [] { return JNI(release)(nullptr, nullptr); });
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
                    boundedCall("release()", [] { return JNI(release)(nullptr, nullptr); });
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

std::string scratchRoot() { return oku_test::scratchRoot("/tmp/oku_usage_tests"); }

TEST(Usage, RandomizedSequencesKeepTheInvariants) {
    // Only the faults of the sequences themselves.
    unsetenv("OKU_TRANSCODER_FAULT");
    KeptLog::install(60);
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
