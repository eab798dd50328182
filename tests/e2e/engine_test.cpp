// The FFmpeg engine through android::Transcoder, as the session drives it:
// buffer ownership, stop, reset and a second run, seek, bad inputs, and the
// size estimate. Clips are made with Debian's ffmpeg in a scratch folder.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Transcoder.h>
#include <android/log.h>
#include <binder/MemoryDealer.h>

#include "../support/Watchdog.h"
#include "EngineRun.h"

namespace android {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

constexpr int kPacketBytes = 188;
// How long "nothing more arrives" is watched for; a negative check.
constexpr auto kQuietPeriod = 400ms;

std::string scratchRoot() {
    const char* root = getenv("OKU_E2E_SCRATCH");
    return root != nullptr ? root : "/tmp/oku_engine_tests";
}

std::string testFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    const std::string folder = scratchRoot() + "/" + name;
    const std::string command = "rm -rf '" + folder + "' && mkdir -p '" + folder + "'";
    EXPECT_EQ(0, system(command.c_str()));
    return folder;
}

bool makeClip(const std::string& path, const std::string& options) {
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 " + options +
                                " -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + path + "'";
    return system(command.c_str()) == 0;
}

const char* kWithSound = "-f lavfi -i sine=frequency=440:sample_rate=48000 -c:a aac -t 4 -shortest";

// The client's own log lines, kept for the tests that look at what a
// refusal says; every line still goes to stderr.
std::mutex gClientLogLock;
std::vector<std::string>* gClientLog = new std::vector<std::string>;  // outlives static destruction

void keepClientLog(const struct __android_logger_data* data, const char* message) {
    // The client's lines and its service's.
    if (data->tag != nullptr && (strcmp(data->tag, "OKU-TRANSCODER") == 0 || strcmp(data->tag, "OKU-TRANSCODERD") == 0)) {
        std::lock_guard<std::mutex> guard(gClientLogLock);
        gClientLog->push_back(message != nullptr ? message : "");
    }
    __android_log_stderr_logger(data, message);
}

void clearClientLog() {
    std::lock_guard<std::mutex> guard(gClientLogLock);
    gClientLog->clear();
}

// The lines that name this source, quoted.
std::vector<std::string> clientLogAbout(const std::string& path) {
    const std::string quoted = "\"" + path + "\"";
    std::lock_guard<std::mutex> guard(gClientLogLock);
    std::vector<std::string> out;
    for (const std::string& line : *gClientLog) {
        if (line.find(quoted) != std::string::npos) out.push_back(line);
    }
    return out;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A producer writing a file into a FIFO from a thread of its own: it may
// come late, write slowly, or stall with the FIFO open. It never blocks for
// good (its opens and writes do not block), so a failing test still ends.
class FifoWriter {
public:
    struct Pace {
        std::chrono::milliseconds delay{0};  // before it opens the FIFO
        size_t chunk = 65536;
        std::chrono::milliseconds pause{0};  // after each chunk
        size_t stallAfter = std::string::npos;
        std::chrono::milliseconds stallFor{0};  // at most, unless released
    };

    FifoWriter(std::string fifo, std::string data, Pace pace)
        : mFifo(std::move(fifo)), mData(std::move(data)), mPace(pace) {
        // A reader that goes away must show as EPIPE, not end the process.
        signal(SIGPIPE, SIG_IGN);
        mThread = std::thread([this] { run(); });
    }
    ~FifoWriter() {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mCancelled = true;
        }
        mCond.notify_all();
        mThread.join();
    }

    bool waitStalled(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(mLock);
        return mCond.wait_for(guard, timeout, [this] { return mStalled; });
    }
    // Wrote everything and closed the FIFO.
    bool finished() {
        std::lock_guard<std::mutex> guard(mLock);
        return mFinished;
    }
    bool stallEnded() {
        std::lock_guard<std::mutex> guard(mLock);
        return mStallEnded;
    }

private:
    // Answers whether it was cancelled meanwhile.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> guard(mLock);
        return mCond.wait_for(guard, duration, [this] { return mCancelled; });
    }
    bool cancelled() {
        std::lock_guard<std::mutex> guard(mLock);
        return mCancelled;
    }

    void run() {
        if (pause(mPace.delay)) return;
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        int fd;
        // ENXIO until a reader has the FIFO open.
        while ((fd = open(mFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (errno != ENXIO || std::chrono::steady_clock::now() > giveUp || pause(10ms)) return;
        }
        size_t at = 0;
        bool complete = true;
        while (at < mData.size() && complete) {
            if (at == mPace.stallAfter) {
                std::unique_lock<std::mutex> guard(mLock);
                mStalled = true;
                mCond.notify_all();
                mCond.wait_for(guard, mPace.stallFor, [this] { return mCancelled; });
                mStallEnded = true;
            }
            size_t end = std::min(mData.size(), at + mPace.chunk);
            if (at < mPace.stallAfter) end = std::min(end, mPace.stallAfter);
            while (at < end) {
                struct pollfd ready = {fd, POLLOUT, 0};
                const int polled = poll(&ready, 1, 50);
                if (cancelled()) {
                    complete = false;
                    break;
                }
                if (polled <= 0) continue;
                const ssize_t n = write(fd, mData.data() + at, end - at);
                if (n > 0) {
                    at += static_cast<size_t>(n);
                } else if (errno != EAGAIN && errno != EINTR) {
                    complete = false;  // the reader has gone
                    break;
                }
            }
            if (complete && mPace.pause.count() > 0 && pause(mPace.pause)) complete = false;
        }
        close(fd);
        std::lock_guard<std::mutex> guard(mLock);
        mFinished = complete;
        mCond.notify_all();
    }

    const std::string mFifo;
    const std::string mData;
    const Pace mPace;
    std::mutex mLock;
    std::condition_variable mCond;
    bool mCancelled = false;
    bool mStalled = false;
    bool mStallEnded = false;
    bool mFinished = false;
    std::thread mThread;
};

class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sClips = scratchRoot() + "/clips";
        ASSERT_EQ(0, system(("mkdir -p '" + sClips + "'").c_str()));
        ASSERT_TRUE(makeClip(clip(), kWithSound));
        __android_log_set_logger(&keepClientLog);
    }
    static std::string clip() { return sClips + "/clip.mp4"; }
    static std::string sClips;
};
std::string EngineTest::sClips;

// Every 188th byte of a transport stream is a sync byte.
bool wholePackets(const std::string& bytes) {
    if (bytes.empty() || bytes.size() % kPacketBytes != 0) return false;
    for (size_t i = 0; i < bytes.size(); i += kPacketBytes) {
        if (bytes[i] != 0x47) return false;
    }
    return true;
}

TEST_F(EngineTest, RunsToCompletionInWholeBuffers) {
    EngineRun run;
    ASSERT_EQ(0, run.prepareAndStart(clip()));
    ASSERT_TRUE(run.waitEnd());
    const std::vector<Note> buffers = run.buffers();
    ASSERT_GT(buffers.size(), 2u);
    for (size_t i = 0; i + 1 < buffers.size(); ++i) EXPECT_EQ(kBufferBytes, buffers[i].b) << i;
    EXPECT_GT(buffers.back().b, 0);
    EXPECT_LE(buffers.back().b, kBufferBytes);
    std::lock_guard<std::mutex> guard(run.record->lock);
    EXPECT_TRUE(wholePackets(run.record->bytes));
    ASSERT_FALSE(run.record->notes.empty());
    EXPECT_EQ(MEDIA_TRANSCODER_STARTED, run.record->notes.front().msg);
    EXPECT_EQ(MEDIA_TRANSCODER_COMPLETE, run.record->notes.back().msg);
    EXPECT_EQ(0u, run.record->count_l(MEDIA_TRANSCODER_ERROR));
}

TEST_F(EngineTest, NeverFillsAHeldBufferAndWaitsWhenAllAreHeld) {
    EngineRun run;
    run.record->autoReturn = false;
    ASSERT_EQ(0, run.prepareAndStart(clip()));
    ASSERT_TRUE(run.record->waitCount(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, kBufferCount));
    // All ten are ours now: nothing more may come, and what we hold stays as it was.
    EXPECT_FALSE(run.record->waitCount(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER,
                                       kBufferCount + 1, kQuietPeriod));
    {
        std::lock_guard<std::mutex> guard(run.record->lock);
        std::string now;
        for (int i = 0; i < kBufferCount; ++i) {
            now.append(static_cast<const char*>(run.record->buffers[run.record->notes[i + 1].a]->pointer()),
                       kBufferBytes);
        }
        EXPECT_EQ(run.record->bytes, now);
        run.record->held.erase(7);
        run.record->autoReturn = true;
    }
    ASSERT_EQ(0, run.transcoder->onBufferAvailable(7));
    ASSERT_TRUE(run.record->waitCount(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, kBufferCount + 1));
    EXPECT_EQ(7, run.buffers()[kBufferCount].a);
    {
        std::lock_guard<std::mutex> guard(run.record->lock);
        for (int held : std::set<int>(run.record->held)) {
            run.record->held.erase(held);
            run.transcoder->onBufferAvailable(held);
        }
    }
    ASSERT_TRUE(run.waitEnd());
    // Every buffer is the engine's again once the run has ended (each was
    // handed back from inside its notification): a second hand-back cannot
    // race a refill here, as it could while the worker ran.
    EXPECT_NE(0, run.transcoder->onBufferAvailable(7)) << "handed back twice";
    EXPECT_NE(0, run.transcoder->onBufferAvailable(kBufferCount)) << "no such buffer";
    std::lock_guard<std::mutex> guard(run.record->lock);
    EXPECT_FALSE(run.record->filledHeld);
    EXPECT_EQ(1u, run.record->count_l(MEDIA_TRANSCODER_COMPLETE));
    EXPECT_TRUE(wholePackets(run.record->bytes));
}

