// The exported functions of the built library: answers without a session,
// argument conversion, widening of the long results, and the one session.

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "FailingAlloc.h"
#include "FakeJni.h"
#include "LogCapture.h"
#include "MTRS.h"
#include "ScriptedEngine.h"
#include "TestFiles.h"
#include "Watchdog.h"

namespace oku_test {
namespace {

using namespace android;
using android::scripted::Call;
using android::scripted::Delivery;
using android::scripted::Note;
using android::scripted::Op;
using android::scripted::Script;

// Pastes a method name onto the prefix under which the JVM looks up the native methods of
// com.oku.transcode.Transcoder, so JNI(stop) calls the exported
// Java_com_oku_transcode_Transcoder_stop.
#define JNI(name) Java_com_oku_transcode_Transcoder_##name

// Drives the exported functions with a fake JNI environment on one side and a scripted engine on
// the other. A test calls through JNI(...), posts notifications or buffers through the script,
// then compares return codes, log lines, string events and engine counts. The library keeps its
// session between calls, not in the fixture, so a session a test leaves behind would make the next
// test's create answer "already done".
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::install();
        LogCapture::clear();
        // Installed before a test calls create, so that the engine the session makes is the
        // scripted one; a test that wants the default client uninstalls it first.
        script = Script::install();
        script->setEstimate(1000000);
        dest.value = dir.path("out.ts");
        // Only a path: nothing is written there unless a test does so itself. The scripted engine
        // accepts that, and the default-client test depends on the file being absent.
        src.value = dir.path("in.mp4");
    }
    void TearDown() override {
        // Leave no session behind for the next test.
        JNI(stop)(jni.env(), nullptr);
        // Has to follow the stop, because release answers TC_ERROR for a started session. Without
        // a session both calls just answer -1, so the results are not checked here.
        JNI(release)(jni.env(), nullptr);
        Script::uninstall();
    }
    // The defaults are values the session accepts, so a test can pass just the arguments it wants
    // refused. Both paths come from the fixture's strings as they stand at the time of the call.
    jint setParam(int w = 640, int h = 480, int bitrate = 2000000) {
        return JNI(setParam)(jni.env(), nullptr, 0, w, h, bitrate, jni.string(&src), jni.string(&dest));
    }
    // Brings the session to the started state. It waits for the STARTED notification to be
    // delivered, so the session has handled it before the test goes on. A failed ASSERT leaves
    // only this helper, not the test that called it.
    void startedSession() {
        ASSERT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
        ASSERT_EQ(TC_OK, setParam());
        ASSERT_EQ(TC_OK, JNI(start)(jni.env(), nullptr));
        ASSERT_TRUE(script->post(Note::plain(MEDIA_TRANSCODER_STARTED)));
        ASSERT_TRUE(script->waitUntilDelivered());
    }

    FakeJni jni;
    ScratchDir dir;
    // Handed to the library by address through jni.string, so a test redirects a path by assigning
    // value before it calls setParam.
    FakeString src;
    FakeString dest;
    std::shared_ptr<Script> script;
};

