// The transcoder service as an application meets it through the exported
// functions: killed at random points of a run, crashing or breaking its
// confinement on purpose, stopped dead in the middle of a call, and looked
// at from outside while it works (what it maps, what it holds open, the
// memory it is allowed). Each death must reach the application as one error
// fill and a session it can stop, release and create again, with nothing of
// the dead service left in this process.
//
// The kill points come from a seeded generator: OKU_SERVICE_SEED replays a
// run (every failure prints the seed), OKU_SERVICE_ROUNDS sets how many.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Transcoder.h>
#include <android/log.h>
#include <binder/MemoryDealer.h>
#include <gtest/gtest.h>

#include "E2eSupport.h"
#include "FakeJni.h"
#include "Watchdog.h"
#include "remote/RemoteEngine.h"

namespace oku_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kOk = 0;
constexpr int kError = 1;
constexpr int kMediaError = 4;  // start's TC_ERROR_MEDIA: the source refused
constexpr uint64_t kDefaultSeed = 20240917;
constexpr int kDefaultRounds = 16;
constexpr const char* kServiceName = "oku-transcoderd";
constexpr const char* kFaultVariable = "OKU_TRANSCODER_FAULT";

// Bounds of every wait; a hang is a failure, not a stuck run.
constexpr auto kRunTimeout = 30s;       // a transcode of a short clip to its end
constexpr auto kDeathBound = 3s;        // from the service's end to the application's -1
constexpr auto kResourceWait = 10s;     // descriptors and threads back
constexpr auto kServiceWait = 5s;       // the service of a new session up
constexpr auto kStuckBound = 1500ms;    // the call bound while the service is stopped
constexpr auto kDefaultBound = 10000ms; // the library's own

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string serviceLine(pid_t pid, const std::string& rest) {
    return "transcoder service (pid " + std::to_string(pid) + ") " + rest;
}

// What the client says when the service's confinement ended it, before the
// name of the refused call.
constexpr const char* kConfinementLine = "the transcoder service was stopped by its confinement at ";

// Where the first kept line that matches is, counted from the oldest kept;
// -1 when none does.
template <typename Match>
long keptLineAt(Match match) {
    size_t dropped = 0;
    const std::vector<std::string> lines = KeptLog::lines(&dropped);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (match(lines[i])) return static_cast<long>(i);
    }
    return -1;
}

// ---- Processes, seen through /proc ----