TEST_F(EngineTest, StopIsPromptAndNothingFollowsIt) {
    EngineRun run;
    ASSERT_EQ(0, run.prepareAndStart(clip(), 2, 8000000));
    ASSERT_TRUE(run.record->waitCount(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, 3));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(0, run.transcoder->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    const size_t delivered = run.record->count(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER);
    EXPECT_FALSE(run.record->waitCount(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, delivered + 1,
                                       kQuietPeriod));
    EXPECT_EQ(0u, run.record->count(MEDIA_TRANSCODER_COMPLETE));
    EXPECT_EQ(0, run.transcoder->stop()) << "a second stop is harmless";
    EXPECT_NE(0, run.transcoder->seekTo(0)) << "no seek once stopped";
}

TEST_F(EngineTest, StopAndResetFromInsideANotification) {
    EngineRun run;
    std::atomic<bool> done{false};
    run.record->hook = [&](const Note& n) {
        if (!isBuffer(n) || done) return;
        // As the session does on an error: on the client's own thread.
        sp<Transcoder> t = run.transcoder;
        t->stop();
        t->reset();
        std::lock_guard<std::mutex> guard(run.record->lock);
        done = true;
        run.record->cond.notify_all();
    };
    ASSERT_EQ(0, run.prepareAndStart(clip(), 2, 8000000));
    ASSERT_TRUE(run.record->waitFor([&] { return done.load(); })) << "stop or reset deadlocked";
    EXPECT_TRUE(run.record->waitFor([&] { return run.record->listenerGone; })) << "reset keeps the listener";
    std::lock_guard<std::mutex> guard(run.record->lock);
    EXPECT_EQ(1u, run.record->count_l(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER));
}

TEST_F(EngineTest, ResetAllowsASecondRunOnTheSameObject) {
    EngineRun run;
    ASSERT_EQ(0, run.prepareAndStart(clip()));
    ASSERT_TRUE(run.waitEnd());
    const size_t firstBytes = run.record->bytes.size();
    EXPECT_EQ(0, run.transcoder->stop());
    EXPECT_EQ(0, run.transcoder->reset());
    EXPECT_TRUE(run.record->waitFor([&] { return run.record->listenerGone; })) << "reset keeps the listener";
    EXPECT_NE(0, run.transcoder->start()) << "reset forgets the source";

    auto second = std::make_shared<Record>();
    second->transcoder = run.transcoder;
    run.record = second;
    ASSERT_EQ(0, run.prepareAndStart(clip()));
    ASSERT_TRUE(run.waitEnd());
    std::lock_guard<std::mutex> guard(second->lock);
    EXPECT_EQ(1u, second->count_l(MEDIA_TRANSCODER_COMPLETE));
    EXPECT_EQ(MEDIA_TRANSCODER_STARTED, second->notes.front().msg);
    EXPECT_NEAR(static_cast<double>(firstBytes), static_cast<double>(second->bytes.size()), firstBytes * 0.02);
}

TEST_F(EngineTest, DestroyedOnItsOwnNotificationThreadMidRun) {
    auto run = std::make_unique<EngineRun>();
    std::atomic<bool> dropped{false};
    std::atomic<bool> testLetGo{false};
    run->record->hook = [&](const Note& n) {
        if (!isBuffer(n) || dropped) return;
        // Only once the test holds no reference is this one the last.
        if (!run->record->waitFor([&] { return testLetGo.load(); })) return;
        sp<Transcoder> last;
        {
            std::lock_guard<std::mutex> guard(run->record->lock);
            last = std::move(run->record->transcoder);
        }
        last.clear();  // the engine's destructor runs here, its worker busy
        dropped = true;
        run->record->cond.notify_all();
    };
    ASSERT_EQ(0, run->prepareAndStart(clip(), 2, 8000000));
    std::shared_ptr<Record> record = run->record;
    {
        std::lock_guard<std::mutex> guard(record->lock);
        run->transcoder.clear();
        testLetGo = true;
        record->cond.notify_all();
    }
    ASSERT_TRUE(record->waitFor([&] { return dropped.load(); }));
    EXPECT_TRUE(record->waitFor([&] { return record->listenerGone; }));
    run.reset();
}

TEST_F(EngineTest, SeekRestartsWithAFreshStreamAfterSeekComplete) {
    EngineRun run;
    ASSERT_EQ(0, run.prepareAndStart(clip(), 2, 8000000));
    ASSERT_TRUE(run.record->waitCount(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, 2));
    EXPECT_NE(0, run.transcoder->seekTo(-1));
    ASSERT_EQ(0, run.transcoder->seekTo(2000));
    ASSERT_TRUE(run.waitEnd());
    std::lock_guard<std::mutex> guard(run.record->lock);
    const std::vector<Note>& notes = run.record->notes;
    ASSERT_EQ(1u, run.record->count_l(MEDIA_TRANSCODER_SEEK_COMPLETE));
    size_t at = 0;
    size_t offset = 0;  // where the new stream begins in the bytes
    for (; notes[at].msg != MEDIA_TRANSCODER_SEEK_COMPLETE; ++at) {
        if (isBuffer(notes[at])) offset += notes[at].b;
    }
    ASSERT_LT(at + 1, notes.size());
    EXPECT_TRUE(isBuffer(notes[at + 1]));
    EXPECT_EQ(MEDIA_TRANSCODER_COMPLETE, notes.back().msg);
    // A stream of its own: a PAT with continuity counter 0 among its first packets.
    const std::string fresh = run.record->bytes.substr(offset, 3 * kPacketBytes);
    EXPECT_NE(std::string::npos, fresh.find(std::string("\x47\x40\x00\x10", 4)));
}

// Seeks one right after another, as a slider dragged across makes them:
// however they fall against the worker's taking of the one before, none ends
// the run in an error, and the run completes after the last.
TEST_F(EngineTest, SeeksInQuickSuccessionNeverEndTheRunInAnError) {
    EngineRun run;
    ASSERT_EQ(0, run.prepareAndStart(clip()));
    ASSERT_TRUE(run.record->waitCount(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, 1));
    std::mt19937 random(20261231);
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(0, run.transcoder->seekTo(static_cast<int>(random() % 3000))) << "seek " << i;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
    }
    ASSERT_TRUE(run.waitEnd());
    std::lock_guard<std::mutex> guard(run.record->lock);
    EXPECT_EQ(0u, run.record->count_l(MEDIA_TRANSCODER_ERROR));
    EXPECT_EQ(MEDIA_TRANSCODER_COMPLETE, run.record->notes.back().msg);
}

// PSNR in dB of the pictures of `stream` that `streamFilter` keeps against
// those of `source` that `sourceFilter` keeps, scaled to width x height
// (each filter empty or ending in a comma); -1 when ffmpeg fails.
double psnrOf(const std::string& folder, const std::string& stream, const std::string& streamFilter,
              const std::string& source, const std::string& sourceFilter, int width, int height) {
    const std::string log = folder + "/psnr.log";
    const std::string graph = "[0:v]" + streamFilter + "setpts=PTS-STARTPTS[a];[1:v]" + sourceFilter +
                              "setpts=PTS-STARTPTS,scale=" + std::to_string(width) + ":" + std::to_string(height) +
                              ":flags=bicubic,format=yuv420p[b];[a][b]psnr=shortest=1";
    const std::string command = "ffmpeg -nostdin -v info -i '" + stream + "' -i '" + source + "' -lavfi \"" + graph +
                                "\" -f null - 2>'" + log + "'";
    if (system(command.c_str()) != 0) return -1;
    const std::string text = readWhole(log);
    const size_t at = text.rfind("average:");
    if (at == std::string::npos) return -1;
    const std::string value = text.substr(at + 8, text.find(' ', at) - at - 8);
    return value == "inf" ? 100.0 : atof(value.c_str());
}