// Runs each call from a table and compares its complete log output, then checks the one call that
// needs no session.
TEST_F(Bridge, WithoutASessionEveryCallAnswersMinusOneWithItsLine) {
    struct Row {
        // Returning jlong lets the int and the long functions share one table; an int -1 widens to
        // a jlong -1.
        std::function<jlong()> call;
        std::vector<Line> lines;
    };
    JNIEnv* env = jni.env();
    const std::vector<Row> rows = {
        {[&] { return JNI(start)(env, nullptr); }, {{V, "JNI:start"}, {E, "JNI:start - NOT created!"}}},
        {[&] { return JNI(stop)(env, nullptr); }, {{V, "JNI:stop"}, {E, "JNI:stop - NOT created!"}}},
        {[&] { return JNI(seek)(env, nullptr, 5, 6); },
         {{V, "JNI:seek - 5 millisecond, 6 byte"}, {E, "JNI:seek - NOT created!"}}},
        {[&] { return JNI(release)(env, nullptr); }, {{V, "JNI:release"}, {E, "JNI:release - NOT created!"}}},
        {[&] { return JNI(getTranscodingPercent)(env, nullptr); }, {{E, "JNI:getTranscodingPercent - NOT created!"}}},
        {[&] { return JNI(getTranscodingTotalSize)(env, nullptr); },
         {{E, "JNI:getTranscodingTotalSize - NOT created!"}}},
        {[&] { return JNI(getTranscodingCurOffset)(env, nullptr); },
         {{E, "JNI:getTranscodingCurOffset - NOT created!"}}},
        {[&] { return setParam(); }, {{V, "JNI:setParam"}, {E, "JNI:setParam - NOT created!"}}},
    };
    for (size_t i = 0; i < rows.size(); i++) {
        // Cleared for each row because the lines are compared as a whole, not searched.
        LogCapture::clear();
        EXPECT_EQ(-1, rows[i].call()) << i;
        EXPECT_EQ(rows[i].lines, LogCapture::lines()) << i;
    }
    // Both strings were obtained and given back, the source's first.
    const std::vector<FakeJni::Event> events{
        {true, src.value}, {true, dest.value}, {false, src.value}, {false, dest.value}};
    // setParam is the last row and the one that passes strings, so its two gets and two releases
    // are the last four events. The size is checked first because end() - 4 on a shorter vector is
    // undefined.
    const auto all = jni.events();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(events, std::vector<FakeJni::Event>(all.end() - 4, all.end()));
    EXPECT_EQ(0, jni.outstanding());

    LogCapture::clear();
    // The block size is a fixed answer that needs no session: 26320 comes back where the calls
    // above gave -1.
    EXPECT_EQ(26320, JNI(getTranscodingBlockSize)(env, nullptr));
    EXPECT_EQ(std::vector<Line>{(Line{V, "getTranscodingBlockSize, BlockSize=26320 bytes"})}, LogCapture::lines());
    EXPECT_EQ(0, script->enginesMade());
}

TEST_F(Bridge, CreateMakesOneSessionAndASecondCreateChangesNothing) {
    LogCapture::clear();
    EXPECT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
    EXPECT_EQ((Line{V, "JNI:create"}), LogCapture::lines().front());
    EXPECT_TRUE(LogCapture::contains({V, "<<< create success!(state=1)"}));
    // Set between the two creates, so that the start at the end succeeds only if the second create
    // left the session and its parameters alone.
    ASSERT_EQ(TC_OK, setParam());
    LogCapture::clear();
    EXPECT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
    EXPECT_EQ((std::vector<Line>{{V, "JNI:create"}, {E, "JNI:create already done!"}}), LogCapture::lines());
    EXPECT_EQ(1, script->enginesMade());
    EXPECT_EQ(TC_OK, JNI(start)(jni.env(), nullptr)) << "the parameters survived";
}

TEST_F(Bridge, NullStringsReachTheSessionAsNullPaths) {
    ASSERT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
    // Drops earlier events so the whole list can be compared below: a null source must cause
    // neither a get nor a release, leaving just the destination's pair.
    jni.clear();
    EXPECT_EQ(TC_ERROR_MEDIA,
              JNI(setParam)(jni.env(), nullptr, 0, 1280, 720, 4194304, nullptr, jni.string(&dest)));
    EXPECT_TRUE(LogCapture::contains({E, "src_file is NULL!"}));
    EXPECT_EQ((std::vector<FakeJni::Event>{{true, dest.value}, {false, dest.value}}), jni.events());
    EXPECT_EQ(TC_ERROR_MEDIA, JNI(setParam)(jni.env(), nullptr, 0, 1280, 720, 4194304, jni.string(&src), nullptr));
    EXPECT_EQ(TC_ERROR_MEDIA, JNI(setParam)(jni.env(), nullptr, 0, 1280, 720, 4194304, nullptr, nullptr));
    EXPECT_EQ(0, jni.outstanding());
    // Results of the session come back unchanged.
    EXPECT_EQ(TC_ERROR, JNI(setParam)(jni.env(), nullptr, 3, 1280, 720, 4194304, jni.string(&src), jni.string(&dest)));
    // The refusals carry different codes, which shows that the bridge passes on the session's own
    // result and does not fold failures into -1.
    EXPECT_EQ(TC_ERROR_RESOLUTION, setParam(1920, 1080));
    EXPECT_EQ(TC_ERROR_BITRATE, setParam(1280, 720, 1));
}