struct Child {
    pid_t pid;
    char state;
    std::string comm;
};

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The processes whose parent is this one, zombies included.
std::vector<Child> childrenOfOurs() {
    std::vector<Child> out;
    const pid_t self = getpid();
    DIR* d = opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string stat = readText("/proc/" + std::string(e->d_name) + "/stat");
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = '?';
        long ppid = -1;
        if (sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
        std::string comm = readText("/proc/" + std::string(e->d_name) + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        out.push_back({static_cast<pid_t>(pid), state, comm});
    }
    closedir(d);
    return out;
}

std::string describe(const std::vector<Child>& children) {
    if (children.empty()) return "none";
    std::string s;
    for (const Child& c : children)
        s += (s.empty() ? "" : ", ") + std::to_string(c.pid) + " " + c.comm + " (" + c.state + ")";
    return s;
}

// The one service of the live session; -1 (and a failure) when there is
// not exactly one.
pid_t theService() {
    const auto until = Clock::now() + kServiceWait;
    std::vector<Child> services;
    for (;;) {
        services.clear();
        for (const Child& c : childrenOfOurs()) {
            if (c.comm == kServiceName && c.state != 'Z') services.push_back(c);
        }
        if (services.size() == 1) return services[0].pid;
        if (Clock::now() > until) break;
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "expected exactly one " << kServiceName << " child of this process, found "
                  << describe(services) << "; children: " << describe(childrenOfOurs());
    return -1;
}

void expectNoChildLeft() {
    const auto until = Clock::now() + 2s;
    std::vector<Child> left = childrenOfOurs();
    while (!left.empty() && Clock::now() < until) {
        std::this_thread::sleep_for(10ms);
        left = childrenOfOurs();
    }
    EXPECT_TRUE(left.empty()) << "children of this process left behind (a zombie is a service nobody waited for): "
                              << describe(left);
}

// fd number -> what it names.
std::map<int, std::string> descriptorsOf(pid_t pid) {
    std::map<int, std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[PATH_MAX];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        out[atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    closedir(d);
    return out;
}

std::string describe(const std::map<int, std::string>& fds) {
    std::string s;
    for (const auto& [fd, target] : fds) s += "\n    " + std::to_string(fd) + " -> " + target;
    return s.empty() ? " (none)" : s;
}

// ---- The application ----

// The exported functions as the Java side calls them, each bounded by the
// watchdog.
class App {
public:
    int create() { return static_cast<int>(boundedCall("create()", [] { return JNI(create)(nullptr, nullptr); })); }
    int setParam(const Clip& clip, const std::string& dest, Size size = {320, 240}, int bitrate = 500000) {
        mSrc.value = clip.path;
        mDest.value = dest;
        return static_cast<int>(boundedCall("setParam()", [&] {
            return JNI(setParam)(mJni.env(), nullptr, 0, size.width, size.height, bitrate, mJni.string(&mSrc),
                                 mJni.string(&mDest));
        }));
    }
    int start() { return static_cast<int>(boundedCall("start()", [] { return JNI(start)(nullptr, nullptr); })); }
    int stop() { return static_cast<int>(boundedCall("stop()", [] { return JNI(stop)(nullptr, nullptr); })); }
    int release() { return static_cast<int>(boundedCall("release()", [] { return JNI(release)(nullptr, nullptr); })); }
    int seek(int msec) {
        return static_cast<int>(boundedCall("seek()", [&] { return JNI(seek)(mJni.env(), nullptr, msec, 0); }));
    }
    int percent() {
        return static_cast<int>(
            boundedCall("getTranscodingPercent()", [] { return JNI(getTranscodingPercent)(nullptr, nullptr); }));
    }
    long long offset() {
        return boundedCall("getTranscodingCurOffset()", [] { return JNI(getTranscodingCurOffset)(nullptr, nullptr); });
    }

    // Polls until the first output is counted, the end, or the bound; the
    // last percent read.
    int untilOutput(std::chrono::milliseconds bound = kRunTimeout) {
        const auto until = Clock::now() + bound;
        int p = 0;
        while (Clock::now() < until) {
            p = percent();
            if (offset() > 0 || p == 101 || p == -1) return p;
            std::this_thread::sleep_for(2ms);
        }
        return p;
    }
    long long totalSize() {
        return boundedCall("getTranscodingTotalSize()", [] { return JNI(getTranscodingTotalSize)(nullptr, nullptr); });
    }

    // Polls n times, as an application showing progress does; stops at the
    // end. The last percent read.
    int pollTimes(int n) {
        int p = percent();
        for (int i = 0; i < n && p != 101 && p != -1; ++i) {
            std::this_thread::sleep_for(3ms);
            p = percent();
        }
        return p;
    }
    // Polls until the bytes counted reach `bytes`, the end, or the bound;
    // the last percent read.
    int untilBytes(long long bytes, std::chrono::milliseconds bound = kRunTimeout) {
        const auto until = Clock::now() + bound;
        int p = percent();
        while (offset() < bytes && p != 101 && p != -1 && Clock::now() < until) {
            std::this_thread::sleep_for(1ms);
            p = percent();
        }
        return p;
    }
    // Polls until 101 or -1 (or the bound); the last percent read.
    int untilEnd(std::chrono::milliseconds bound = kRunTimeout) {
        const auto until = Clock::now() + bound;
        int p = percent();
        while (p != 101 && p != -1 && Clock::now() < until) {
            std::this_thread::sleep_for(5ms);
            p = percent();
        }
        return p;
    }

private:

    FakeJni mJni;
    FakeString mSrc;
    FakeString mDest;
};

// ---- The fixture: clips made once, a warm-up run ----

class Service : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unsetenv(kFaultVariable);
        KeptLog::install(4000);
        // The crashes on purpose leave no core files behind.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        sFolder = new std::string(scratchRoot("/tmp/oku_service_tests"));
        std::error_code ignored;
        std::filesystem::remove_all(*sFolder, ignored);
        std::filesystem::create_directories(*sFolder + "/clips");
        std::filesystem::create_directories(*sFolder + "/out");
        sClip = new Clip;
        sShort = new Clip;
        if (!makeClip(*sClip, *sFolder + "/clips", "clip-8s", 8, "640x480")) return;
        if (!makeClip(*sShort, *sFolder + "/clips", "clip-1s", 1, "320x240")) return;
        // The first run of the process pays for one-time set-ups, which the
        // resource baselines must not count; the second runs the clip the
        // kills cut short to its end (its times are only told, since the
        // kill points follow a run's progress, not the clock).
        App app;
        const std::string warmUp = *sFolder + "/out/warm-up.ts";
        if (app.create() != kOk || app.setParam(*sShort, warmUp) != kOk || app.start() != kOk) return;
        if (app.untilEnd() != 101 || app.stop() != kOk || app.release() != kOk) return;
        const std::string dest = *sFolder + "/out/timed.ts";
        if (app.create() != kOk || app.setParam(*sClip, dest) != kOk) return;
        const auto began = Clock::now();
        if (app.start() != kOk) return;
        const int first = app.untilOutput();
        const long long firstOutputMs = msSince(began);
        const int end = first == 101 ? first : app.untilEnd();
        const long long runMs = msSince(began);
        app.stop();
        app.release();
        sPrepared = end == 101;
        printf("scratch %s; a run of %s took %lld ms here, its first output after %lld ms\n", sFolder->c_str(),
               sClip->name.c_str(), runMs, firstOutputMs);
    }

    void SetUp() override {
        ASSERT_TRUE(sPrepared) << "clips or the warm-up run failed" << KeptLog::tail(40);
        // A service let go of is reaped on a thread of its own, once the
        // kernel has taken it down: an earlier test's may still be going.
        expectNoChildLeft();
        ASSERT_FALSE(HasFailure()) << "children left by an earlier test";
        mBaseline = settledResources();
    }

    std::string dest(const std::string& name) { return *sFolder + "/out/" + name + ".ts"; }

    // Descriptors and threads back at the baseline; a leak is told once.
    void expectResourcesBack() {
        const Resources now = resourcesBackTo(mBaseline, kResourceWait);
        const bool back = now.descriptors <= mBaseline.descriptors && now.threads <= mBaseline.threads;
        EXPECT_TRUE(back) << now.descriptors << " descriptors and " << now.threads << " threads "
                          << std::chrono::duration_cast<std::chrono::seconds>(kResourceWait).count()
                          << " s after the session went; the baseline is " << mBaseline.descriptors << " and "
                          << mBaseline.threads << ". Open beyond it:" << openBeyond(mBaseline, now);
        if (!back) mBaseline = now;
    }

    // The file of a run the service's end cut short: whole packets of
    // stream, then one fill of the unknown-error status, and the offset the
    // application reads is its size.
    void expectErrorFill(const std::string& path, long long offset, int64_t minStream) {
        const FileShape f = shapeOf(path);
        ASSERT_TRUE(f.exists) << path << " is missing";
        EXPECT_TRUE(f.whole) << "torn packets: " << f.describe();
        EXPECT_EQ(0, f.markersElsewhere) << f.describe();
        EXPECT_FALSE(f.malformedMarker) << f.describe();
        EXPECT_EQ(kFillPackets, f.tailMarkers) << "not exactly one fill at the end: " << f.describe();
        EXPECT_EQ(std::set<int32_t>{kStatusUnknownError}, f.tailStatuses) << f.describe();
        EXPECT_GE(f.streamBytes, minStream) << "output posted before the end is missing: " << f.describe();
        EXPECT_EQ(f.size, offset) << "the offset the application read is not the file's size: " << f.describe();
    }

    // After the service's end: -1 within its bound, then the file; answers
    // the file's shape.
    FileShape expectErrorMet(App& app, const std::string& path, Clock::time_point endedAt, int64_t minStream) {
        int p = app.percent();
        while (p != -1 && Clock::now() - endedAt < kDeathBound) {
            std::this_thread::sleep_for(2ms);
            p = app.percent();
        }
        EXPECT_EQ(-1, p) << "getTranscodingPercent did not answer -1 within "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(kDeathBound).count()
                         << " ms of the service's end" << KeptLog::tail(40);
        expectErrorFill(path, app.offset(), minStream);
        return shapeOf(path);
    }

    // The session let go after its service's end: release, the one line
    // that tells how the service ended, no child left, resources back.
    void expectGone(App& app, pid_t pid, const std::string& logLine) {
        EXPECT_EQ(kOk, app.release());
        // The offset, since the percent of the failed session was -1 too.
        EXPECT_EQ(-1, app.offset()) << "a session is still there after release";
        EXPECT_EQ(1u, KeptLog::count(serviceLine(pid, logLine)))
            << "want once: " << serviceLine(pid, logLine) << KeptLog::tail(40);
        expectNoChildLeft();
        expectResourcesBack();
    }

    // A fresh session transcodes to the end without a word about its
    // service, and its file is whole and decodes.
    void expectCleanRun(const std::string& name) {
        KeptLog::clear();
        App app;
        const std::string path = dest(name);
        ASSERT_EQ(kOk, app.create());
        ASSERT_GT(theService(), 0);
        ASSERT_EQ(kOk, app.setParam(*sShort, path));
        ASSERT_EQ(kOk, app.start());
        EXPECT_EQ(101, app.untilEnd()) << KeptLog::tail(40);
        EXPECT_EQ(kOk, app.stop());
        EXPECT_EQ(kOk, app.release());
        const FileShape f = shapeOf(path);
        EXPECT_TRUE(f.whole && f.markersElsewhere == 0 && f.tailMarkers == kFillPackets &&
                    f.tailStatuses == std::set<int32_t>{kStatusOk} && f.streamBytes >= kBlock)
            << "after a service's death, a new session's file: " << f.describe();
        EXPECT_EQ(0u, KeptLog::count("transcoder service (pid")) << KeptLog::tail(40);
        const Outcome decoded = decodeWithFfmpeg(path);
        EXPECT_TRUE(decoded.status == 0 && trimmed(decoded.err).empty())
            << path << " does not decode cleanly (exit " << decoded.status << "): " << firstLines(decoded.err);
    }

    static std::string* sFolder;
    static Clip* sClip;
    static Clip* sShort;
    static bool sPrepared;
    Resources mBaseline;
};
std::string* Service::sFolder = nullptr;
Clip* Service::sClip = nullptr;
Clip* Service::sShort = nullptr;
bool Service::sPrepared = false;

uint64_t fromEnvironment(const char* name, uint64_t fallback) {
    const char* text = getenv(name);
    const uint64_t n = text != nullptr && *text != '\0' ? strtoull(text, nullptr, 0) : 0;
    return n > 0 ? n : fallback;
}

// ---- 1. Killed at random points ----

enum class KillPoint { RightAfterStart, Running, RightAfterSeek };

const char* pointName(KillPoint k) {
    switch (k) {
        case KillPoint::RightAfterStart:
            return "right after start";
        case KillPoint::Running:
            return "while running";
        case KillPoint::RightAfterSeek:
            return "right after a seek";
    }
    return "?";
}

TEST_F(Service, KilledAtRandomPointsOfRunsIsMetEveryTime) {
    const uint64_t seed = fromEnvironment("OKU_SERVICE_SEED", kDefaultSeed);
    const int rounds = static_cast<int>(fromEnvironment("OKU_SERVICE_ROUNDS", kDefaultRounds));
    printf("seed %llu, %d rounds\n", static_cast<unsigned long long>(seed), rounds);
    std::mt19937_64 random(seed);
    const auto range = [&random](int lo, int hi) {
        return lo + static_cast<int>(random() % static_cast<uint64_t>(hi - lo + 1));
    };
    // The kill points follow the run's progress, never the clock, so that a
    // loaded or fast machine meets the same points: right after start, a
    // number of polls in (before or about the first output); while running,
    // once the bytes counted reach a share of the expected size, from the
    // first block to well before the end, so that the kill cuts the run
    // short; after a seek, a number of polls after it.
    int completedFirst = 0;
    int earlyStops[2] = {0, 0};  // stop answered 1, 0 after a death before any output
    for (int round = 1; round <= rounds; ++round) {
        const int draw = range(1, 10);
        const KillPoint point =
            draw <= 2 ? KillPoint::RightAfterStart : draw <= 8 ? KillPoint::Running : KillPoint::RightAfterSeek;
        // Polls (right after start or a seek), or thousandths of the
        // expected size (while running).
        const int at = point == KillPoint::Running          ? range(10, 750)
                       : point == KillPoint::RightAfterSeek ? range(0, 30)
                                                            : range(0, 12);
        // In the first half, so that the rest outlasts the polls after it.
        const int seekMs = range(0, sClip->durationMs / 2);
        const Size size = kSizes[static_cast<size_t>(range(0, static_cast<int>(kSizes.size()) - 1))];
        const int bitrate = range(300000, 1500000);
        std::ostringstream plan;
        plan << "round " << round << " of seed " << seed << " (OKU_SERVICE_SEED=" << seed << " replays it): killed "
             << pointName(point) << ", "
             << (point == KillPoint::Running ? std::to_string(at) + "/1000 of the expected size"
                                             : std::to_string(at) + " polls in")
             << (point == KillPoint::RightAfterSeek ? " (seek to " + std::to_string(seekMs) + " ms)" : "") << ", "
             << size.width << "x" << size.height << " at " << bitrate;
        SCOPED_TRACE(plan.str());
        KeptLog::clear();

        App app;
        const std::string path = dest("killed-" + std::to_string(round));
        ASSERT_EQ(kOk, app.create());
        const pid_t pid = theService();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kOk, app.setParam(*sClip, path, size, bitrate));
        ASSERT_EQ(kOk, app.start());
        int p = 0;
        switch (point) {
            case KillPoint::RightAfterStart:
                p = app.pollTimes(at);
                break;
            case KillPoint::Running: {
                // The total size the application reads is one and a half
                // times the expected size, plus a fill.
                const long long expected = (app.totalSize() - kFillPackets * kPacket) * 2 / 3;
                ASSERT_GT(expected, kBlock) << "no size expected after start" << KeptLog::tail(40);
                const long long target = std::max<long long>(kBlock, expected * at / 1000);
                p = app.untilBytes(target);
                ASSERT_TRUE(p == 101 || p == -1 || app.offset() >= target)
                    << "the run did not reach " << target << " bytes within "
                    << std::chrono::duration_cast<std::chrono::seconds>(kRunTimeout).count() << " s"
                    << KeptLog::tail(40);
                break;
            }
            case KillPoint::RightAfterSeek:
                p = app.untilOutput();
                if (p != 101 && p != -1) {
                    ASSERT_EQ(kOk, app.seek(seekMs));
                    p = app.pollTimes(at);
                }
                break;
        }
        ASSERT_NE(-1, p) << "the run failed before the kill" << KeptLog::tail(40);
        if (p == 101) {
            // Nothing left to cut short.
            completedFirst++;
            printf("%s: complete before the kill, not killed\n", plan.str().c_str());
            EXPECT_EQ(kOk, app.stop());
            EXPECT_EQ(kOk, app.release());
            continue;
        }
        // Output counted means the service's start was reported.
        const long long counted = app.offset();
        const bool startedSeen = point == KillPoint::RightAfterSeek || counted > 0;
        ASSERT_EQ(0, kill(pid, SIGKILL));
        // What was counted before the kill is in the file, unless a seek's
        // restart may have emptied it since.
        const FileShape f =
            expectErrorMet(app, path, Clock::now(), point == KillPoint::RightAfterSeek ? 0 : counted);
        const int stopped = app.stop();
        if (!startedSeen && f.streamBytes == 0) {
            // Ended before it reported its start, the session may stand
            // started or ready: stop fails on the dead client or finds
            // nothing to stop.
            EXPECT_TRUE(stopped == kError || stopped == kOk) << "stop() answered " << stopped;
            earlyStops[stopped == kOk]++;
        } else {
            EXPECT_EQ(kError, stopped) << "stop() of a started session whose service died; " << f.describe();
        }
        expectGone(app, pid, "ended by signal 9 (Killed)");
        printf("round %2d: %-18s %4d %-6s %4s, %8lld bytes of stream, stop %d\n", round, pointName(point), at,
               point == KillPoint::Running ? "/1000," : "polls,", startedSeen ? "out" : "-",
               static_cast<long long>(f.streamBytes), stopped);
        EXPECT_EQ(1u, KeptLog::count("transcoder service (pid")) << "one line about the service's end"
                                                                   << KeptLog::tail(40);
        expectCleanRun("after-kill-" + std::to_string(round));
        if (HasFailure()) {
            printf("%s: failed\n", plan.str().c_str());
            break;  // the rounds after a failure say nothing more
        }
    }
    printf("killed before any output: stop answered 1 in %d rounds, 0 in %d\n", earlyStops[0], earlyStops[1]);
    EXPECT_LE(completedFirst, rounds / 4) << "too many runs ended before their kill point to tell anything";
}