// Picture `streamFrame` of `stream` against picture `sourceFrame` of `source`.
double psnrOfPicture(const std::string& folder, const std::string& stream, int streamFrame,
                     const std::string& source, int sourceFrame, int width, int height) {
    return psnrOf(folder, stream, "select='eq(n," + std::to_string(streamFrame) + ")',", source,
                  "select='eq(n," + std::to_string(sourceFrame) + ")',", width, height);
}

// After a seek into a long run of pictures without a key frame, with
// B-frames that nothing refers to (skipped on the way to the position), the
// first picture written is the source's picture at the position, and the
// ones after it are right too: no reference was missed. Both with the
// source's size (pictures go to the encoder as they are) and scaled.
TEST_F(EngineTest, ASeekIntoALongRunWithoutKeyFramesLandsOnThePictureAtThePosition) {
    const std::string folder = testFolder();
    const std::string source = folder + "/long_gop.mp4";
    // 25 fps, key frames at 0 and 4 s only, three B-frames with a pyramid.
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 6 -c:v libx264 -preset fast -bf 3 -g 100 -keyint_min 100 -sc_threshold 0 -pix_fmt yuv420p -c:a aac "
        "-shortest '" + source + "'";
    ASSERT_EQ(0, system(command.c_str()));
    struct Row {
        int resolution, width, height;
    };
    for (const Row& row : {Row{9, 320, 240}, Row{7, 640, 480}}) {
        EngineRun run;
        ASSERT_EQ(0, run.prepareAndStart(source, row.resolution, 2000000));
        ASSERT_TRUE(run.record->waitCount(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, 1));
        // 3.30 s: the first picture at or after it is number 83 (3.32 s).
        ASSERT_EQ(0, run.transcoder->seekTo(3300));
        ASSERT_TRUE(run.waitEnd());
        std::string after;
        {
            std::lock_guard<std::mutex> guard(run.record->lock);
            ASSERT_EQ(1u, run.record->count_l(MEDIA_TRANSCODER_SEEK_COMPLETE));
            EXPECT_EQ(0u, run.record->count_l(MEDIA_TRANSCODER_ERROR));
            // The bytes of the new stream: what came after the completion.
            size_t offset = 0;
            for (const Note& note : run.record->notes) {
                if (note.msg == MEDIA_TRANSCODER_SEEK_COMPLETE) break;
                if (isBuffer(note)) offset += note.b;
            }
            after = run.record->bytes.substr(offset);
        }
        const std::string stream = folder + "/after_" + std::to_string(row.resolution) + ".ts";
        {
            std::ofstream out(stream, std::ios::binary);
            out << after;
        }
        const double at = psnrOfPicture(folder, stream, 0, source, 83, row.width, row.height);
        const double before = psnrOfPicture(folder, stream, 0, source, 82, row.width, row.height);
        const double next = psnrOfPicture(folder, stream, 0, source, 84, row.width, row.height);
        const double later = psnrOfPicture(folder, stream, 12, source, 95, row.width, row.height);
        const double last = psnrOfPicture(folder, stream, 40, source, 123, row.width, row.height);
        printf("seek to 3.3 s, resolution %d: first picture against the source's 82, 83, 84: %.2f, %.2f, %.2f dB; "
               "12th %.2f dB, 40th %.2f dB\n", row.resolution, before, at, next, later, last);
        EXPECT_GT(at, 30.0) << row.resolution;
        EXPECT_GT(at, before) << row.resolution;
        EXPECT_GT(at, next) << row.resolution;
        // Pictures built on the references decoded on the way.
        EXPECT_GT(later, 30.0) << row.resolution;
        EXPECT_GT(last, 30.0) << row.resolution;
    }
}

// ---- Key frames at segment boundaries (OKU_TRANSCODER_KEYFRAME_MS) ----

// The variable for the services started while it lives; they read it from
// the environment they inherit.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : mName(name) {
        if (value != nullptr) {
            EXPECT_EQ(0, setenv(name, value, 1));
        } else {
            EXPECT_EQ(0, unsetenv(name));
        }
    }
    ~ScopedVariable() { unsetenv(mName); }

private:
    const char* mName;
};

constexpr const char* kKeyFrameVariable = "OKU_TRANSCODER_KEYFRAME_MS";
constexpr double kFrameSeconds = 0.04;  // the clips' 25 fps
// The muxer's decoding delay, added to the source's positions.
constexpr double kMuxDelaySeconds = 0.5;

// The 14 s clip of these tests, made once.
std::string keyFrameClip(const std::string& clips) {
    const std::string path = clips + "/clip14.mp4";
    if (access(path.c_str(), R_OK) != 0) {
        EXPECT_TRUE(makeClip(path, "-f lavfi -i sine=frequency=440:sample_rate=48000 -c:a aac -t 14 -shortest"));
    }
    return path;
}

// Runs the clip to its end, seeking to seekMs (when not negative) after the
// first buffer, and writes the last stream (the one after the seek) to
// `stream`. False, with a failure, when the run went wrong.
bool transcodeToFile(const std::string& source, int seekMs, int resolution, int bitrate, const std::string& stream) {
    EngineRun run;
    bool ok = run.prepareAndStart(source, resolution, bitrate) == 0;
    EXPECT_TRUE(ok) << "prepare and start";
    if (ok && seekMs >= 0) {
        ok = run.record->waitCount(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, 1) &&
             run.transcoder->seekTo(seekMs) == 0;
        EXPECT_TRUE(ok) << "first buffer, then seekTo(" << seekMs << ")";
    }
    if (ok) {
        ok = run.waitEnd();
        EXPECT_TRUE(ok) << "the run's end";
    }
    std::lock_guard<std::mutex> guard(run.record->lock);
    const size_t errors = run.record->count_l(MEDIA_TRANSCODER_ERROR);
    const size_t seeks = run.record->count_l(MEDIA_TRANSCODER_SEEK_COMPLETE);
    EXPECT_EQ(0u, errors);
    EXPECT_EQ(seekMs >= 0 ? 1u : 0u, seeks);
    ok = ok && errors == 0 && seeks == (seekMs >= 0 ? 1u : 0u);
    size_t offset = 0;
    if (seekMs >= 0) {
        for (const Note& note : run.record->notes) {
            if (note.msg == MEDIA_TRANSCODER_SEEK_COMPLETE) break;
            if (isBuffer(note)) offset += note.b;
        }
    }
    std::ofstream out(stream, std::ios::binary);
    out << run.record->bytes.substr(std::min(offset, run.record->bytes.size()));
    return ok;
}

struct VideoPacket {
    double pts;
    bool key;
};

// The stream's pictures in presentation order, from ffprobe.
std::vector<VideoPacket> videoPackets(const std::string& stream) {
    const std::string command = "ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" +
                                stream + "'";
    std::vector<VideoPacket> packets;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return packets;
    char line[256];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        char* comma = strchr(line, ',');
        if (comma == nullptr) continue;
        packets.push_back({atof(line), comma[1] == 'K'});
    }
    EXPECT_EQ(0, pclose(pipe)) << command;
    std::sort(packets.begin(), packets.end(),
              [](const VideoPacket& a, const VideoPacket& b) { return a.pts < b.pts; });
    return packets;
}

std::string describeTimes(const std::vector<double>& times) {
    std::string out;
    for (double t : times) out += (out.empty() ? "" : " ") + std::to_string(t).substr(0, 6);
    return out;
}

struct KeyFrameRow {
    const char* name;
    const char* value;  // of the variable; null: unset
    int seekMs;         // negative: no seek
    // Where the key frames lie in source time. Unset, they are the
    // encoder's own, every 2 s from the stream's first picture; with the
    // variable, at each multiple of it too, and the encoder counts its 2 s
    // from the last key frame.
    std::vector<double> keysAt;
    bool complains;  // one line says the value is not understood
};