TEST_F(Bridge, SeekHandsTheSessionTheLowThirtyTwoBitsOfTheByte) {
    startedSession();
    struct Row {
        jlong byte;
        std::string whole;
        std::string low;
    };
    // 4294967301 is 2^32 + 5, so its low 32 bits are 5. 2147483648 is 2^31, which sets just the
    // sign bit and reads as -2147483648. The bridge logs the whole value and the session logs the
    // narrowed one.
    for (const Row& r : {Row{4294967301LL, "4294967301", "5"}, Row{2147483648LL, "2147483648", "-2147483648"},
                         Row{-1, "-1", "-1"}, Row{7, "7", "7"}}) {
        LogCapture::clear();
        EXPECT_EQ(TC_OK, JNI(seek)(jni.env(), nullptr, 1000, r.byte));
        EXPECT_EQ((Line{V, "JNI:seek - 1000 millisecond, " + r.whole + " byte"}), LogCapture::lines().front());
        EXPECT_TRUE(LogCapture::contains({V, "seek(1000 msec, " + r.low + " byte) called"})) << r.whole;
    }
    // One engine call for each of the four rows: a byte value that wraps or is negative does not
    // stop the seek.
    EXPECT_EQ(4u, script->countCalls(Op::SeekTo));
}

TEST_F(Bridge, LongResultsAreTheSessionsIntFiguresWidenedWithTheirSign) {
    // /dev/null takes any amount at no cost, so the count can pass 2 GiB.
    dest.value = "/dev/null";
    // Larger than an int can hold, so the reported total is clamped to 2147483647 while the
    // percentage below still needs the full figure.
    script->setEstimate(3000000000LL);
    startedSession();
    EXPECT_EQ(2147483647, JNI(getTranscodingTotalSize)(jni.env(), nullptr)) << "clamped";
    EXPECT_EQ(0, JNI(getTranscodingCurOffset)(jni.env(), nullptr));

    // Keeps the buffer loop from logging at verbose level. LogCapture::install is called again
    // after the loop because the next check compares a verbose line.
    __android_log_set_minimum_priority(ANDROID_LOG_WARN);  // 81592 buffers
    const int64_t target = 2147483648LL;
    int64_t sent = 0;
    int index = 0;
    while (sent < target) {
        // Full blocks until the remainder: 81591 blocks make 2147475120 bytes, so the last buffer
        // has 8528 and the count lands exactly on 2^31.
        const int length = static_cast<int>(std::min<int64_t>(26320, target - sent));
        ASSERT_TRUE(script->postBuffer(index, nullptr, length, Delivery::InsideCall));
        // Cycles through indexes 0 to 9, the ten buffers of the pool.
        index = (index + 1) % 10;
        sent += length;
    }
    LogCapture::install();
    LogCapture::clear();
    // 2^31 is one more than the largest int, so the session's figure wraps to -2147483648 and the
    // widening keeps that sign. The log line shows the true count in brackets.
    EXPECT_EQ(-2147483648LL, JNI(getTranscodingCurOffset)(jni.env(), nullptr));
    EXPECT_EQ((std::vector<Line>{{V, "getCurOffset, mFileSizeCurrent=-2147483648 bytes (2147483648)"}}),
              LogCapture::lines());
    // 2147483648 * 100 / 3000000000 is 71.58, cut to 71. The wrapped count would give a negative
    // figure and the clamped total would give 100, so the percentage is taken from the unclamped
    // 64-bit values.
    EXPECT_EQ(71, JNI(getTranscodingPercent)(jni.env(), nullptr));
}