// ---- 2. Ended by its own fault ----

// What the application and its files look like to a service that breaks
// out: all of it must be the same after each fault.
struct Neighbourhood {
    struct stat source {};
    struct rlimit fileSize {};
    struct stat log {};

    static Neighbourhood of(const std::string& source, const std::string& log) {
        Neighbourhood n;
        EXPECT_EQ(0, stat(source.c_str(), &n.source));
        EXPECT_EQ(0, getrlimit(RLIMIT_FSIZE, &n.fileSize));
        EXPECT_EQ(0, stat(log.c_str(), &n.log));
        return n;
    }

    void expectSameAs(const Neighbourhood& before) const {
        EXPECT_EQ(before.source.st_mode, source.st_mode) << "the source's mode changed";
        EXPECT_EQ(before.source.st_uid, source.st_uid) << "the source's owner changed";
        EXPECT_EQ(before.source.st_gid, source.st_gid) << "the source's group changed";
        EXPECT_EQ(before.source.st_mtim.tv_sec, source.st_mtim.tv_sec) << "the source was touched";
        EXPECT_EQ(before.source.st_mtim.tv_nsec, source.st_mtim.tv_nsec) << "the source was touched";
        EXPECT_EQ(before.source.st_ctim.tv_sec, source.st_ctim.tv_sec) << "the source's inode changed";
        EXPECT_EQ(before.source.st_ctim.tv_nsec, source.st_ctim.tv_nsec) << "the source's inode changed";
        EXPECT_EQ(before.fileSize.rlim_cur, fileSize.rlim_cur) << "this process's file size limit changed";
        EXPECT_EQ(before.fileSize.rlim_max, fileSize.rlim_max) << "this process's file size limit changed";
        EXPECT_EQ(before.log.st_size, log.st_size) << "the stderr the service was started with was cut";
        EXPECT_EQ(before.log.st_mode, log.st_mode) << "the stderr the service was started with changed mode";
    }
};