// Key frames land where a player that cuts the stream into segments of the
// variable's length needs them, from the start and after a seek; without the
// variable (or with a value it does not take) they stay where they were.
TEST_F(EngineTest, KeyFramesFallOnMultiplesOfTheSegmentLengthInSourceTime) {
    const std::string folder = testFolder();
    const std::string source = keyFrameClip(sClips);
    // The first picture at or after 7.3 s is at 7.32 s.
    const std::vector<KeyFrameRow> rows = {
        {"unset", nullptr, -1, {0, 2, 4, 6, 8, 10, 12}, false},
        {"unset_seek", nullptr, 7300, {7.32, 9.32, 11.32, 13.32}, false},
        {"zero_seek", "0", 7300, {7.32, 9.32, 11.32, 13.32}, false},
        {"2000", "2000", -1, {0, 2, 4, 6, 8, 10, 12}, false},
        {"2000_seek", "2000", 7300, {7.32, 8, 10, 12}, false},
        {"3000", "3000", -1, {0, 2, 3, 5, 6, 8, 9, 11, 12}, false},
        {"3000_seek", "3000", 7300, {7.32, 9, 11, 12}, false},
        {"letters", "abc", 7300, {7.32, 9.32, 11.32, 13.32}, true},
        {"too_short", "499", 7300, {7.32, 9.32, 11.32, 13.32}, true},
        {"too_long", "60001", 7300, {7.32, 9.32, 11.32, 13.32}, true},
        {"signed", "+2000", 7300, {7.32, 9.32, 11.32, 13.32}, true},
    };
    for (const KeyFrameRow& row : rows) {
        SCOPED_TRACE(row.name);
        clearClientLog();
        const std::string stream = folder + "/" + row.name + ".ts";
        {
            ScopedVariable variable(kKeyFrameVariable, row.value);
            ASSERT_TRUE(transcodeToFile(source, row.seekMs, 9, 1000000, stream));
        }
        const std::vector<VideoPacket> packets = videoPackets(stream);
        ASSERT_GT(packets.size(), 50u);
        EXPECT_TRUE(packets.front().key);
        // The output's timestamps are the source's positions after the
        // muxer's delay, from the start and after a seek alike.
        const double first = row.seekMs >= 0 ? 7.32 : 0.0;
        EXPECT_NEAR(first + kMuxDelaySeconds, packets.front().pts, kFrameSeconds / 2);
        std::vector<double> keys;
        for (const VideoPacket& p : packets) {
            if (p.key) keys.push_back(p.pts - packets.front().pts + first);
        }
        ASSERT_EQ(row.keysAt.size(), keys.size()) << "key frames at " << describeTimes(keys);
        for (size_t i = 0; i < keys.size(); ++i) {
            // The first picture that reaches the time: within one frame after it.
            EXPECT_GE(keys[i], row.keysAt[i] - 0.001) << describeTimes(keys);
            EXPECT_LT(keys[i], row.keysAt[i] + kFrameSeconds) << describeTimes(keys);
        }
        size_t complaints = 0;
        {
            std::lock_guard<std::mutex> guard(gClientLogLock);
            for (const std::string& line : *gClientLog) {
                complaints += line.find(std::string(kKeyFrameVariable) + "=\"") != std::string::npos &&
                              line.find("not understood") != std::string::npos;
            }
        }
        EXPECT_EQ(row.complains ? 1u : 0u, complaints);
    }
}

// Where the sound of `stream` first rises above silence, in the stream's own
// timestamps (s); -1 when ffmpeg fails or finds none.
double soundOnset(const std::string& folder, const std::string& stream) {
    const std::string log = folder + "/onset.log";
    const std::string command = "ffmpeg -nostdin -v info -copyts -i '" + stream +
                                "' -map 0:a -af silencedetect=noise=-30dB:duration=0.3 -f null - 2>'" + log + "'";
    if (system(command.c_str()) != 0) return -1;
    const std::string text = readWhole(log);
    const size_t at = text.find("silence_end: ");
    return at == std::string::npos ? -1 : atof(text.c_str() + at + 13);
}

// The first clock reference of a transport stream, in seconds; -1 when it
// has none.
double firstClockReference(const std::string& bytes) {
    for (size_t at = 0; at + kPacketBytes <= bytes.size(); at += kPacketBytes) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
        const bool hasField = (p[3] & 0x20) != 0 && p[4] >= 7;
        if (!hasField || (p[5] & 0x10) == 0) continue;
        const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                              (uint64_t(p[9]) << 1) | (p[10] >> 7);
        const uint64_t extension = (uint64_t(p[10] & 1) << 8) | p[11];
        return (base * 300 + extension) / 27e6;
    }
    return -1;
}

// A player cuts segments from a stream from the start and from streams after
// seeks and plays them one after another: a source position has the same
// timestamp in all of them, the key frame that begins a segment as well as
// the sound. Below 8 pictures a second the encoder's reordering lead passes
// the muxer's delay, and every stream is moved by the rest alike.
TEST_F(EngineTest, AStreamAfterASeekHasTheTimestampsOfTheStreamFromTheStart) {
    const std::string folder = testFolder();
    constexpr double kOnsetSeconds = 9.0;
    // A segment boundary (a multiple of the variable's 2 s) after both seeks.
    constexpr double kBoundarySeconds = 8.0;
    constexpr double kAudioFrameSeconds = 1024 / 48000.0;
    ScopedVariable variable(kKeyFrameVariable, "2000");
    struct Clip {
        const char* name;
        int rate;             // pictures per second
        double offsetSeconds;  // from the source's positions to the output's
    };
    struct Row {
        const char* name;
        int seekMs;  // negative: from the start
    };
    const Row rows[] = {{"from_the_start", -1}, {"seek_to_the_boundary", 8000}, {"seek_before_it", 7300}};
    // Two pictures of reordering at 5 per second: 0.4 s, 0.15 s past the muxer's delay.
    for (const Clip& clip : {Clip{"25fps", 25, kMuxDelaySeconds}, Clip{"5fps", 5, kMuxDelaySeconds + 0.15}}) {
        // Silence, then a tone from 9 s on: the sound's onset marks a position.
        const std::string source = folder + "/" + clip.name + ".mp4";
        ASSERT_TRUE(makeClip(source, "-f lavfi -i \"aevalsrc='if(gte(t,9),sin(2*PI*440*t),0)':s=48000\" -c:a aac -t 12 -r " +
                                         std::to_string(clip.rate)));
        const double frameSeconds = 1.0 / clip.rate;
        double firstKey = -1;
        double firstOnset = -1;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(clip.name) + " " + row.name);
            const std::string stream = folder + "/" + clip.name + "_" + row.name + ".ts";
            ASSERT_TRUE(transcodeToFile(source, row.seekMs, 9, 1000000, stream));
            const std::vector<VideoPacket> packets = videoPackets(stream);
            ASSERT_GT(packets.size(), 10u);
            double key = -1;
            for (const VideoPacket& p : packets) {
                if (p.key && std::fabs(p.pts - (kBoundarySeconds + clip.offsetSeconds)) < 0.5) key = p.pts;
            }
            const double onset = soundOnset(folder, stream);
            const double clock = firstClockReference(readWhole(stream));
            printf("%s %s: the key frame of %.1f s at %.4f s, the sound's onset at %.4f s, first clock %.4f s\n",
                   clip.name, row.name, kBoundarySeconds, key, onset, clock);
            EXPECT_NEAR(kBoundarySeconds + clip.offsetSeconds, key, frameSeconds / 2);
            EXPECT_NEAR(kOnsetSeconds + clip.offsetSeconds, onset, kAudioFrameSeconds);
            // The clock starts at or after 0 and before the first picture is due.
            EXPECT_GE(clock, 0.0);
            EXPECT_LT(clock, packets.front().pts);
            if (row.seekMs < 0) {
                firstKey = key;
                firstOnset = onset;
            } else {
                // The very same timestamp as from the start, not merely close.
                EXPECT_NEAR(firstKey, key, 0.0001);
                EXPECT_NEAR(firstOnset, onset, kAudioFrameSeconds);
            }
        }
    }
}

// The calling thread, and so the services it starts, on one core while it
// lives: the engine then runs one thread of each kind, and x264 makes the
// same stream from the same pictures (with several threads its rate control
// varies from run to run by a few tenths of a dB).
class ScopedOneCore {
public:
    ScopedOneCore() {
        CPU_ZERO(&mSaved);
        EXPECT_EQ(0, sched_getaffinity(0, sizeof mSaved, &mSaved));
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mSaved)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        EXPECT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    }
    ~ScopedOneCore() { sched_setaffinity(0, sizeof mSaved, &mSaved); }

private:
    cpu_set_t mSaved;
};

// Key frames on 2 s boundaries cost the picture no more than 0.1 dB, from
// the start and after a seek, where they no longer fall on the encoder's own
// (on one core, so that the encoder's own variation between runs does not
// count).
TEST_F(EngineTest, KeyFramesOnSegmentBoundariesKeepThePictureQuality) {
    const std::string folder = testFolder();
    const std::string source = keyFrameClip(sClips);
    struct Row {
        const char* name;
        int seekMs;
        int firstSourceFrame;
        int resolution, width, height, bitrate;
    };
    for (const Row& row : {Row{"start_320", -1, 0, 9, 320, 240, 500000}, Row{"seek_320", 7300, 183, 9, 320, 240, 500000},
                           Row{"seek_640", 7300, 183, 7, 640, 480, 1000000}}) {
        SCOPED_TRACE(row.name);
        double psnr[2];
        for (int with = 0; with < 2; ++with) {
            const std::string stream = folder + "/" + row.name + (with ? "_2000" : "_plain") + ".ts";
            {
                ScopedVariable variable(kKeyFrameVariable, with ? "2000" : nullptr);
                ScopedOneCore oneCore;
                ASSERT_TRUE(transcodeToFile(source, row.seekMs, row.resolution, row.bitrate, stream));
            }
            // The whole stream against the source from its first picture on.
            psnr[with] = psnrOf(folder, stream, "", source,
                                "select='gte(n," + std::to_string(row.firstSourceFrame) + ")',", row.width, row.height);
            ASSERT_GT(psnr[with], 20.0);
        }
        printf("%s: PSNR %.3f dB without key frames forced, %.3f dB with %s=2000\n", row.name, psnr[0], psnr[1],
               kKeyFrameVariable);
        EXPECT_GE(psnr[1], psnr[0] - 0.1);
    }
}