TEST_F(Bridge, ReleaseAnswersTheSessionsResultAndLeavesNoSessionEitherWay) {
    startedSession();
    LogCapture::clear();
    // The refusal is passed on, yet the bridge drops its reference all the same, so the stop that
    // follows finds no session.
    EXPECT_EQ(TC_ERROR, JNI(release)(jni.env(), nullptr)) << "started";
    EXPECT_TRUE(LogCapture::contains({E, "transcoder is in start state! stop first!"}));
    EXPECT_EQ(-1, JNI(stop)(jni.env(), nullptr)) << "no session any more";
    // The dropped session lives on for its client; a new one is made beside it.
    EXPECT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
    EXPECT_EQ(2, script->enginesMade());
    EXPECT_EQ(2, script->enginesAlive());
    // The second session was never started, so its release succeeds and its engine goes at once.
    // The one engine still alive belongs to the dropped session.
    EXPECT_EQ(TC_OK, JNI(release)(jni.env(), nullptr));
    EXPECT_EQ(1, script->enginesAlive());
    EXPECT_EQ(-1, JNI(release)(jni.env(), nullptr));
    // The client lets go of the dropped session, which goes with its client.
    script->releaseAllListeners();
    // The listener is let go on the client's own thread, so the end is polled for, with a time
    // limit in case it never comes.
    returnsInTime("the dropped session's end", [&] {
        while (script->enginesAlive() != 0) std::this_thread::yield();
    });
}

TEST_F(Bridge, OverlappingCreatesMakeOneSession) {
    // Holds the threads in a spin until they have been launched, so that their creates overlap
    // instead of running one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 16; i++) {
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            // == binds tighter than +=, so each successful create adds one to the atomic count.
            ok += JNI(create)(jni.env(), nullptr) == TC_OK;
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(16, ok);
    EXPECT_EQ(1, script->enginesMade());
    // The session logs this line on each create of its own, even a repeated one. Seeing it once
    // shows that the other fifteen calls were answered by the bridge and never reached the
    // session.
    EXPECT_EQ(1u, LogCapture::count("Mobile Transcoder JNI version 1.6.0/20131120/4.4"));
}

TEST_F(Bridge, CallThatFoundTheSessionKeepsItWhileAnotherThreadReleasesIt) {
    startedSession();
    // Set before the stop is launched, so the stop is certain to be caught inside the engine.
    script->hold(Op::Stop);
    Background<jint> stop("JNI stop", [&] { return JNI(stop)(jni.env(), nullptr); });
    // The release must not begin before the stop is inside the engine. If it came first it would
    // find a started session and answer TC_ERROR instead of waiting for the stop and succeeding.
    ASSERT_TRUE(script->waitUntilHeld(Op::Stop));
    Background<jint> release("JNI release", [&] { return JNI(release)(jni.env(), nullptr); });
    // Polls go on meanwhile, without waiting for either call.
    returnsInTime("polls during stop and release", [&] {
        JNI(getTranscodingPercent)(jni.env(), nullptr);
        JNI(getTranscodingCurOffset)(jni.env(), nullptr);
        JNI(getTranscodingTotalSize)(jni.env(), nullptr);
    });
    // Lifted only after the polls have returned, which proves that they do not wait for the stop
    // in progress.
    script->releaseHold(Op::Stop);
    EXPECT_EQ(TC_OK, stop.result());
    EXPECT_EQ(TC_OK, release.result());
    EXPECT_EQ(0, script->enginesAlive());
}