// Our stderr, which the service is started with, is a file with something
// in it while a service starts.
struct StderrInAFile {
    int saved = -1;

    explicit StderrInAFile(const std::string& path) {
        const int file = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_GE(file, 0) << path << ": " << strerror(errno);
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        EXPECT_EQ(STDERR_FILENO, dup2(file, STDERR_FILENO));
        close(file);
    }
    ~StderrInAFile() {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
};

TEST_F(Service, CrashAndForbiddenCallAreMetAsItsDeath) {
    struct Case {
        const char* fault;
        int afterBuffers;
        const char* line;
        const char* refused;  // the call the confinement line names; null when there is none
    };
    constexpr const char* kSigsys = "ended by signal 31 (Bad system call)";
    const Case cases[] = {
        {"crash:after:0", 0, "ended by signal 6 (Aborted)", nullptr},
        {"crash:after:3", 3, "ended by signal 6 (Aborted)", nullptr},
        {"forbidden:after:0", 0, kSigsys, "openat"},
        {"forbidden:after:2", 2, kSigsys, "openat"},
        {"forbidden:kill:after:1", 1, kSigsys, "kill"},
        {"forbidden:fchmod:after:1", 1, kSigsys, "fchmod"},
        {"forbidden:ftruncate:after:1", 1, kSigsys, "ftruncate"},
        {"forbidden:utimensat:after:1", 1, kSigsys, "utimensat"},
        {"forbidden:prlimit:after:1", 1, kSigsys, "prlimit64"},
        {"forbidden:stat:after:1", 1, kSigsys, "newfstatat"},
    };
    const std::string log = *sFolder + "/out/application-stderr.log";
    {
        std::ofstream out(log, std::ios::trunc);
        out << "what the application logged before\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kFaultVariable) + "=" + c.fault);
        KeptLog::clear();
        const Neighbourhood before = Neighbourhood::of(sClip->path, log);
        App app;
        const std::string path = dest(std::string("fault-") + c.fault);
        ASSERT_EQ(0, setenv(kFaultVariable, c.fault, 1));
        int created;
        {
            const StderrInAFile started(log);
            created = app.create();
        }
        const pid_t pid = theService();
        unsetenv(kFaultVariable);
        ASSERT_EQ(kOk, created);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kOk, app.setParam(*sClip, path));
        ASSERT_EQ(kOk, app.start());
        // Its end is only known once it is met: -1 is the bound's start.
        const int p = app.untilEnd();
        ASSERT_EQ(-1, p) << "the run was not ended by its service's death" << KeptLog::tail(40);
        const FileShape f = expectErrorMet(app, path, Clock::now(), int64_t{c.afterBuffers} * kBlock);
        EXPECT_EQ(kError, app.stop()) << "its start was reported before the fault: the session stands started";
        expectGone(app, pid, c.line);
        if (c.afterBuffers == 0) {
            EXPECT_EQ(0, f.streamBytes) << "output from a service that died before its first buffer: " << f.describe();
        }
        EXPECT_EQ(1u, KeptLog::count("transcoder service (pid")) << KeptLog::tail(40);
        // The refused call is named once, by the client, before how the
        // service ended.
        EXPECT_EQ(c.refused != nullptr ? 1u : 0u, KeptLog::count(kConfinementLine)) << KeptLog::tail(40);
        if (c.refused != nullptr) {
            const std::string named = std::string("E OKU-TRANSCODER: ") + kConfinementLine + c.refused;
            const long at = keptLineAt([&](const std::string& line) { return line == named; });
            const long ended = keptLineAt([&](const std::string& line) {
                return line.find(serviceLine(pid, c.line)) != std::string::npos;
            });
            EXPECT_GE(at, 0) << "want: " << named << KeptLog::tail(40);
            EXPECT_LT(at, ended) << "named after the end was told" << KeptLog::tail(40);
        }
        // Still here, so not killed; and nothing else of ours was reached.
        Neighbourhood::of(sClip->path, log).expectSameAs(before);
        expectCleanRun(std::string("after-") + c.fault);
        if (HasFailure()) break;
    }
}

// ---- 3 and 4. What the service maps and holds while it works ----