TEST_F(EngineTest, APipeIsReportedNotSeekable) {
    const std::string folder = testFolder();
    const std::string ts = folder + "/clip.ts";
    ASSERT_TRUE(makeClip(ts, "-t 2 -f mpegts"));
    const std::string fifo = folder + "/pipe";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::thread writer([&] {
        std::ifstream in(ts, std::ios::binary);
        std::ofstream out(fifo, std::ios::binary);  // waits for the reader
        out << in.rdbuf();
    });
    EngineRun run;
    ASSERT_EQ(0, run.prepareAndStart(fifo));
    ASSERT_TRUE(run.record->waitCount(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_NOT_SEEKABLE, 1));
    EXPECT_NE(0, run.transcoder->seekTo(1000));
    EXPECT_TRUE(run.waitEnd());
    writer.join();
    std::lock_guard<std::mutex> guard(run.record->lock);
    EXPECT_EQ(MEDIA_TRANSCODER_STARTED, run.record->notes.front().msg);
    EXPECT_EQ(1u, run.record->count_l(MEDIA_TRANSCODER_COMPLETE));
}

TEST_F(EngineTest, BadSourcesAreRefused) {
    const std::string folder = testFolder();
    // Words alone: neither a picture nor a sound to make a stream of.
    const std::string subtitles = folder + "/words.mkv";
    std::ofstream(folder + "/words.srt") << "1\n00:00:00,000 --> 00:00:01,000\nnot a picture in sight\n";
    ASSERT_EQ(0, system(("ffmpeg -v error -y -i '" + folder + "/words.srt' '" + subtitles + "'").c_str()));
    const std::string garbage = folder + "/garbage.mp4";
    {
        std::ofstream out(garbage, std::ios::binary);
        for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919) & 0xFF));
    }
    const std::string empty = folder + "/empty.mp4";
    std::ofstream(empty).close();
    const std::vector<std::string> sources = {folder + "/missing.mp4", folder, subtitles, garbage, empty, ""};
    for (const std::string& source : sources) {
        sp<Transcoder> t = new Transcoder();
        EXPECT_NE(0, t->setInputMedia(source.c_str())) << source;
        EXPECT_NE(0, t->start()) << source;
        long long size = 0;
        EXPECT_NE(0, t->getEstimatedFileSize(&size)) << source;
        EXPECT_EQ(0, t->reset());
    }
}

// A source that names other files (a playlist, a concat list) is refused
// before anything is opened: the confined service would end on the open.
// The same client then takes a good source, so it is still alive.
TEST_F(EngineTest, SourcesNamingOtherFilesAreRefusedAndTheServiceGoesOn) {
    const std::string folder = testFolder();
    const std::string ts = folder + "/clip.ts";
    ASSERT_TRUE(makeClip(ts, "-t 2 -f mpegts"));
    const std::string playlist = folder + "/list.m3u8";
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nclip.ts\n#EXT-X-ENDLIST\n";
    const std::string concat = folder + "/list.ffconcat";
    std::ofstream(concat) << "ffconcat version 1.0\nfile clip.ts\n";
    for (const std::string& source : {playlist, concat}) {
        sp<Transcoder> t = new Transcoder();
        EXPECT_NE(0, t->setInputMedia(source.c_str())) << source;
        EXPECT_EQ(0, t->setInputMedia(ts.c_str())) << source << ": the client no longer answers";
        EXPECT_EQ(0, t->reset());
    }
}

struct ParameterRow {
    int key;
    int32_t value;
    bool accepted;
};

TEST_F(EngineTest, ParametersOutsideWhatItCanDoAreRefused) {
    const ParameterRow rows[] = {
        {KEY_PARAMETER_VIDEOTRACK_RESOLUTION, 2, true},   {KEY_PARAMETER_VIDEOTRACK_RESOLUTION, 11, true},
        {KEY_PARAMETER_VIDEOTRACK_RESOLUTION, 3, false},  {KEY_PARAMETER_VIDEOTRACK_RESOLUTION, 0, false},
        {KEY_PARAMETER_VIDEOTRACK_BITRATE, 262144, true}, {KEY_PARAMETER_VIDEOTRACK_BITRATE, 10485760, true},
        {KEY_PARAMETER_VIDEOTRACK_BITRATE, 0, false},     {KEY_PARAMETER_VIDEOTRACK_BITRATE, -5, false},
        {KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO, 1, true},  {KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO, 7, false},
        {1005, 1, false},                                 {0, 0, false},
    };
    sp<Transcoder> t = new Transcoder();
    for (const ParameterRow& row : rows) {
        EXPECT_EQ(row.accepted, t->setParameter(row.key, int32Parcel(row.value)) == 0)
            << row.key << " = " << row.value;
    }
    EXPECT_NE(0, t->setParameter(KEY_PARAMETER_VIDEOTRACK_BITRATE, Parcel())) << "no value";
    EXPECT_NE(0, t->onBufferAvailable(0)) << "no buffers lent yet";
}

// A start after a refused frame size is refused too (never made at another
// size), until a size is accepted.
TEST_F(EngineTest, AStartAfterARefusedSizeIsRefusedUntilASizeIsAccepted) {
    const std::string source = clip();
    EngineRun run;
    ASSERT_EQ(0, run.prepare(source, 7));
    EXPECT_EQ(-EINVAL, run.transcoder->setParameter(KEY_PARAMETER_VIDEOTRACK_RESOLUTION, int32Parcel(3)));
    EXPECT_NE(0, run.transcoder->start()) << "started at another size than the one asked for";
    ASSERT_EQ(0, run.transcoder->setParameter(KEY_PARAMETER_VIDEOTRACK_RESOLUTION, int32Parcel(9)));
    ASSERT_EQ(0, run.transcoder->start());
    ASSERT_TRUE(run.waitEnd());
    EXPECT_EQ(1u, run.record->count(MEDIA_TRANSCODER_COMPLETE));
}

struct EstimateRow {
    const char* name;
    const char* options;  // of the clip
    int resolution;
    int bitrate;
};

// The estimate against what the run delivers; the figures go to the README.
TEST_F(EngineTest, EstimateIsCloseToTheDeliveredSize) {
    const std::string folder = testFolder();
    const EstimateRow rows[] = {
        {"4s-sound-320x240-1M", kWithSound, 9, 1000000},
        {"4s-sound-1280x720-4M", kWithSound, 2, 4000000},
        {"6s-silent-424x240-300k", "-t 6", 11, 300000},
        {"4s-sound-640x480-300k", kWithSound, 7, 300000},
    };
    for (const EstimateRow& row : rows) {
        const std::string source = folder + "/" + row.name + ".mp4";
        ASSERT_TRUE(makeClip(source, row.options));
        EngineRun run;
        ASSERT_EQ(0, run.prepare(source, row.resolution, row.bitrate));
        long long estimate = 0;
        ASSERT_EQ(0, run.transcoder->getEstimatedFileSize(&estimate));
        ASSERT_EQ(0, run.transcoder->start());
        ASSERT_TRUE(run.waitEnd());
        const double actual = static_cast<double>(run.record->bytes.size());
        const double error = (estimate - actual) / actual * 100.0;
        printf("estimate %-24s %10lld bytes, delivered %10.0f, off by %+.1f %%\n", row.name, estimate, actual, error);
        EXPECT_LT(std::abs(error), 10.0) << row.name;
    }
}

// A FIFO with no writer holds setInputMedia no longer than the bound, then
// lets the FIFO go and leaves the object usable.
TEST_F(EngineTest, AFifoWithNoWriterIsRefusedWithinTheBound) {
    const std::string folder = testFolder();
    const std::string fifo = folder + "/pipe";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    clearClientLog();
    EngineRun run;
    const auto before = std::chrono::steady_clock::now();
    const int status = oku_test::Background<int>(
                           "setInputMedia on a FIFO with no writer",
                           [&] { return run.transcoder->setInputMedia(fifo.c_str()); }, 20s)
                           .result();
    const long long took = millisecondsSince(before);
    EXPECT_EQ(-ETIMEDOUT, status);
    EXPECT_GE(took, 9000) << "a writer a little late must still be waited for";
    EXPECT_LT(took, 12000);
    const std::vector<std::string> lines = clientLogAbout(fifo);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("no writer within 10 s")) << lines[0];
    // No reader is left: a writer's open finds none.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int openError = errno;
    EXPECT_LT(fd, 0) << "the refused FIFO is still open for reading";
    if (fd >= 0) {
        close(fd);
    } else {
        EXPECT_EQ(ENXIO, openError);
    }

    // The calls behind it go on, on the same object.
    EXPECT_NE(0, run.transcoder->start());
    ASSERT_EQ(0, run.prepareAndStart(clip()));
    ASSERT_TRUE(run.waitEnd());
    EXPECT_EQ(1u, run.record->count(MEDIA_TRANSCODER_COMPLETE));
}