TEST_F(Bridge, CreateAnswersErrorWhenNoSessionCanBeMade) {
    // Makes a single nothrow allocation of this size fail, here that of the session object itself.
    // The check that the failure is no longer armed shows that create really met it, and the last
    // create succeeds because it happens once.
    failNextNothrowAllocation(sizeof(MTRS));
    EXPECT_EQ(TC_ERROR, JNI(create)(jni.env(), nullptr));
    EXPECT_FALSE(nothrowFailureArmed());
    EXPECT_EQ(-1, JNI(getTranscodingPercent)(jni.env(), nullptr)) << "no session";
    EXPECT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
}

TEST_F(Bridge, SessionWhoseCreateFailedStaysUntilReleased) {
    // Here the session object is made but its transcoder is not. The bridge keeps the idle
    // session, so a second create answers TC_OK without repairing anything, and setParam is still
    // refused. Only a release followed by a new create gives a usable session.
    failNextNothrowAllocation(sizeof(Transcoder));
    EXPECT_EQ(TC_ERROR, JNI(create)(jni.env(), nullptr));
    EXPECT_TRUE(LogCapture::contains({E, "create( ) : creating transcoder failed!"}));
    LogCapture::clear();
    EXPECT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
    EXPECT_TRUE(LogCapture::contains({E, "JNI:create already done!"}));
    EXPECT_EQ(TC_ERROR, setParam()) << "refused by the idle session";
    EXPECT_EQ(TC_OK, JNI(release)(jni.env(), nullptr));
    EXPECT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
    EXPECT_EQ(TC_OK, setParam());
}

TEST_F(Bridge, DefaultClientAnswersCleanlyForASourceItCannotTake) {
    // Without a script the session created next gets the default client. setParam still accepts
    // the missing source; it is start that finds it cannot be used.
    Script::uninstall();
    ASSERT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
    ASSERT_EQ(TC_OK, setParam());
    EXPECT_EQ(TC_ERROR_MEDIA, JNI(start)(jni.env(), nullptr)) << "the source does not exist";
    EXPECT_EQ(TC_OK, JNI(release)(jni.env(), nullptr));
}

// A session dropped while started, then a new session on the same file (by
// the same path or through another): the old transcoding is ended before
// the new start opens the file, so the new file holds only the new stream.
TEST_F(Bridge, NewStartOnTheFileOfADroppedSessionEndsThatSessionFirst) {
    const std::string linked = dir.path("linked.ts");
    // The first round reuses the same path. The second goes through a hard link, where comparing
    // path strings would not reveal that both names are one file.
    for (const std::string& again : {dest.value, linked}) {
        SCOPED_TRACE(again);
        startedSession();
        const auto old = pattern(26320, 1);
        ASSERT_TRUE(script->postBuffer(script->takeAvailableBuffer(), old.data(), 26320));
        ASSERT_TRUE(script->waitUntilDelivered());
        if (again == linked) {
            // The link can only be made once the old session's start has created the file.
            ASSERT_EQ(0, link(dest.value.c_str(), linked.c_str()));
        }
        ASSERT_EQ(TC_ERROR, JNI(release)(jni.env(), nullptr));
        EXPECT_EQ(1, script->enginesAlive()) << "the dropped session goes on";

        ASSERT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
        FakeString path{again};
        ASSERT_EQ(TC_OK, JNI(setParam)(jni.env(), nullptr, 0, 640, 480, 2000000, jni.string(&src), jni.string(&path)));
        LogCapture::clear();
        ASSERT_EQ(TC_OK, JNI(start)(jni.env(), nullptr));
        EXPECT_TRUE(LogCapture::contains(
            {W, "start( ) : " + again + " is still written by a released session; its transcoding is ended first"}));
        // The one engine left is the new session's; two would mean the old client could still
        // write to the file.
        EXPECT_EQ(1, script->enginesAlive()) << "the dropped session's client is gone";
        ASSERT_TRUE(script->post(Note::plain(MEDIA_TRANSCODER_STARTED)));
        const auto fresh = pattern(5000, 2);
        ASSERT_TRUE(script->postBuffer(script->takeAvailableBuffer(), fresh.data(), 5000));
        ASSERT_TRUE(script->waitUntilDelivered());
        // Exactly the 5000 new bytes: neither the old block of 26320 nor anything written when the
        // old transcoding ended remains.
        EXPECT_EQ(fresh, readFile(again));
        ASSERT_EQ(TC_OK, JNI(stop)(jni.env(), nullptr));
        // The next round begins with create, which would answer "already done" and keep this
        // session if it were still there.
        ASSERT_EQ(TC_OK, JNI(release)(jni.env(), nullptr));
        unlink(linked.c_str());
    }
}