// Runs fn(pid) while a transcode runs (output counted, not yet complete),
// then lets the run end as usual.
template <typename F>
void whileRunning(App& app, const Clip& clip, const std::string& path, F fn) {
    ASSERT_EQ(kOk, app.create());
    const pid_t pid = theService();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kOk, app.setParam(clip, path, {640, 480}, 1500000));
    ASSERT_EQ(kOk, app.start());
    const int first = app.untilOutput();
    ASSERT_TRUE(first >= 0 && first <= 100) << "no output, or complete at once: " << first;
    fn(pid);
    const int after = app.percent();
    EXPECT_TRUE(after >= 0 && after <= 100) << "the run was over before the look was (" << after
                                            << "): it proves nothing";
    EXPECT_EQ(101, app.untilEnd());
    EXPECT_EQ(kOk, app.stop());
    EXPECT_EQ(kOk, app.release());
}

// A service prepared ahead is the one the next session takes, and a probe
// leaves it to the session; one prepared in another environment (where the
// service reads its settings) is ended, and the session starts its own.
// None is left behind.
TEST_F(Service, APreparedServiceIsTakenByTheNextSessionInTheSameEnvironmentOnly) {
    using android::transcoder_client::RemoteEngine;
    ASSERT_EQ(0, RemoteEngine::prepare());
    const pid_t prepared = RemoteEngine::preparedPid();
    ASSERT_GT(prepared, 0);
    EXPECT_EQ(0, RemoteEngine::prepare());
    EXPECT_EQ(prepared, RemoteEngine::preparedPid()) << "a second prepare replaced the first";
    {
        App app;
        whileRunning(app, *sClip, dest("prepared"),
                     [&](pid_t pid) { EXPECT_EQ(prepared, pid) << "the session started a service of its own"; });
    }
    EXPECT_EQ(-1, RemoteEngine::preparedPid());
    ASSERT_EQ(0, RemoteEngine::prepare());
    const pid_t elsewhere = RemoteEngine::preparedPid();
    ASSERT_GT(elsewhere, 0);
    ASSERT_EQ(0, setenv("OKU_TRANSCODER_KEYFRAME_MS", "2000", 1));
    {
        App app;
        whileRunning(app, *sClip, dest("prepared-elsewhere"),
                     [&](pid_t pid) { EXPECT_NE(elsewhere, pid) << "taken though the environment changed"; });
    }
    unsetenv("OKU_TRANSCODER_KEYFRAME_MS");
    EXPECT_EQ(-1, RemoteEngine::preparedPid());
    expectNoChildLeft();
}

// Ctrl-C and Ctrl-\ signal the terminal's whole foreground group, the
// service with its application; the service stays, and the application
// stops it when it will.
TEST_F(Service, InterruptAndQuitSignalsLeaveTheServiceRunning) {
    KeptLog::clear();
    App app;
    whileRunning(app, *sClip, dest("terminal-keys"), [](pid_t pid) {
        EXPECT_EQ(0, kill(pid, SIGINT));
        EXPECT_EQ(0, kill(pid, SIGQUIT));
    });
    EXPECT_EQ(0u, KeptLog::count("transcoder service (pid")) << KeptLog::tail(40);
    expectNoChildLeft();
}

TEST_F(Service, TheApplicationMapsNoCodecLibrary) {
    const char* const libraries[] = {"libavcodec", "libavformat", "libavutil", "libswscale", "libswresample",
                                     "libx264"};
    App app;
    whileRunning(app, *sClip, dest("maps"), [&](pid_t pid) {
        const std::string ours = readText("/proc/self/maps");
        const std::string its = readText("/proc/" + std::to_string(pid) + "/maps");
        ASSERT_FALSE(ours.empty());
        for (const char* lib : libraries) {
            const size_t at = ours.find(lib);
            EXPECT_EQ(std::string::npos, at)
                << "this process maps " << lib << ": "
                << (at == std::string::npos ? "" : ours.substr(ours.rfind('\n', at) + 1, ours.find('\n', at) - ours.rfind('\n', at) - 1));
        }
        EXPECT_NE(std::string::npos, its.find("libavcodec")) << "the service (pid " << pid << ") maps no libavcodec";
    });
    expectResourcesBack();
}

TEST_F(Service, TheServiceHoldsOnlyWhatItNeeds) {
    App app;
    const std::string path = dest("descriptors");
    const std::string source = std::filesystem::canonical(sClip->path).string();
    whileRunning(app, *sClip, path, [&](pid_t pid) {
        const std::map<int, std::string> fds = descriptorsOf(pid);
        const std::string maps = readText("/proc/" + std::to_string(pid) + "/maps");
        const std::string list = describe(fds);
        SCOPED_TRACE("the service's descriptors:" + list);
        const auto target = [&fds](int fd) {
            const auto it = fds.find(fd);
            return it == fds.end() ? std::string("(not open)") : it->second;
        };
        EXPECT_EQ("/dev/null", target(0));
        EXPECT_EQ("/dev/null", target(1));
        EXPECT_EQ("/dev/null", target(2)) << "its lines go over the socket, not into ours";
        EXPECT_EQ(0u, target(3).rfind("socket:[", 0)) << "3 is " << target(3);
        int sources = 0;
        for (const auto& [fd, name] : fds) {
            if (fd <= 3) continue;
            if (name == source) {
                sources++;
            } else {
                ADD_FAILURE() << "the service holds " << fd << " -> " << name;
            }
        }
        EXPECT_EQ(1, sources) << "the source " << source << " should be open once";
        // The pool's memory file: mapped, and its descriptor gone.
        EXPECT_NE(std::string::npos, maps.find("/memfd:")) << "no memory file mapped in the service";
    });
    expectResourcesBack();
}

// "Key:\tvalue" of /proc/PID/status.
std::string statusField(const std::string& status, const std::string& key) {
    const size_t at = status.find("\n" + key + ":");
    if (at == std::string::npos) return "(no " + key + ")";
    const size_t begin = status.find_first_not_of(" \t", at + key.size() + 2);
    return status.substr(begin, status.find('\n', begin) - begin);
}