// Transcodes a 2 s clip through a FIFO fed at the given pace, and compares
// the result with the same clip read as a file.
void expectTheSameFromAFifo(const std::string& folder, const FifoWriter::Pace& pace) {
    const std::string ts = folder + "/clip.ts";
    ASSERT_TRUE(makeClip(ts, "-t 2 -f mpegts"));
    size_t fromFile = 0;
    {
        EngineRun run;
        ASSERT_EQ(0, run.prepareAndStart(ts));
        ASSERT_TRUE(run.waitEnd());
        fromFile = run.record->bytes.size();
    }
    const std::string fifo = folder + "/pipe";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    FifoWriter writer(fifo, readWhole(ts), pace);
    EngineRun run;
    const int status =
        oku_test::Background<int>("setInputMedia and start on a FIFO", [&] { return run.prepareAndStart(fifo); }, 20s)
            .result();
    ASSERT_EQ(0, status);
    ASSERT_TRUE(run.waitEnd());
    EXPECT_TRUE(writer.finished());
    std::lock_guard<std::mutex> guard(run.record->lock);
    EXPECT_EQ(1u, run.record->count_l(MEDIA_TRANSCODER_COMPLETE));
    EXPECT_EQ(0u, run.record->count_l(MEDIA_TRANSCODER_ERROR));
    EXPECT_TRUE(wholePackets(run.record->bytes));
    EXPECT_NEAR(static_cast<double>(fromFile), static_cast<double>(run.record->bytes.size()), fromFile * 0.05);
}

TEST_F(EngineTest, AFifoWhoseWriterCameFirstIsTranscoded) {
    expectTheSameFromAFifo(testFolder(), FifoWriter::Pace());
}

TEST_F(EngineTest, AFifoWhoseWriterComesAfterSetInputMediaIsTranscoded) {
    FifoWriter::Pace pace;
    pace.delay = 1500ms;
    expectTheSameFromAFifo(testFolder(), pace);
}

TEST_F(EngineTest, AFifoWithASlowWriterIsTranscoded) {
    FifoWriter::Pace pace;
    pace.chunk = 4096;
    pace.pause = 15ms;
    expectTheSameFromAFifo(testFolder(), pace);
}

// The worker waits for a writer that has stopped writing but keeps the FIFO
// open; `end` must not wait with it. The writer gives up its stall after a
// while, so that a wait shows as a slow call rather than a stuck run.
void expectPromptWhileAFifoWriterStalls(const std::string& folder, const std::function<void(EngineRun&)>& end) {
    const std::string ts = folder + "/clip.ts";
    ASSERT_TRUE(makeClip(ts, "-t 10 -f mpegts"));
    const std::string data = readWhole(ts);
    const std::string fifo = folder + "/pipe";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    FifoWriter::Pace pace;
    pace.stallAfter = data.size() / 2;
    pace.stallFor = 8s;
    FifoWriter writer(fifo, data, pace);
    EngineRun run;
    const int status =
        oku_test::Background<int>("setInputMedia and start on a FIFO", [&] { return run.prepareAndStart(fifo); }, 20s)
            .result();
    ASSERT_EQ(0, status);
    ASSERT_TRUE(writer.waitStalled(20s));
    ASSERT_TRUE(run.record->waitCount(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, 1));
    // Time to drain what the FIFO holds and wait for more.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard<std::mutex> guard(run.record->lock);
        ASSERT_FALSE(run.record->ended_l()) << "the run ended at the stall";
    }
    const auto before = std::chrono::steady_clock::now();
    oku_test::returnsInTime("ending a run whose FIFO writer stalls", [&] { end(run); }, 20s);
    EXPECT_LT(millisecondsSince(before), 2000);
    EXPECT_FALSE(writer.stallEnded()) << "it waited for the writer";
}

TEST_F(EngineTest, StopIsPromptWhileAFifoWriterStalls) {
    expectPromptWhileAFifoWriterStalls(testFolder(), [](EngineRun& run) {
        EXPECT_EQ(0, run.transcoder->stop());
        EXPECT_EQ(0u, run.record->count(MEDIA_TRANSCODER_COMPLETE));
        EXPECT_EQ(0u, run.record->count(MEDIA_TRANSCODER_ERROR));
        EXPECT_EQ(0, run.transcoder->reset());
    });
}

TEST_F(EngineTest, ResetIsPromptWhileAFifoWriterStalls) {
    expectPromptWhileAFifoWriterStalls(testFolder(), [](EngineRun& run) { EXPECT_EQ(0, run.transcoder->reset()); });
}

TEST_F(EngineTest, DestructionIsPromptWhileAFifoWriterStalls) {
    expectPromptWhileAFifoWriterStalls(testFolder(), [](EngineRun& run) {
        {
            std::lock_guard<std::mutex> guard(run.record->lock);
            run.record->transcoder.clear();
        }
        run.transcoder.clear();  // the last reference, unless a notification holds one
        EXPECT_TRUE(run.record->waitFor([&] { return run.record->listenerGone; }, 10s));
    });
}

struct Refusal {
    std::string path;
    int status;
    std::string cause;  // in the log line
};

// Each is refused at once, with one log line naming the path and the cause.
TEST_F(EngineTest, UnusableSourcesAreRefusedAtOnceWithTheirCause) {
    const std::string folder = testFolder();
    // Words alone: neither a picture nor a sound to make a stream of.
    const std::string subtitles = folder + "/words.mkv";
    std::ofstream(folder + "/words.srt") << "1\n00:00:00,000 --> 00:00:01,000\nnot a picture in sight\n";
    ASSERT_EQ(0, system(("ffmpeg -v error -y -i '" + folder + "/words.srt' '" + subtitles + "'").c_str()));
    const std::string text = folder + "/notes.mp4";
    {
        std::ofstream out(text);
        for (int i = 0; i < 200; ++i) out << "not a picture in sight, line " << i << "\n";
    }
    const std::string empty = folder + "/empty.mp4";
    std::ofstream(empty).close();
    // A socket's path must fit sun_path, which the scratch folder may not.
    char socketFolder[] = "/tmp/oku-engine-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(socketFolder));
    const std::string socketPath = std::string(socketFolder) + "/socket";
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(0, bind(sock, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)));

    const std::vector<Refusal> rows = {
        {folder + "/missing.mp4", -ENOENT, strerror(ENOENT)},
        {"", -ENOENT, strerror(ENOENT)},
        {folder + "/missing/clip.mp4", -ENOENT, strerror(ENOENT)},
        {text + "/clip.mp4", -ENOTDIR, strerror(ENOTDIR)},
        {folder, -EISDIR, strerror(EISDIR)},
        {"/dev/zero", -ENODEV, "a character device, not a regular file or FIFO"},
        {socketPath, -ENODEV, "a socket, not a regular file or FIFO"},
        {text, -EINVAL, "not a media file"},
        {empty, -EINVAL, "not a media file"},
        {subtitles, -ENODATA, "no video or sound stream"},
    };
    for (const Refusal& row : rows) {
        clearClientLog();
        sp<Transcoder> t = new Transcoder();
        const auto before = std::chrono::steady_clock::now();
        const int status =
            oku_test::Background<int>("setInputMedia(\"" + row.path + "\")",
                                      [&] { return t->setInputMedia(row.path.c_str()); })
                .result();
        EXPECT_LT(millisecondsSince(before), 1000) << row.path;
        EXPECT_EQ(row.status, status) << row.path;
        const std::vector<std::string> lines = clientLogAbout(row.path);
        ASSERT_EQ(1u, lines.size()) << row.path;
        EXPECT_NE(std::string::npos, lines[0].find(row.cause)) << lines[0];
        EXPECT_NE(0, t->start()) << row.path;
        EXPECT_EQ(0, t->reset());
    }
    close(sock);
    unlink(socketPath.c_str());
    rmdir(socketFolder);
}