// A destination that is the source itself, by its path or through another
// one, is refused before anything is opened for writing: the source keeps
// its bytes.
TEST_F(Bridge, DestinationThatIsTheSourceIsRefusedAndTheSourceKept) {
    const auto media = pattern(5000, 7);
    {
        FILE* f = fopen(src.value.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(media.size(), fwrite(media.data(), 1, media.size(), f));
        fclose(f);
    }
    // Four names for one file: the path itself, a hard link, a symbolic link and a path with an
    // extra "./". Only the first is equal to the source as a string.
    const std::string hard = dir.path("hard.mp4"), soft = dir.path("soft.mp4"), dotted = dir.path("./in.mp4");
    ASSERT_EQ(0, link(src.value.c_str(), hard.c_str()));
    ASSERT_EQ(0, symlink(src.value.c_str(), soft.c_str()));
    ASSERT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
    for (const std::string& d : {src.value, hard, soft, dotted}) {
        SCOPED_TRACE(d);
        FakeString path{d};
        ASSERT_EQ(TC_OK, JNI(setParam)(jni.env(), nullptr, 0, 640, 480, 2000000, jni.string(&src), jni.string(&path)));
        // Emptied after setParam, so an empty list afterwards shows that the refused start never
        // reached the engine.
        script->clearCalls();
        LogCapture::clear();
        EXPECT_EQ(TC_ERROR_FILE, JNI(start)(jni.env(), nullptr));
        EXPECT_TRUE(LogCapture::contains({E, "Unable to open file: " + d}));
        EXPECT_TRUE(LogCapture::contains({E, d + ": it is the source media, which is not written over"}));
        EXPECT_TRUE(script->calls().empty());
        EXPECT_EQ(media, readFile(src.value));
    }
}

// Destinations that cannot be written: each is refused at once, with the
// path and the cause, and nothing waits (a FIFO without a reader would
// block an open for writing).
TEST_F(Bridge, DestinationsThatCannotBeWrittenAreRefusedAtOnceWithTheirCause) {
    const std::string fifo = dir.path("fifo"), folder = dir.path("folder");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // Each path fails for a different reason: POSIX gives ENXIO for a non-blocking write-only open
    // of a FIFO that has no reader, EISDIR for writing to a directory, and ENOENT when the parent
    // directory is missing.
    const struct {
        std::string path;
        std::string cause;
    } rows[] = {
        {fifo, strerror(ENXIO)},
        {folder, strerror(EISDIR)},
        {dir.path("missing/out.ts"), strerror(ENOENT)},
    };
    ASSERT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        FakeString path{row.path};
        ASSERT_EQ(TC_OK, JNI(setParam)(jni.env(), nullptr, 0, 640, 480, 2000000, jni.string(&src), jni.string(&path)));
        LogCapture::clear();
        // Run on another thread because an open that waited for a FIFO reader would otherwise
        // block the test itself.
        Background<int> started("start on " + row.path, [&] { return JNI(start)(jni.env(), nullptr); });
        EXPECT_EQ(TC_ERROR_FILE, started.result());
        EXPECT_TRUE(LogCapture::contains({E, "Unable to open file: " + row.path}));
        EXPECT_TRUE(LogCapture::contains({E, row.path + ": " + row.cause}));
    }
}