// Started by root, the service reads media as nobody, without a capability;
// a source only root can open still reaches it, through the descriptor the
// application opened.
TEST_F(Service, RunsAsNobodyOnASourceOnlyRootCanOpen) {
    if (geteuid() != 0) GTEST_SKIP() << "not started as root: the service has nothing to give up";
    const struct passwd* nobody = getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    const std::string folder = *sFolder + "/root-only";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(0, chmod(folder.c_str(), 0700));
    Clip clip = *sClip;
    clip.path = folder + "/clip.mp4";
    std::filesystem::copy_file(sClip->path, clip.path, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(0, chmod(clip.path.c_str(), 0600));
    App app;
    whileRunning(app, clip, dest("root-only"), [&](pid_t pid) {
        const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
        const std::string u = std::to_string(uid);
        const std::string g = std::to_string(gid);
        EXPECT_EQ(u + "\t" + u + "\t" + u + "\t" + u, statusField(status, "Uid"));
        EXPECT_EQ(g + "\t" + g + "\t" + g + "\t" + g, statusField(status, "Gid"));
        EXPECT_EQ("", statusField(status, "Groups"));
        for (const char* caps : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
            EXPECT_EQ("0000000000000000", statusField(status, caps)) << caps;
        }
        EXPECT_EQ("1", statusField(status, "NoNewPrivs"));
        EXPECT_EQ("2", statusField(status, "Seccomp"));
    });
    expectResourcesBack();
}

// ---- 5. A service that stops answering ----

// The call bound back at the library's own, whatever the test did.
struct BoundForTest {
    explicit BoundForTest(std::chrono::milliseconds bound) { android::transcoder_client::setServiceCallBound(bound); }
    ~BoundForTest() { android::transcoder_client::setServiceCallBound(kDefaultBound); }
};

// A service left stopped by a failed check must not outlive the test.
struct Resumed {
    pid_t pid;
    ~Resumed() {
        for (const Child& c : childrenOfOurs()) {
            if (c.pid == pid && c.comm == kServiceName) kill(pid, SIGCONT);
        }
    }
};

TEST_F(Service, StuckServiceHoldsNoPollAndStopEndsIt) {
    const BoundForTest bound(kStuckBound);
    KeptLog::clear();
    App app;
    const std::string path = dest("stuck");
    ASSERT_EQ(kOk, app.create());
    const pid_t pid = theService();
    ASSERT_GT(pid, 0);
    const Resumed resumed{pid};
    ASSERT_EQ(kOk, app.setParam(*sClip, path));
    ASSERT_EQ(kOk, app.start());
    const int first = app.untilOutput();
    ASSERT_TRUE(first >= 0 && first <= 100) << "no output, or complete at once: " << first << KeptLog::tail(40);

    // Stopped between two buffers: a buffer handed back meanwhile would be
    // the call that waits for it, rather than stop. What has been written
    // but not yet counted shows such a buffer.
    bool between = false;
    for (int attempt = 0; attempt < 20 && !between; ++attempt) {
        ASSERT_EQ(0, kill(pid, SIGSTOP));
        std::this_thread::sleep_for(100ms);
        between = fileSize(path) == app.offset();
        if (!between) {
            kill(pid, SIGCONT);
            std::this_thread::sleep_for(30ms);
        }
    }
    ASSERT_TRUE(between) << "never stopped between two buffers";
    const int before = app.percent();
    ASSERT_TRUE(before >= 0 && before <= 100) << "over before the service was stopped: " << before;

    std::atomic<bool> stopDone{false};
    int stopped = -100;
    const auto stopAt = Clock::now();
    std::thread stopper([&] {
        stopped = app.stop();
        stopDone = true;
    });
    struct Figure {
        const char* name;
        long long (*poll)();
        long long slowestUs = 0;
        int calls = 0;
    };
    Figure figures[] = {
        {"getTranscodingPercent", [] { return static_cast<long long>(JNI(getTranscodingPercent)(nullptr, nullptr)); }},
        {"getTranscodingCurOffset", [] { return static_cast<long long>(JNI(getTranscodingCurOffset)(nullptr, nullptr)); }},
        {"getTranscodingTotalSize", [] { return static_cast<long long>(JNI(getTranscodingTotalSize)(nullptr, nullptr)); }},
        {"getTranscodingBlockSize", [] { return static_cast<long long>(JNI(getTranscodingBlockSize)(nullptr, nullptr)); }},
    };
    const auto watchdog = stopAt + kStuckBound + 5s;
    while (!stopDone) {
        if (Clock::now() > watchdog) {
            hung("stop() of a stopped service", std::chrono::duration_cast<std::chrono::seconds>(kStuckBound + 5s));
        }
        for (Figure& f : figures) {
            long long us = 0;
            returnsInTime(
                f.name,
                [&] {
                    const auto began = Clock::now();
                    f.poll();
                    us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
                },
                kCallTimeout);
            f.slowestUs = std::max(f.slowestUs, us);
            f.calls++;
        }
        std::this_thread::sleep_for(10ms);
    }
    stopper.join();
    const long long stopMs = msSince(stopAt);
    for (const Figure& f : figures) {
        EXPECT_LT(f.slowestUs, 50000) << f.name << " took " << f.slowestUs << " us while stop waited";
        EXPECT_GE(f.calls, 20) << f.name << " was polled only " << f.calls << " times while stop waited";
    }
    EXPECT_EQ(kError, stopped);
    const long long boundMs = std::chrono::duration_cast<std::chrono::milliseconds>(kStuckBound).count();
    EXPECT_GE(stopMs, boundMs - 100) << "stop did not wait for the stopped service";
    EXPECT_LE(stopMs, boundMs + 2000) << "stop outlived its bound";
    EXPECT_EQ(1u, KeptLog::count(serviceLine(pid, "did not answer stop within 1500 ms")))
        << KeptLog::tail(40);
    expectErrorMet(app, path, Clock::now(), 1);
    expectGone(app, pid, "ended by signal 9 (Killed)");
    EXPECT_EQ(2u, KeptLog::count("transcoder service (pid")) << "the missed answer and the end" << KeptLog::tail(40);
    expectCleanRun("after-stuck");
}

// ---- 6. A source cut by another program mid-run ----

// The source cut to a quarter as soon as the first output is counted: the
// engine in the service meets the end of a file shorter than the one it
// opened, and the run ends in the error fill with the engine's line, never
// in success with what it had read by then.
TEST_F(Service, SourceThatShrinksWhileReadEndsInAnError) {
    // Long enough that the run is still reading when the first block lands.
    Clip source;
    ASSERT_TRUE(makeClip(source, *sFolder + "/clips", "shrinking-30s", 30, "640x480"));
    const long long whole = fileSize(source.path);
    const long long cut = whole / 4;
    KeptLog::clear();
    App app;
    const std::string path = dest("source-shrank");
    ASSERT_EQ(kOk, app.create());
    ASSERT_EQ(kOk, app.setParam(source, path));
    ASSERT_EQ(kOk, app.start());
    const int first = app.untilOutput();
    ASSERT_TRUE(first >= 0 && first <= 100) << "no output, or complete at once: " << first << KeptLog::tail(40);
    ASSERT_EQ(0, truncate(source.path.c_str(), cut)) << strerror(errno);
    EXPECT_EQ(-1, app.untilEnd()) << "the run did not end in an error" << KeptLog::tail(40);
    expectErrorFill(path, app.offset(), kBlock);
    EXPECT_EQ(1u, KeptLog::count("source \"" + source.path + "\": it shrank from " + std::to_string(whole) + " to " +
                                 std::to_string(cut) + " bytes while it was read"))
        << KeptLog::tail(40);
    EXPECT_EQ(0u, KeptLog::count("transcoder service (pid")) << "the service ended" << KeptLog::tail(40);
    EXPECT_EQ(kOk, app.stop());
    EXPECT_EQ(kOk, app.release());
    expectNoChildLeft();
    expectResourcesBack();
}

// ---- 7. The memory the service is allowed ----

// Sanitizer builds set no limit (their shadow memory would make it
// meaningless): the same check as the service's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OKU_SERVICE_MEMORY_UNLIMITED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OKU_SERVICE_MEMORY_UNLIMITED 1
#endif
#endif
#ifdef OKU_SERVICE_MEMORY_UNLIMITED
constexpr bool kServiceMemoryLimited = false;
#else
constexpr bool kServiceMemoryLimited = true;
#endif

constexpr uint64_t kMiB = 1024 * 1024;

// The soft data limit (RLIMIT_DATA) of a process, from /proc/PID/limits; 0
// when it has none or it cannot be read.
uint64_t dataLimitOf(pid_t pid) {
    const std::string limits = readText("/proc/" + std::to_string(pid) + "/limits");
    const size_t at = limits.find("Max data size");
    if (at == std::string::npos) return 0;
    const size_t value = limits.find_first_not_of(' ', at + strlen("Max data size"));
    if (value == std::string::npos || limits.compare(value, strlen("unlimited"), "unlimited") == 0) return 0;
    return strtoull(limits.c_str() + value, nullptr, 10);
}

// A "Key:  N kB" figure of /proc/PID/status in bytes; 0 when it cannot be read.
uint64_t statusBytes(pid_t pid, const char* key) {
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    return status.empty() ? 0 : strtoull(statusField(status, key).c_str(), nullptr, 10) * 1024;
}

// What each hostile track fragment declares: samples that carry no field of
// their own, so that every one takes the track's defaults and the file needs
// no byte for them.
constexpr uint32_t kHostileSamples = 0x05000000;
// What libavformat asks for, for one such fragment, while it reads the
// header: an index entry (24 bytes) and a composition offset (8 bytes) a
// sample, each array a sixteenth larger (av_fast_realloc's margin).
constexpr uint64_t kAskedPerFragment = uint64_t{kHostileSamples} * (24 + 8) * 17 / 16;

uint32_t readBe32(const std::string& d, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 8 | static_cast<uint8_t>(d[at + 3]);
}

void writeBe32(std::string& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

// Calls fn(type, offset, size) for each box in [begin, end), 32-bit sizes.
template <typename F>
void forEachBox(const std::string& d, size_t begin, size_t end, F fn) {
    while (begin + 8 <= end) {
        const uint32_t size = readBe32(d, begin);
        if (size < 8 || size > end - begin) return;
        fn(d.substr(begin + 4, 4), begin, size);
        begin += size;
    }
}

// A fragmented MP4 of `videoTracks` tiny video tracks and one of sound, made
// by ffmpeg, whose first fragment then declares kHostileSamples samples in
// every track: each track run becomes a bare one (no data offset, no
// per-sample fields) followed by a free box where its entries were. Answers
// the number of runs so made, 0 on a failure (reported).
int makeHostileSource(const std::string& path, int videoTracks) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=64x64:rate=10", "-f", "lavfi", "-i", "sine=sample_rate=8000",
                                     "-t", "1"};
    for (int i = 0; i < videoTracks; ++i) args.insert(args.end(), {"-map", "0:v"});
    args.insert(args.end(), {"-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
                             "-movflags", "frag_keyframe+empty_moov+default_base_moof", path});
    const Outcome made = runProgram(args);
    if (made.status != 0) {
        ADD_FAILURE() << "ffmpeg could not make " << path << ": " << firstLines(made.err);
        return 0;
    }
    std::string d = readText(path);
    int runs = 0;
    bool firstFragment = true;
    forEachBox(d, 0, d.size(), [&](const std::string& type, size_t moof, uint32_t moofSize) {
        if (type != "moof" || !firstFragment) return;
        firstFragment = false;
        forEachBox(d, moof + 8, moof + moofSize, [&](const std::string& child, size_t traf, uint32_t trafSize) {
            if (child != "traf") return;
            forEachBox(d, traf + 8, traf + trafSize, [&](const std::string& box, size_t trun, uint32_t trunSize) {
                // Room for the bare run (16 bytes) and a free box's header.
                if (box != "trun" || trunSize < 24) return;
                writeBe32(d, trun, 16);
                writeBe32(d, trun + 8, 0);  // version 0, no flags
                writeBe32(d, trun + 12, kHostileSamples);
                writeBe32(d, trun + 16, trunSize - 16);
                d.replace(trun + 20, 4, "free");
                std::fill(d.begin() + static_cast<std::ptrdiff_t>(trun + 24),
                          d.begin() + static_cast<std::ptrdiff_t>(trun + trunSize), '\0');
                runs++;
            });
        });
    });
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << d;
    if (!out.flush()) {
        ADD_FAILURE() << "could not write " << path;
        return 0;
    }
    return runs;
}