// Root reads any file: the check then runs in a child that has become
// nobody.
TEST_F(EngineTest, AnUnreadableSourceIsRefusedWithItsCause) {
    const std::string folder = testFolder();
    const std::string source = folder + "/locked.mp4";
    ASSERT_EQ(0, system(("cp '" + clip() + "' '" + source + "'").c_str()));
    ASSERT_EQ(0, chmod(source.c_str(), 0));
    enum Outcome { kRefused = 0, kAccepted = 1, kOtherStatus = 2, kNoLogLine = 3, kNotNobody = 4 };
    // The source is opened by the client, with the application's rights; the
    // transcoder (and its service) may be made before they are dropped.
    auto check = [&](const sp<Transcoder>& t) -> int {
        clearClientLog();
        const int status = t->setInputMedia(source.c_str());
        if (status == 0) return kAccepted;
        if (status != -EACCES) return kOtherStatus;
        const std::vector<std::string> lines = clientLogAbout(source);
        return lines.size() == 1 && lines[0].find(strerror(EACCES)) != std::string::npos ? kRefused : kNoLogLine;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(kRefused, check(new Transcoder()));
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Made as root: nobody may not reach the build folder's service.
        sp<Transcoder> t = new Transcoder();
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(kNotNobody);
        _exit(check(t));
    }
    int waited = 0;
    int wstatus = 0;
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while ((waited = waitpid(child, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(20ms);
    }
    if (waited == 0) {
        kill(child, SIGKILL);
        waitpid(child, &wstatus, 0);
        FAIL() << "setInputMedia as nobody did not return";
    }
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(kRefused, WEXITSTATUS(wstatus)) << "1 accepted, 2 another status, 3 no log line, 4 not nobody";
}

// Damaged media, made from good clips by tests/e2e/damaged_media.py (the
// same bytes for the same seed) and by joining clips.
class HostileMediaTest : public EngineTest {
protected:
    enum class End { Error, Complete, Either };
    struct Row {
        std::string name;
        std::string path;
        End end;
        std::string cause;  // in the engine's log line, when it ends in an error
    };

    static std::string damage(const std::string& kind, const std::string& from, const std::string& to,
                              int seed = 1, double fraction = 0.01) {
        const char* script = getenv("OKU_DAMAGED_MEDIA");
        EXPECT_NE(nullptr, script);
        const std::string command = std::string("python3 '") + (script != nullptr ? script : "") + "' " + kind +
                                    " '" + from + "' '" + to + "' --seed " + std::to_string(seed) +
                                    " --fraction " + std::to_string(fraction);
        EXPECT_EQ(0, system(command.c_str())) << command;
        return to;
    }

    // A 3 s transport stream, the same bytes on every machine (one x264
    // thread).
    static std::string transportStream(const std::string& path, const std::string& options = "-t 3") {
        EXPECT_TRUE(makeClip(path, "-f lavfi -i sine=frequency=440:sample_rate=48000 -c:a aac -shortest -threads 1 " +
                                       options + " -f mpegts"));
        return path;
    }
};

// What the source can make at the test's settings (1 Mbit/s and the sound):
// the engine's own bound for a source of 4 s.
constexpr long long kHostileBoundBytes = static_cast<long long>((1000000 + 128000) / 8.0 * 4 * 1.5) + 1024 * 1024;

// No input ends the service, none makes more than its source can, and those
// with nothing whole to give end in an error, with a line saying why.
TEST_F(HostileMediaTest, DamagedSourcesEndSoundly) {
    const std::string folder = testFolder();
    const std::string ts = transportStream(folder + "/clip.ts");
    const std::string faststart = folder + "/faststart.mp4";
    ASSERT_TRUE(makeClip(faststart, std::string(kWithSound) + " -movflags +faststart"));
    // Timestamps that leap an hour ahead halfway, as a broken stream's do:
    // x264 at a constant bitrate would have filled the hour.
    const std::string jump = folder + "/jump.ts";
    const std::string later = transportStream(folder + "/later.ts", "-t 1.5 -output_ts_offset 3600");
    transportStream(folder + "/first.ts", "-t 1.5");
    ASSERT_EQ(0, system(("cat '" + folder + "/first.ts' '" + later + "' > '" + jump + "'").c_str()));

    std::vector<Row> rows = {
        {"mdhd timescale 0", damage("timescale", clip(), folder + "/timescale.mp4"), End::Error,
         "long before the 4000 ms its container declares"},
        {"mp4 without its mdat", damage("no-mdat", clip(), folder + "/no-mdat.mp4"), End::Error,
         "no picture could be decoded"},
        {"mp4 cut after 40 %", damage("cut", faststart, folder + "/cut.mp4", 1, 0.4), End::Error,
         "long before the 4000 ms its container declares"},
        {"an hour's jump", jump, End::Complete, ""},
        {"ts cut in half", damage("cut", ts, folder + "/cut.ts", 1, 0.5), End::Either, ""},
    };
    // Seeds that made 180 to 450 MB of filler, or a stream of no picture;
    // flipped 12, 48, 57 and 60 (each with timestamps that leap more than
    // 10 s) also ended the service by SIGSEGV in x264's flush before picture
    // timestamps were kept within 10 s of the one before.
    for (const int seed : {1, 3, 4, 9, 12, 19, 22, 28, 48, 57, 60}) {
        const double fraction = std::vector<double>{0.002, 0.005, 0.01, 0.02, 0.05}[seed % 5];
        rows.push_back({"flipped, seed " + std::to_string(seed),
                        damage("flip", ts, folder + "/flip" + std::to_string(seed) + ".ts", seed, fraction), End::Either,
                        ""});
        rows.push_back({"zeroed, seed " + std::to_string(seed),
                        damage("zero", ts, folder + "/zero" + std::to_string(seed) + ".ts", seed, fraction),
                        End::Either, ""});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clearClientLog();
        EngineRun run;
        const int status = run.prepareAndStart(row.path);
        if (status != 0) {
            // Refused at the door is sound too, but not for what must run.
            EXPECT_EQ(End::Either, row.end) << "status " << status;
            continue;
        }
        ASSERT_TRUE(run.waitEnd());
        std::vector<Note> notes;
        size_t bytes = 0;
        {
            std::lock_guard<std::mutex> guard(run.record->lock);
            notes = run.record->notes;
            bytes = run.record->bytes.size();
        }
        const bool completed = run.record->count(MEDIA_TRANSCODER_COMPLETE) > 0;
        for (const Note& note : notes) {
            if (note.msg == MEDIA_TRANSCODER_ERROR) {
                EXPECT_NE(MEDIA_TRANSCODER_ERROR_SERVER_DIED, note.ext1) << "the service ended";
                EXPECT_EQ(MEDIA_TRANSCODER_ERROR_UNKNOWN, note.ext1);
                EXPECT_EQ(MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR, note.a);
            }
        }
        EXPECT_LE(static_cast<long long>(bytes), kHostileBoundBytes);
        if (row.end == End::Complete) {
            EXPECT_TRUE(completed);
        }
        if (completed) {
            EXPECT_GT(bytes, 0u);
        }
        if (row.end == End::Error) {
            EXPECT_FALSE(completed);
            const std::vector<std::string> lines = clientLogAbout(row.path);
            ASSERT_EQ(1u, lines.size());
            EXPECT_NE(std::string::npos, lines[0].find(row.cause)) << lines[0];
        }
    }
}

// A 20 s clip whose container declares 0.4 s of it: everything it holds
// decodes, far more than 0.4 s can make at the run's bitrates, so the bound
// is what ends the run, and nothing past it is delivered.
TEST_F(HostileMediaTest, OutputPastWhatTheSourceCanMakeEndsInAnError) {
    const std::string folder = testFolder();
    const std::string whole = folder + "/whole.mp4";
    ASSERT_TRUE(makeClip(whole, "-f lavfi -i sine=frequency=440:sample_rate=48000 -c:a aac -t 20 -shortest"));
    const std::string source = damage("duration", whole, folder + "/declared-short.mp4", 1, 0.02);
    // 1 Mbit/s of picture and the mono sound's 64 kbit/s over 0.4 s.
    constexpr int kBitrate = 1000000 + 64000;
    const long long bound = static_cast<long long>(kBitrate / 8.0 * 0.4 * 1.5 + 1024 * 1024);
    clearClientLog();
    EngineRun run;
    ASSERT_EQ(0, run.prepareAndStart(source));
    ASSERT_TRUE(run.waitEnd());
    std::lock_guard<std::mutex> guard(run.record->lock);
    EXPECT_EQ(0u, run.record->count_l(MEDIA_TRANSCODER_COMPLETE)) << "the run went past its bound to success";
    ASSERT_EQ(1u, run.record->count_l(MEDIA_TRANSCODER_ERROR));
    for (const Note& note : run.record->notes) {
        if (note.msg != MEDIA_TRANSCODER_ERROR) continue;
        EXPECT_EQ(MEDIA_TRANSCODER_ERROR_UNKNOWN, note.ext1);
        EXPECT_EQ(MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR, note.a);
    }
    const long long delivered = static_cast<long long>(run.record->bytes.size());
    EXPECT_LE(delivered, bound);
    // The stream went on up to the bound, not cut early.
    EXPECT_GT(delivered, bound * 9 / 10);
    const std::vector<std::string> lines = clientLogAbout(source);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("source \"" + source + "\": the output passed " +
                                               std::to_string(bound) + " bytes, more than 400 ms of it make at " +
                                               std::to_string(kBitrate) + " bit/s: the run ends"))
        << lines[0];
}

// The largest resident size of this test's live services, in kB.
long long servicePeakKb() {
    long long peak = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    const std::string parent = std::to_string(getpid());
    while (const dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string status = readWhole(std::string("/proc/") + e->d_name + "/status");
        if (status.find("Name:\toku-transcoderd\n") == std::string::npos ||
            status.find("\nPPid:\t" + parent + "\n") == std::string::npos) {
            continue;
        }
        const size_t at = status.find("\nVmHWM:");
        if (at != std::string::npos) peak = std::max(peak, atoll(status.c_str() + at + 7));
    }
    closedir(proc);
    return peak;
}

// What a hostile input may cost the service at the test's settings: far
// below what the inputs that once took gigabytes asked.
constexpr long long kHostilePeakKb = 1024 * 1024;
// Ends "within seconds": well before the client's stall bound (30 s) would
// end a service that spins, and past the demuxer's own bound of one read.
constexpr auto kHostileEndBound = 25s;

// Inputs of the kinds the media fuzzer found (and keeps in its corpus), made
// here from good clips, and every kept input itself, each run through the
// service, with a seek into the middle once the run completes: each ends
// within seconds, whole, in an error or refused at once, never in the
// service's death or a stall, and the service's memory stays bounded.
TEST_F(HostileMediaTest, WhatTheFuzzerFoundEndsWithinSecondsInBoundedMemory) {
    enum class Expect { Refused, Error, Complete, Any };
    struct Case {
        std::string name;
        std::string path;
        Expect expect;
        std::string cause;  // in a line naming the source
        int seekMs = 200;   // the middle of the clips
    };
    const std::string folder = testFolder();
    auto make = [&](const std::string& name, const std::string& command) {
        const std::string path = folder + "/" + name;
        const std::string full = "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=10 " + command + " '" + path + "'";
        EXPECT_EQ(0, system(full.c_str())) << full;
        return path;
    };
    // Sound far beyond full scale at 8 kHz, as a broken nellymoser stream
    // decodes to: the AAC encoder spun for minutes on it.
    const std::string loud = make("loud.mkv",
                                  "-f lavfi -i anoisesrc=r=8000:a=1,volume=1000000 -t 2 -c:v mpeg4 -c:a pcm_f32le -ac 1 -shortest");
    const std::string pcm = make("pcm.mkv",
                                 "-f lavfi -i sine=sample_rate=8000 -t 1 -c:v mpeg4 -c:a pcm_s16le -ac 1 -shortest");
    const std::string fragmented = make("fragmented.mp4",
                                        "-f lavfi -i sine=sample_rate=8000 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "
                                        "-movflags frag_keyframe+empty_moov+default_base_moof");
    auto sound = [&](const std::string& name, const std::string& rate, int channels) {
        const std::string path = folder + "/" + name;
        const std::string command = std::string("python3 '") + getenv("OKU_DAMAGED_MEDIA") + "' sound '" + pcm + "' '" + path +
                                    "' --rate " + rate + " --channels " + std::to_string(channels);
        EXPECT_EQ(0, system(command.c_str())) << command;
        return path;
    };
    auto late = [&](const std::string& name, const std::string& seconds) {
        const std::string path = folder + "/" + name;
        const std::string command = std::string("python3 '") + getenv("OKU_DAMAGED_MEDIA") + "' late '" + fragmented + "' '" +
                                    path + "' --seconds " + seconds;
        EXPECT_EQ(0, system(command.c_str())) << command;
        return path;
    };
    std::vector<Case> cases = {
        {"sound beyond full scale", loud, Expect::Complete, "were clipped"},
        {"48 channels at 262,144,001 Hz", sound("rate-262M.mkv", "262144001", 48), Expect::Error, "beyond any real source"},
        {"sound at 0 Hz", sound("rate-0.mkv", "0", 1), Expect::Error, "beyond any real source"},
        {"sound at 1.95 GHz", sound("rate-1.95G.mkv", "1950000000", 1), Expect::Error, "beyond any real source"},
        {"a fragment 300 years on", late("years.mp4", "9466000000"), Expect::Refused, "beyond any real source"},
        {"a fragment 2,147,484 s on", late("days.mp4", "2147484"), Expect::Any, "", 1073742000},
    };
    DIR* kept = opendir(OKU_MEDIA_CORPUS);
    ASSERT_NE(nullptr, kept);
    while (const dirent* e = readdir(kept)) {
        if (e->d_name[0] != '.') cases.push_back({std::string("kept ") + e->d_name, std::string(OKU_MEDIA_CORPUS) + "/" + e->d_name, Expect::Any, ""});
    }
    closedir(kept);

    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        clearClientLog();
        const auto began = std::chrono::steady_clock::now();
        EngineRun run;
        const int status = run.prepareAndStart(row.path);
        if (status == 0) {
            ASSERT_TRUE(run.record->waitFor([&] { return run.record->ended_l(); }, kHostileEndBound));
            // A seek into the middle of what completed, as a player's
            // slider makes.
            if (run.record->count(MEDIA_TRANSCODER_COMPLETE) > 0) {
                if (run.transcoder->seekTo(row.seekMs) == 0) {
                    EXPECT_TRUE(run.record->waitFor(
                        [&] { return run.record->count_l(MEDIA_TRANSCODER_COMPLETE) + run.record->count_l(MEDIA_TRANSCODER_ERROR) > 1; },
                        kHostileEndBound));
                }
            }
        }
        const long long peakKb = servicePeakKb();
        const long long tookMs = millisecondsSince(began);
        EXPECT_LT(tookMs, std::chrono::duration_cast<std::chrono::milliseconds>(kHostileEndBound).count());
        EXPECT_GT(peakKb, 0);
        EXPECT_LT(peakKb, kHostilePeakKb);
        std::vector<Note> notes;
        {
            std::lock_guard<std::mutex> guard(run.record->lock);
            notes = run.record->notes;
        }
        const bool completed = run.record->count(MEDIA_TRANSCODER_COMPLETE) > 0;
        const bool failed = run.record->count(MEDIA_TRANSCODER_ERROR) > 0;
        for (const Note& note : notes) {
            if (note.msg == MEDIA_TRANSCODER_ERROR) {
                EXPECT_NE(MEDIA_TRANSCODER_ERROR_SERVER_DIED, note.ext1) << "the service ended";
            }
        }
        switch (row.expect) {
            case Expect::Refused: EXPECT_EQ(-EINVAL, status); break;
            case Expect::Error: EXPECT_EQ(0, status); EXPECT_TRUE(failed); EXPECT_FALSE(completed); break;
            case Expect::Complete: EXPECT_EQ(0, status); EXPECT_TRUE(completed); EXPECT_FALSE(failed); break;
            case Expect::Any: break;
        }
        if (!row.cause.empty()) {
            const std::vector<std::string> lines = clientLogAbout(row.path);
            ASSERT_EQ(1u, lines.size());
            EXPECT_NE(std::string::npos, lines[0].find(row.cause)) << lines[0];
        }
        std::printf("  %-40s %s in %lld ms, service peak %lld kB\n", row.name.c_str(),
                    status != 0 ? "refused" : completed ? (failed ? "completed, then failed" : "completed") : failed ? "failed" : "?",
                    tookMs, peakKb);
    }
}