// Java hands out modified UTF-8: a character outside the Basic Multilingual
// Plane comes as a pair of 3-byte surrogates, which the file system does
// not know. The session gets the standard 4-byte form; everything else
// passes byte for byte, and the length limit applies to what the session
// gets.
TEST_F(Bridge, PathsReachTheSessionInTheFileSystemsUtf8) {
    // The same character in both encodings: six bytes as Java gives it, four as the file system
    // expects it.
    const std::string grin = "\xED\xA0\xBD\xED\xB8\x80", grinUtf8 = "\xF0\x9F\x98\x80";
    // Only a high half directly followed by a low half is joined. A lone half, the reverse order,
    // a cut-off sequence and the two-byte NUL stay as they are. The last literal is split before
    // "b" because b is a hex digit and would become part of the \x80 escape.
    const struct {
        const char* name;
        std::string given;
        std::string expected;
    } rows[] = {
        {"pair", "clip-" + grin + ".mp4", "clip-" + grinUtf8 + ".mp4"},
        {"twoPairsAndAtTheEnd", grin + "x" + grin, grinUtf8 + "x" + grinUtf8},
        {"basicPlane", "caf\xC3\xA9 \xE2\x82\xAC.mp4", "caf\xC3\xA9 \xE2\x82\xAC.mp4"},
        {"loneHigh", "a\xED\xA0\xBD.mp4", "a\xED\xA0\xBD.mp4"},
        {"loneLow", "a\xED\xB8\x80.mp4", "a\xED\xB8\x80.mp4"},
        {"lowThenHigh", "a\xED\xB8\x80\xED\xA0\xBD", "a\xED\xB8\x80\xED\xA0\xBD"},
        {"highCutShort", "a\xED\xA0\xBD\xED", "a\xED\xA0\xBD\xED"},
        {"embeddedNul", "a\xC0\x80" "b", "a\xC0\x80" "b"},
    };
    ASSERT_EQ(TC_OK, JNI(create)(jni.env(), nullptr));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeString source{dir.path(row.given)};
        FakeString destination{dir.path("out-" + row.given)};
        jni.clear();
        ASSERT_EQ(TC_OK, JNI(setParam)(jni.env(), nullptr, 0, 640, 480, 2000000, jni.string(&source),
                                       jni.string(&destination)));
        // The events carry the strings as given, so what is released is the characters that were
        // obtained and not the converted copy.
        EXPECT_EQ((std::vector<FakeJni::Event>{{true, source.value},
                                               {true, destination.value},
                                               {false, source.value},
                                               {false, destination.value}}),
                  jni.events());
        script->clearCalls();
        ASSERT_EQ(TC_OK, JNI(start)(jni.env(), nullptr));
        ASSERT_FALSE(script->calls().empty());
        // The source's conversion is seen in the engine's first call, the destination's in the
        // name of the file that start creates.
        EXPECT_EQ(Call(Op::SetInputMedia, 0, 0, dir.path(row.expected)), script->calls().front());
        EXPECT_TRUE(fileExists(dir.path("out-" + row.expected)));
        script->post(Note::plain(MEDIA_TRANSCODER_STARTED));
        ASSERT_TRUE(script->waitUntilDelivered());
        // A stopped session takes new parameters, so one create serves the whole table.
        ASSERT_EQ(TC_OK, JNI(stop)(jni.env(), nullptr));
    }

    // 255 bytes once joined are taken; 256 are not.
    const std::string folder = dir.path("");
    for (size_t converted : {size_t{255}, size_t{256}}) {
        SCOPED_TRACE(converted);
        // The character counts as 4 bytes here because that is its length once joined. As given it
        // has 6, so the source is 257 or 258 bytes long, and a limit applied before the conversion
        // would refuse both.
        const size_t pad = converted - folder.size() - 4;
        FakeString source{folder + std::string(pad, 'a') + grin};
        ASSERT_GT(source.value.size(), size_t{256});
        EXPECT_EQ(converted == 255 ? TC_OK : TC_ERROR_MEDIA,
                  JNI(setParam)(jni.env(), nullptr, 0, 640, 480, 2000000, jni.string(&source), jni.string(&dest)));
    }
}

}  // namespace
}  // namespace oku_test