// A source whose header makes libavformat ask for several times the
// service's limit is refused for want of memory: the service stays, having
// taken less than its limit, and then transcodes a good clip to the end.
TEST_F(Service, SourceAskingForGigabytesIsRefusedWithinTheMemoryLimit) {
    if (!kServiceMemoryLimited) GTEST_SKIP() << "a sanitizer build: the service sets no memory limit";
    KeptLog::clear();
    App app;
    ASSERT_EQ(kOk, app.create());
    const pid_t pid = theService();
    ASSERT_GT(pid, 0);
    const uint64_t limit = dataLimitOf(pid);
    // Without a limit, the file below would take all it asks for.
    ASSERT_GT(limit, 0u) << "the service (pid " << pid << ") has no data limit:\n"
                         << readText("/proc/" + std::to_string(pid) + "/limits");
    // Enough tracks that the file asks for three times the limit or more.
    const int videoTracks = static_cast<int>(std::min<uint64_t>(limit * 3 / kAskedPerFragment + 1, 32));
    Clip hostile;
    hostile.name = "asks-for-gigabytes";
    hostile.path = *sFolder + "/clips/" + hostile.name + ".mp4";
    const int runs = makeHostileSource(hostile.path, videoTracks);
    ASSERT_EQ(videoTracks + 1, runs) << "track runs made hostile in " << hostile.path;
    const uint64_t asked = static_cast<uint64_t>(runs) * kAskedPerFragment;
    printf("%s: %lld bytes asking for %llu MiB; the service's limit: %llu MiB\n", hostile.path.c_str(),
           static_cast<long long>(fileSize(hostile.path)), static_cast<unsigned long long>(asked / kMiB),
           static_cast<unsigned long long>(limit / kMiB));

    const std::string path = dest("asks-for-gigabytes");
    ASSERT_EQ(kOk, app.setParam(hostile, path, {1280, 720}, 10 * 1048576));
    const auto began = Clock::now();
    EXPECT_EQ(kMediaError, app.start()) << KeptLog::tail(40);
    const long long refusedMs = msSince(began);
    EXPECT_EQ(1u, KeptLog::count("source \"" + hostile.path + "\" refused: Cannot allocate memory"))
        << KeptLog::tail(40);
    EXPECT_EQ(0u, KeptLog::count("transcoder service (pid")) << "the service ended" << KeptLog::tail(40);
    // Still there (its figures can be read), and it took less than its limit.
    const uint64_t resident = statusBytes(pid, "VmHWM");
    ASSERT_GT(resident, 0u) << "the service (pid " << pid << ") is gone";
    EXPECT_LT(resident, limit) << "the service's peak resident memory";
    printf("refused after %lld ms; the service's peak: %llu MiB resident, %llu MiB of address space\n",
           refusedMs, static_cast<unsigned long long>(resident / kMiB),
           static_cast<unsigned long long>(statusBytes(pid, "VmPeak") / kMiB));

    // The same session, so the same service, on a good clip.
    const std::string good = dest("after-asks-for-gigabytes");
    ASSERT_EQ(kOk, app.setParam(*sShort, good));
    ASSERT_EQ(kOk, app.start());
    EXPECT_EQ(101, app.untilEnd()) << KeptLog::tail(40);
    EXPECT_EQ(pid, theService());
    EXPECT_EQ(kOk, app.stop());
    EXPECT_EQ(kOk, app.release());
    const FileShape f = shapeOf(good);
    EXPECT_TRUE(f.whole && f.markersElsewhere == 0 && f.tailMarkers == kFillPackets &&
                f.tailStatuses == std::set<int32_t>{kStatusOk} && f.streamBytes >= kBlock)
        << f.describe();
    EXPECT_EQ(0u, KeptLog::count("transcoder service (pid")) << KeptLog::tail(40);
    expectNoChildLeft();
    expectResourcesBack();
}