// A program stream followed by a terabyte of nothing: its demuxer looks for
// the next start code within one read, through all of it (ffmpeg itself
// reads on for minutes). That read is cut at the demuxer's bound, and the
// run ends in an error saying so, before the client would take the
// service for stalled.
TEST_F(HostileMediaTest, AReadThatNeverEndsEndsTheRunAtItsBound) {
    const std::string folder = testFolder();
    const std::string source = folder + "/hole.mpg";
    // More than the probe reads (5 MB), so that the hole is met by a read.
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 "
                                "-t 4 -c:v mpeg2video -b:v 16M -minrate 16M -maxrate 16M -bufsize 2M -c:a mp2 -f vob '" +
                                source + "' && truncate -s 1T '" + source + "'";
    ASSERT_EQ(0, system(command.c_str()));
    clearClientLog();
    EngineRun run;
    ASSERT_EQ(0, run.prepareAndStart(source));
    ASSERT_TRUE(run.record->waitFor([&] { return run.record->ended_l(); }, kHostileEndBound));
    std::lock_guard<std::mutex> guard(run.record->lock);
    EXPECT_EQ(0u, run.record->count_l(MEDIA_TRANSCODER_COMPLETE));
    ASSERT_EQ(1u, run.record->count_l(MEDIA_TRANSCODER_ERROR));
    for (const Note& note : run.record->notes) {
        if (note.msg == MEDIA_TRANSCODER_ERROR) {
            EXPECT_EQ(MEDIA_TRANSCODER_ERROR_UNKNOWN, note.ext1);
        }
    }
    // Nothing else should copy a terabyte of holes.
    unlink(source.c_str());
    const std::vector<std::string> lines = clientLogAbout(source);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("reading it took more than 10 s: the run ends")) << lines[0];
}

}  // namespace
}  // namespace android