// A transcoder client run to its end, its buffers handed back as they come.
// Shared with its listener, whose last reference goes on the client's thread.
struct ClientRun {
    std::mutex lock;
    std::condition_variable cond;
    int ended = 0;  // MEDIA_TRANSCODER_COMPLETE or MEDIA_TRANSCODER_ERROR
    int errorCode = 0;
    android::wp<android::Transcoder> transcoder;
};

class GiveBack : public android::TranscoderListener {
public:
    explicit GiveBack(std::shared_ptr<ClientRun> run) : mRun(std::move(run)) {}
    void notify(int msg, int ext1, const android::Parcel* obj) override {
        if (msg == android::MEDIA_TRANSCODER_INFO && ext1 == android::MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER &&
            obj != nullptr) {
            const int index = obj->readInt32();
            const android::sp<android::Transcoder> t = mRun->transcoder.promote();
            if (t != nullptr) t->onBufferAvailable(static_cast<unsigned>(index));
            return;
        }
        if (msg != android::MEDIA_TRANSCODER_COMPLETE && msg != android::MEDIA_TRANSCODER_ERROR) return;
        {
            std::lock_guard<std::mutex> guard(mRun->lock);
            if (mRun->ended == 0) {
                mRun->ended = msg;
                mRun->errorCode = ext1;
            }
        }
        mRun->cond.notify_all();
    }

private:
    std::shared_ptr<ClientRun> mRun;
};

android::Parcel int32Parcel(int32_t value) {
    android::Parcel p;
    p.writeInt32(value);
    p.setDataPosition(0);
    return p;
}

// The heaviest honest run the engine takes: its largest output at its
// highest bitrate (beyond what a session asks) from a 1080p source, with as
// many threads as this machine gives it. It must end well inside the limit.
TEST_F(Service, RunAtTheHighestSettingsEndsWithinTheMemoryLimit) {
    if (!kServiceMemoryLimited) GTEST_SKIP() << "a sanitizer build: the service sets no memory limit";
    constexpr int kResolution1280x720 = 2;
    constexpr int kHighestBitrate = 40000000;
    constexpr int kBuffers = 10;
    Clip source;
    ASSERT_TRUE(makeClip(source, *sFolder + "/clips", "clip-1080p-4s", 4, "1920x1080"));
    KeptLog::clear();
    auto run = std::make_shared<ClientRun>();
    {
        const android::sp<android::Transcoder> t = new android::Transcoder();
        run->transcoder = t;
        const pid_t pid = theService();
        ASSERT_GT(pid, 0);
        const uint64_t limit = dataLimitOf(pid);
        ASSERT_GT(limit, 0u) << "the service (pid " << pid << ") has no data limit";
        ASSERT_EQ(0, t->setInputMedia(source.path.c_str())) << KeptLog::tail(40);
        const android::sp<android::MemoryDealer> dealer = new android::MemoryDealer(size_t{kBlock} * kBuffers);
        android::Vector<android::sp<android::IMemory> > buffers;
        for (int i = 0; i < kBuffers; ++i) buffers.add(dealer->allocate(kBlock));
        ASSERT_EQ(0, t->setOutputMedia(buffers));
        for (int i = 0; i < kBuffers; ++i) ASSERT_EQ(0, t->onBufferAvailable(static_cast<unsigned>(i)));
        ASSERT_EQ(0, t->setParameter(android::KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO, int32Parcel(1)));
        ASSERT_EQ(0, t->setParameter(android::KEY_PARAMETER_VIDEOTRACK_RESOLUTION, int32Parcel(kResolution1280x720)));
        ASSERT_EQ(0, t->setParameter(android::KEY_PARAMETER_VIDEOTRACK_BITRATE, int32Parcel(kHighestBitrate)));
        ASSERT_EQ(0, t->setListener(new GiveBack(run)));
        ASSERT_EQ(0, t->start());
        // The data figure has no peak of its own: read while waiting for the end.
        uint64_t peakData = 0;
        const auto until = Clock::now() + kRunTimeout;
        int ended = 0;
        int errorCode = 0;
        for (;;) {
            peakData = std::max(peakData, statusBytes(pid, "VmData"));
            std::unique_lock<std::mutex> guard(run->lock);
            if (run->cond.wait_for(guard, 5ms, [&] { return run->ended != 0; }) || Clock::now() > until) {
                ended = run->ended;
                errorCode = run->errorCode;
                break;
            }
        }
        const uint64_t resident = statusBytes(pid, "VmHWM");
        EXPECT_EQ(android::MEDIA_TRANSCODER_COMPLETE, ended)
            << (ended == 0 ? "no end within the bound" : "error " + std::to_string(errorCode)) << KeptLog::tail(40);
        EXPECT_LT(peakData, limit) << "the run's data at its peak";
        cpu_set_t cpus;
        const int cores = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
        printf("1920x1080 to 1280x720 at %d bit/s on %d processors: peak %llu MiB of data, %llu MiB resident; "
               "the limit: %llu MiB\n",
               kHighestBitrate, cores, static_cast<unsigned long long>(peakData / kMiB),
               static_cast<unsigned long long>(resident / kMiB), static_cast<unsigned long long>(limit / kMiB));
        EXPECT_EQ(0, t->stop());
        EXPECT_EQ(0, t->reset());
    }
    EXPECT_EQ(0u, KeptLog::count("transcoder service (pid")) << KeptLog::tail(40);
    expectNoChildLeft();
    expectResourcesBack();
}

}  // namespace
}  // namespace oku_test

