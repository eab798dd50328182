// Notification handling: the output file's bytes, completion, errors, the
// seek half of the protocol, and malformed notifications.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "SessionFixture.h"

namespace oku_test {
namespace {

using namespace android;

using Notify = SessionTest;

// Joins the parts in the order given, so an expected file can be written as the buffers and fills
// that make it up. No parts give an empty vector.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The state changes with the notification and not with start() itself: start() leaves its
// in-progress flag set, and MEDIA_TRANSCODER_STARTED clears it. The ext1 value of 7 is arbitrary
// and is expected back in the log line.
TEST_F(Notify, StartedMovesToStartedAndEndsTheStart) {
    configured();
    ASSERT_EQ(TC_OK, session->start());
    LogCapture::clear();
    session->notify(MEDIA_TRANSCODER_STARTED, 7, nullptr);
    EXPECT_EQ((std::vector<Line>{{V, "notify(MEDIA_TRANSCODER_STARTED, ext1=7)"}}), LogCapture::lines());
    EXPECT_EQ(TC_STATE_STARTED, fields().state);
    EXPECT_FALSE(fields().startInProgress);
}

// Follows a whole run through the file: four buffers in order of delivery, then the fill that
// completion appends. The indexes 3, 0, 9, 3 are out of order and repeat on purpose, because a
// buffer's place in the file comes from when it is delivered and not from its index.
TEST_F(Notify, DeliveredBuffersReachTheFileInOrderThenTheFill) {
    started();
    // Seeds 1 to 4 give the buffers different contents, so a swapped or repeated write shows up in
    // the comparison. 26320 is the longest length a buffer may have and is 140 packets of 188
    // bytes; 188 is a single packet, and 5000 is not a whole number of packets.
    const auto a = pattern(26320, 1), b = pattern(188, 2), c = pattern(26320, 3), d = pattern(5000, 4);
    deliver(3, a);
    deliver(0, b);
    deliver(9, c);
    deliver(3, d);
    EXPECT_EQ(concat({a, b, c, d}), readFile(dest));
    // The index kept is that of the last buffer delivered, here 3 again, and not the highest one
    // seen, which was 9.
    EXPECT_EQ(3, fields().bufferIndex);
    const auto calls = script->calls();
    // The script also holds the calls made while the session was started, so the last four are
    // compared. They show that each buffer went back to the client once, in the order it came.
    EXPECT_EQ((std::vector<Call>{{Op::OnBufferAvailable, 3}, {Op::OnBufferAvailable, 0}, {Op::OnBufferAvailable, 9},
                                 {Op::OnBufferAvailable, 3}}),
              std::vector<Call>(calls.end() - 4, calls.end()));
    // The sum is 57828 bytes. The size counter and the write offset must both stand there, since
    // with no seek in between they move together.
    const int64_t data = 26320 + 188 + 26320 + 5000;
    EXPECT_EQ(data, fields().fileSizeCurrent);
    EXPECT_EQ(data, fields().writeOffset);

    LogCapture::clear();
    session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
    EXPECT_EQ(concat({a, b, c, d, markerFill(MARKER_STATUS_OK)}), readFile(dest));
    const auto f = fields();
    EXPECT_TRUE(f.completed);
    // The fill is 102084 bytes, or 543 packets of 188, and counts as part of the file: 57828 +
    // 102084 = 159912. The estimate of 1000000 gives way to that figure, and the log line names
    // both.
    EXPECT_EQ(data + 102084, f.fileSizeCurrent);
    EXPECT_EQ(data + 102084, f.fileSize);
    // Completion neither leaves the started state nor closes the file, which is why the late
    // buffer further down can still be written.
    EXPECT_EQ(TC_STATE_STARTED, f.state);
    EXPECT_TRUE(f.fileOpen);
    EXPECT_EQ((std::vector<Line>{{V, "notify(MEDIA_TRANSCODER_COMPLETE, ext1=0)"},
                                 {V, "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_OK"},
                                 {V, "notify(MEDIA_TRANSCODER_COMPLETE, Total filesize(1000000) updated to the actual "
                                     "filesize(" + std::to_string(data + 102084) + ")"}}),
              LogCapture::lines());

    // A buffer after completion is written behind the fill.
    const auto e = pattern(100, 5);
    deliver(1, e);
    EXPECT_EQ(concat({a, b, c, d, markerFill(MARKER_STATUS_OK), e}), readFile(dest));
}

// A start makes a fresh pool before the client takes it: a buffer of the
// run before, delivered late (here from inside setOutputMedia, before any
// buffer of the new pool is lent), is not written into the new file, which
// would then begin with what the new pool holds there.
TEST_F(Notify, ABufferDeliveredBeforeTheNewPoolIsLentIsNotWritten) {
    started();
    const auto a = pattern(26320, 1);
    deliver(4, a);
    EXPECT_EQ(a, readFile(dest));
    ASSERT_EQ(TC_OK, session->stop());
    // The notification is set to arrive inside the setOutputMedia call of the coming start. Index
    // 4 was valid in the run before, so a check of the index range alone would let the buffer
    // through.
    script->onCall(Op::SetOutputMedia, Note::outputBuffer(4, 26320), Delivery::InsideCall, true);
    LogCapture::clear();
    ASSERT_EQ(TC_OK, session->start());
    EXPECT_EQ(std::vector<uint8_t>(), readFile(dest)) << "the new file took a buffer of the run before";
    EXPECT_TRUE(LogCapture::contains({E, "[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] buffer 4 is not lent to the client: ignored"}));
    session->notify(MEDIA_TRANSCODER_STARTED, 0, nullptr);
    // The index refused a moment ago is taken once MEDIA_TRANSCODER_STARTED has arrived. The
    // refusal therefore depends on whether the buffer is lent and leaves no lasting mark on it.
    const auto b = pattern(188, 2);
    deliver(4, b);
    EXPECT_EQ(b, readFile(dest)) << "a buffer of the new pool, once lent, is written from the file's start";
}

// Covers two ends of the completion path: a final size that equals the estimate, and a session
// that has no file to take the fill.
TEST_F(Notify, CompletionAtTheExpectedSizeLogsNoSizeLineAndWithoutAFileWritesNothing) {
    started();
    // The first figure is the expected size and the second the bytes counted so far. With 0
    // counted, the fill brings the count to exactly 102084, the expected size, so there is nothing
    // to correct and the size line is left out.
    MTRSInspector::setFigures(*session, 102084, 0);
    LogCapture::clear();
    session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
    EXPECT_EQ(2u, LogCapture::lines().size());

    ASSERT_EQ(TC_OK, session->stop());
    // stop() has closed the file and left the started state. Forcing the state back gives a
    // session that is started but has no file, a combination the ordinary calls here do not
    // produce.
    MTRSInspector::setState(*session, TC_STATE_STARTED);
    MTRSInspector::setFigures(*session, 5000, 3000);
    LogCapture::clear();
    session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
    EXPECT_EQ((std::vector<Line>{{V, "notify(MEDIA_TRANSCODER_COMPLETE, ext1=0)"},
                                 {E, "notify(MEDIA_TRANSCODER_COMPLETE, NULL file pointer!)"},
                                 {V, "notify(MEDIA_TRANSCODER_COMPLETE, Total filesize(5000) updated to the actual "
                                     "filesize(3000)"}}),
              LogCapture::lines());
    // No fill was written, so nothing is added to the count: the total becomes the 3000 bytes
    // counted, not 3000 + 102084. The run still counts as completed.
    EXPECT_EQ(3000, fields().fileSize);
    EXPECT_TRUE(fields().completed);
}

// Completion replaces the estimate with the real size: 5000000 expected, 3000000 counted, and
// 3000000 + 102084 = 3102084 afterwards in both fields.
TEST_F(Notify, CompletionRaisesAnEstimateBelowTheDataToo) {
    started();
    MTRSInspector::setFigures(*session, 5000000, 3000000);
    // The file holds what the count says, as the completion checks: bytes
    // on disk, not a hole, which would be a file cut while it was written.
    {
        // The file is rewritten through a second stream while the session keeps its own open. The
        // inner scope closes this stream, and so flushes it, before the completion looks at the
        // file.
        std::ofstream out(dest, std::ios::binary | std::ios::trunc);
        out << std::string(3000000, '\0');
    }
    session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
    EXPECT_EQ(3102084, fields().fileSizeCurrent);
    EXPECT_EQ(3102084, fields().fileSize);
    // 101 is the value for a completed run. It lies above 100, which a run still in progress can
    // reach when its data meets or passes the estimate.
    EXPECT_EQ(101, session->getProgress());
}

// One row per sub-code: what the client is asked to do and the first line.
struct ErrorCase {
    const char* name;
    int ext1;
    int reason;
    std::string line;
    // Compared with the script in order, and also used to build the expected log, since each call
    // is logged with a line before and a line after it.
    std::vector<Call> clientCalls;
    int stateAfter;
    int32_t status;
};

class Errors : public SessionTest, public ::testing::WithParamInterface<ErrorCase> {};

// Runs the error path once for each row, with 1000 bytes already in the file, and checks the
// client calls, the log, the file and the flags that path leaves.
TEST_P(Errors, StopResetFillAndFlagsByTheSubCode) {
    const ErrorCase& c = GetParam();
    started();
    const auto data = pattern(1000, 9);
    deliver(2, data);
    // Set by hand because a started session no longer has a start in progress. Without it, the
    // check that the error clears the flag would pass even if nothing cleared it.
    MTRSInspector::setStartInProgress(*session, true);
    script->clearCalls();
    LogCapture::clear();
    error(c.ext1, c.reason);

    EXPECT_EQ(c.clientCalls, script->calls());
    // The error line comes first, then a pair of lines for each client call in the order of the
    // row. A row without client calls, such as serverDied, expects the error line alone here.
    std::vector<Line> expected{{E, c.line}};
    for (const Call& call : c.clientCalls) {
        if (call.op == Op::Stop) {
            expected.push_back({V, ">> stop( )"});
            expected.push_back({V, "<< stop( ) success!"});
        } else {
            expected.push_back({V, ">> reset( )"});
            expected.push_back({V, "<< reset( ) success!"});
        }
    }
    const auto lines = LogCapture::lines();
    // The one extra line is the fill's, logged last. Its priority is checked here and its text in
    // other tests. The assertion on the size also keeps the range that ends at end() - 1 valid.
    ASSERT_EQ(expected.size() + 1, lines.size());
    EXPECT_EQ(expected, std::vector<Line>(lines.begin(), lines.end() - 1));
    EXPECT_EQ(E, lines.back().priority);

    // The data written before the error stays in front of the fill. The count is then 1000 +
    // 102084 = 103084, while the estimate stays at 1000000, unlike after a completion.
    EXPECT_EQ(concat({data, markerFill(c.status)}), readFile(dest));
    const auto f = fields();
    EXPECT_EQ(c.stateAfter, f.state);
    EXPECT_EQ(c.reason, f.errorReason);
    EXPECT_TRUE(f.error);
    EXPECT_TRUE(f.completed);
    EXPECT_FALSE(f.startInProgress);
    EXPECT_FALSE(f.waitingSeekComplete);
    EXPECT_TRUE(f.fileOpen) << "error handling leaves the file open";
    // The pool of ten buffers outlives the error, so buffers that arrive later can still be taken
    // and handed back.
    EXPECT_EQ(10u, f.buffers);
    EXPECT_EQ(1000 + 102084, f.fileSizeCurrent);
    EXPECT_EQ(1000000, f.fileSize) << "the estimate is not touched";
    // -1 stands for a failed run and takes the place of a percentage, whatever amount of data was
    // written.
    EXPECT_EQ(-1, session->getProgress());
}

// The four reasons map to four different fill statuses. startFail resets the client without
// stopping it first. serverDied makes no client call and so stays in the started state, while the
// rows with a reset end in the ready state. The code 7 has no name, is logged with its number and
// is handled like the unknown error.
INSTANTIATE_TEST_SUITE_P(
    Table, Errors,
    ::testing::Values(
        ErrorCase{"unknown", MEDIA_TRANSCODER_ERROR_UNKNOWN, -4100,
                  "notify(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_UNKNOWN, reason=-4100)",
                  {{Op::Stop}, {Op::Reset}}, TC_STATE_READY, MARKER_STATUS_UNKNOWN_ERROR},
        ErrorCase{"startFail", MEDIA_TRANSCODER_START_FAIL, -4011,
                  "notify(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_START_FAIL, reason=-4011)", {{Op::Reset}},
                  TC_STATE_READY, MARKER_STATUS_CODEC_ALLOC},
        ErrorCase{"serverDied", MEDIA_TRANSCODER_ERROR_SERVER_DIED, -4013,
                  "notify(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED, reason=-4013)", {},
                  TC_STATE_STARTED, MARKER_STATUS_RESOURCE_DEPLETED},
        ErrorCase{"undefined", 7, -4012, "notify(MEDIA_TRANSCODER_ERROR, UNDEFINED_ERROR(7), reason=-4012)",
                  {{Op::Stop}, {Op::Reset}}, TC_STATE_READY, MARKER_STATUS_DRM_PLAYING}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// An error that carries reason 0 must not end the file with the status of
// success: a reader of the file would take the stream for whole.
TEST_F(Notify, ErrorWithReasonZeroEndsWithTheUnknownErrorStatus) {
    started();
    const auto data = pattern(1000, 9);
    deliver(2, data);
    // The two codes take different ways through the error path, one with stop and reset and one
    // with no client call. They run on the same session, so the second fill lands behind the
    // first.
    for (int ext1 : {MEDIA_TRANSCODER_ERROR_UNKNOWN, MEDIA_TRANSCODER_ERROR_SERVER_DIED}) {
        SCOPED_TRACE(ext1);
        LogCapture::clear();
        // The file is read again on each pass because it has grown by a fill of 102084 bytes since
        // the last one.
        const auto before = readFile(dest);
        error(ext1, MEDIA_TRANSCODER_ERROR_REASON_OK);
        EXPECT_EQ(concat({before, markerFill(MARKER_STATUS_UNKNOWN_ERROR)}), readFile(dest));
        EXPECT_TRUE(LogCapture::contains({E, "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR"}));
        EXPECT_TRUE(LogCapture::contains(
            {E, "notify(MEDIA_TRANSCODER_ERROR) : no reason given, taken as MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR"}));
        // The status of success must be missing from the log as well, not merely be followed by
        // the corrected one.
        EXPECT_EQ(0u, LogCapture::count("[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_OK"));
        EXPECT_EQ(MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR, fields().errorReason);
        EXPECT_EQ(-1, session->getProgress());
    }
    // The fills that later buffers add carry the same status.
    const auto before = readFile(dest);
    // This buffer's 26320 bytes are dropped and a third fill takes their place, so the file ends
    // at 1000 + 3 * 102084 = 307252 bytes.
    deliver(3, pattern(26320, 1));
    EXPECT_EQ(concat({before, markerFill(MARKER_STATUS_UNKNOWN_ERROR)}), readFile(dest));
}

// The client refuses both calls, and that changes nothing but their log lines: reset() is still
// tried after stop() has failed, the session still goes to the ready state and the fill is still
// written.
TEST_F(Notify, FailingStopAndResetAfterAnErrorAreLoggedAndTheFillFollows) {
    started();
    script->answer(Op::Stop, -3);
    script->answer(Op::Reset, -4);
    LogCapture::clear();
    error(MEDIA_TRANSCODER_ERROR_UNKNOWN, -4100);
    EXPECT_EQ((std::vector<Line>{{E, "notify(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_UNKNOWN, reason=-4100)"},
                                 {V, ">> stop( )"},
                                 {E, "<< stop( ) returned: -3"},
                                 {V, ">> reset( )"},
                                 {E, "<< reset( ) returned: -4"},
                                 {E, "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR"}}),
              LogCapture::lines());
    EXPECT_EQ(TC_STATE_READY, fields().state);
    EXPECT_EQ(markerFill(MARKER_STATUS_UNKNOWN_ERROR), readFile(dest));
}

// A missing payload and a missing file meet in one notification. The reason falls back to -4100,
// and the error is recorded although there is nowhere to write a fill.
TEST_F(Notify, ErrorWithoutPayloadTakesTheUnknownReasonAndWithoutFileLogsIt) {
    started();
    ASSERT_EQ(TC_OK, session->stop());
    // stop() closes the file, and the forced state makes the session look started again without
    // one.
    MTRSInspector::setState(*session, TC_STATE_STARTED);
    LogCapture::clear();
    session->notify(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED, nullptr);
    EXPECT_EQ((std::vector<Line>{{E, "notify(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED, reason=-4100)"},
                                 {E, "[MEDIA_TRANSCODER_ERROR] NULL file pointer!"}}),
              LogCapture::lines());
    EXPECT_EQ(-4100, fields().errorReason);
    EXPECT_TRUE(fields().error);
}

// Once a run has failed, a buffer serves as the occasion for one more fill: its own bytes are
// dropped, and it is handed back to the client like any other.
TEST_F(Notify, EveryBufferAfterAnErrorAddsAFillInsteadOfItsData) {
    started();
    ASSERT_EQ(TC_OK, session->seek(0, 0));
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);  // a rewind armed, then the error
    ASSERT_TRUE(fields().rewindPending);
    // The server-died code makes no client call, so the session stays started. The reason -4012 is
    // the one whose fill has the status MARKER_STATUS_DRM_PLAYING.
    error(MEDIA_TRANSCODER_ERROR_SERVER_DIED, -4012);
    script->clearCalls();
    LogCapture::clear();
    for (int i : {4, 5, 6}) deliver(i, pattern(26320, 7));
    const auto fill = markerFill(MARKER_STATUS_DRM_PLAYING);
    std::vector<uint8_t> fills;
    // One fill comes from the error itself and three from the buffers 4, 5 and 6, so the file
    // holds 4 * 102084 = 408336 bytes.
    for (int i = 0; i < 4; i++) fills.insert(fills.end(), fill.begin(), fill.end());
    EXPECT_EQ(fills, readFile(dest)) << "fills appended, no rewind performed";
    EXPECT_EQ((std::vector<Call>{{Op::OnBufferAvailable, 4}, {Op::OnBufferAvailable, 5}, {Op::OnBufferAvailable, 6}}),
              script->calls());
    EXPECT_EQ(3u, LogCapture::count("[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] MEDIA_TRANSCODER_ERROR_UNKNOWN state"));
    const auto f = fields();
    EXPECT_EQ(4 * 102084, f.fileSizeCurrent);
    EXPECT_EQ(f.fileSizeCurrent, f.writeOffset);
    EXPECT_EQ(6, f.bufferIndex);
    // The rewind stays armed because the error path does not reach it. Had it been carried out, a
    // fill would have gone over the start of the file and the file would be shorter than four
    // fills.
    EXPECT_TRUE(f.rewindPending);
    EXPECT_EQ(-1, session->getProgress());
}

// A completion that answers no waiting seek must change nothing. If it armed a rewind, the next
// buffer would be written from offset 0, over the first, and the file would hold 26320 bytes
// instead of 52640.
TEST_F(Notify, LateSeekCompleteArmsNoRewind) {
    started();
    deliver(0, pattern(26320, 1));
    LogCapture::clear();
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
    EXPECT_EQ((std::vector<Line>{{V, "notify(MEDIA_TRANSCODER_SEEK_COMPLETE, ext1=0)"},
                                 {E, "notify(MEDIA_TRANSCODER_SEEK_COMPLETE) : no seek is waiting, ignored"}}),
              LogCapture::lines());
    EXPECT_FALSE(fields().rewindPending);
    deliver(1, pattern(26320, 2));
    auto expected = pattern(26320, 1);
    const auto second = pattern(26320, 2);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, readFile(dest)) << "the second buffer is not written over the first";
}

// The wait begins even when the client refuses the seek and seek() returns TC_ERROR. Buffer 0 is
// therefore dropped, and a later seek completion, whatever its cause, ends the wait and lets
// buffer 1 in at the start of the file.
TEST_F(Notify, RefusedSeekWaitsForAnyCompletion) {
    started();
    script->answerOnce(Op::SeekTo, 1, -1);
    ASSERT_EQ(TC_ERROR, session->seek(1000, 0));
    deliver(0, pattern(100, 1));
    EXPECT_TRUE(readFile(dest).empty());
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
    deliver(1, pattern(100, 2));
    EXPECT_EQ(pattern(100, 2), readFile(dest));
}

// Goes through both halves of a seek. seek() empties the file at once and starts the wait, during
// which data is dropped; the completion arms the rewind, and the next buffer carries it out.
TEST_F(Notify, SeekHalfDropsDataUntilCompleteThenRewindsToZero) {
    started();
    deliver(0, pattern(3000, 1));
    ASSERT_EQ(TC_OK, session->seek(10000, 0));
    EXPECT_TRUE(readFile(dest).empty());
    LogCapture::clear();
    deliver(1, pattern(2000, 2));
    EXPECT_EQ((std::vector<Line>{{E, "### waiting MEDIA_TRANSCODER_SEEK_COMPLETE, ignoring DATA"}}), LogCapture::lines());
    EXPECT_TRUE(readFile(dest).empty());
    EXPECT_EQ(0, fields().fileSizeCurrent);
    EXPECT_EQ(fields().writeOffset, fields().fileSizeCurrent);
    // A dropped buffer still goes back to the client. If it were kept, the pool would run short
    // during a long wait.
    EXPECT_EQ(Call(Op::OnBufferAvailable, 1), script->calls().back());

    MTRSInspector::setFlags(*session, false, true);  // completed meanwhile
    LogCapture::clear();
    // The completion ends the wait and clears the completed flag set just above, because the run
    // goes on after a seek. It does not move the write offset itself; that waits for the next
    // buffer.
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 3, nullptr);
    EXPECT_EQ((std::vector<Line>{{V, "notify(MEDIA_TRANSCODER_SEEK_COMPLETE, ext1=3)"}}), LogCapture::lines());
    auto f = fields();
    EXPECT_TRUE(f.rewindPending);
    EXPECT_FALSE(f.waitingSeekComplete);
    EXPECT_FALSE(f.completed);

    LogCapture::clear();
    const auto next = pattern(4000, 3);
    deliver(2, next);
    // front() on an empty vector is undefined, so this check has to end the test first.
    ASSERT_FALSE(LogCapture::lines().empty());
    EXPECT_EQ((Line{E, "seek success to 0 byte"}), LogCapture::lines().front());
    // The file holds the 4000 bytes that followed the seek and nothing of the 3000 before it or
    // the 2000 in between. The offset and the count start again from zero with them.
    EXPECT_EQ(next, readFile(dest));
    f = fields();
    EXPECT_EQ(4000, f.writeOffset);
    EXPECT_EQ(4000, f.fileSizeCurrent);
    EXPECT_FALSE(f.rewindPending);
}

TEST_F(Notify, RewindWithoutAFileLogsTheNullFileLineTwice) {
    started();
    ASSERT_EQ(TC_OK, session->seek(0, 0));
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
    // The handle is closed before the session is made to forget it, since the pointer can't be
    // fetched afterwards. Forgetting it also keeps the session from closing the same handle a
    // second time.
    fclose(MTRSInspector::file(*session));
    MTRSInspector::forgetFile(*session);
    LogCapture::clear();
    deliverRaw(0, 100);
    // One buffer with a rewind pending gives the line twice. The rewind is used up all the same,
    // the offset stays at 0, and the buffer is handed back.
    EXPECT_EQ(2u, LogCapture::count("[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] NULL file pointer!"));
    EXPECT_EQ(Call(Op::OnBufferAvailable, 0), script->calls().back());
    EXPECT_FALSE(fields().rewindPending);
    EXPECT_EQ(0, fields().writeOffset);
}

// Progress is the count after the buffer as a percentage of the estimate, with the fraction cut
// off: 26320 of 1000000 is 2.6 percent and gives 2.
TEST_F(Notify, ProgressFollowsTheBytesAgainstTheEstimate) {
    started();
    struct Row {
        int64_t expected;
        int64_t before;
        int length;
        int progress;
        // The estimate after the buffer. It differs from the one before when the data has passed
        // it, as in the third row: 990000 + 26320 = 1016320. The estimate rises to that figure,
        // and progress is 100.
        int64_t expectedAfter;
    };
    // 999999 of 1000000 must stay at 99, so rounding up would fail the second row. The last row
    // has an estimate of 0, which must give 0 and not a division by zero.
    const Row rows[] = {
        {1000000, 0, 26320, 2, 1000000},
        {1000000, 973679, 26320, 99, 1000000},   // 999999 of 1000000
        {1000000, 990000, 26320, 100, 1016320},  // past the estimate: raised
        {0, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        MTRSInspector::setFigures(*session, r.expected, r.before);
        LogCapture::clear();
        deliver(0, pattern(r.length, 1));
        EXPECT_EQ(r.progress, fields().progress) << r.before;
        EXPECT_EQ(r.expectedAfter, fields().fileSize);
        // Derived from the row, so the same check demands the log line where the estimate rises
        // and its absence where it does not.
        const bool raised = r.expectedAfter != r.expected;
        EXPECT_EQ(raised, LogCapture::contains({V, "[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] Total filesize(" +
                                                       std::to_string(r.before + r.length) +
                                                       ") exceeded the estimated filesize(" +
                                                       std::to_string(r.expected) + ")"}));
    }
}

// Zero is a valid length and not a malformed one. Nothing is written, but the buffer must still go
// back or the client would lose it.
TEST_F(Notify, EmptyBufferWritesNothingAndIsHandedBack) {
    started();
    deliver(5, {});
    EXPECT_TRUE(readFile(dest).empty());
    EXPECT_EQ(Call(Op::OnBufferAvailable, 5), script->calls().back());
    EXPECT_EQ(0, fields().writeOffset);
}

// By the time the hand-back is refused, the data is already in the file, so its 10 bytes stay
// counted and the refusal does not turn into an error of the run.
TEST_F(Notify, RefusedHandBackIsLoggedOnly) {
    started();
    script->answer(Op::OnBufferAvailable, -11);
    LogCapture::clear();
    deliver(0, pattern(10, 1));
    EXPECT_TRUE(LogCapture::contains({E, "<< onBufferAvailable( ) returned: -11"}));
    EXPECT_EQ(10, fields().fileSizeCurrent);
}

// Codes the session does not know fall into two groups: an unknown message is passed over without
// a line, while an unknown ext1 of MEDIA_TRANSCODER_INFO is logged as an error.
TEST_F(Notify, UnknownCodesAreIgnoredOrLogged) {
    started();
    script->clearCalls();
    for (int msg : {0, 5, 300, -1}) {
        LogCapture::clear();
        const auto before = fields();
        session->notify(msg, 3, nullptr);
        EXPECT_TRUE(LogCapture::lines().empty()) << msg;
        EXPECT_EQ(before.state, fields().state);
    }
    LogCapture::clear();
    session->notify(MEDIA_TRANSCODER_INFO, 9, nullptr);
    EXPECT_EQ((std::vector<Line>{{E, "notify(MEDIA_TRANSCODER_INFO, UNKNOWN ext1=9)"}}), LogCapture::lines());
    LogCapture::clear();
    session->notify(MEDIA_TRANSCODER_BUFFERING_UPDATE, 55, nullptr);
    EXPECT_EQ((std::vector<Line>{{V, "notify(MEDIA_TRANSCODER_BUFFERING_UPDATE, ext1=55)"}}), LogCapture::lines());
    // Gives the session a last buffer index, which the underrun line right after must name.
    deliver(4, pattern(10, 1));
    LogCapture::clear();
    session->notify(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_BUFFER_UNDERRUN, nullptr);
    EXPECT_EQ((std::vector<Line>{{V, "[MEDIA_TRANSCODER_INFO_BUFFER_UNDERRUN] idx(4)"}}), LogCapture::lines());
    LogCapture::clear();
    session->notify(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_NOT_SEEKABLE, nullptr);
    EXPECT_EQ((std::vector<Line>{{V, "[MEDIA_TRANSCODER_INFO_NOT_SEEKABLE]"}}), LogCapture::lines());
    EXPECT_FALSE(fields().seekable);
    // The script was cleared at the start, so this covers the whole test: the one call is the
    // hand-back of buffer 4, and none of the other notifications reached the client.
    EXPECT_EQ(1u, script->calls().size());
}

// Malformed output notifications: nothing is read, written or counted.
struct MalformedCase {
    const char* name;
    // Written to the parcel in order as index and length. A list that is too short leaves out the
    // length, or both, and the value left out is logged as -1.
    std::vector<int32_t> payload;
    // Tells a null parcel from one that is there but empty; both must be refused in the same way.
    bool hasPayload;
    std::string line;
    // True where the index is usable and the length is not: the buffer is known, so it still has
    // to go back. Such a row needs at least one payload value, because the test reads the index
    // from payload[0].
    bool handedBack;
};

class Malformed : public SessionTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, IsLoggedAndChangesNothing) {
    const MalformedCase& c = GetParam();
    started();
    // A good buffer first gives the file, offset, count and index values other than zero, so a
    // refused notification that reset one of them would be noticed.
    deliver(1, pattern(100, 1));
    const auto before = fields();
    script->clearCalls();
    LogCapture::clear();
    Parcel p;
    for (int32_t v : c.payload) p.writeInt32(v);
    // Writing leaves the parcel's position at its end. Without this step the session would read
    // nothing, and the rows with values would look like the empty one.
    p.setDataPosition(0);
    session->notify(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, c.hasPayload ? &p : nullptr);
    EXPECT_EQ((std::vector<Line>{{E, "[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] malformed notification ignored " + c.line}}),
              LogCapture::lines());
    EXPECT_EQ(pattern(100, 1), readFile(dest));
    const auto after = fields();
    EXPECT_EQ(before.writeOffset, after.writeOffset);
    EXPECT_EQ(before.fileSizeCurrent, after.fileSizeCurrent);
    EXPECT_EQ(before.progress, after.progress);
    EXPECT_EQ(before.bufferIndex, after.bufferIndex);
    if (c.handedBack) {
        EXPECT_EQ((std::vector<Call>{{Op::OnBufferAvailable, c.payload[0]}}), script->calls());
    } else {
        EXPECT_TRUE(script->calls().empty());
    }
}

// Both limits are tried from outside. The pool has ten buffers, so index 10 is the first that is
// too high, and a length of 26321 is one byte more than a buffer holds. INT32_MAX and the negative
// values guard against an index or length that is used before it is checked.
INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    ::testing::Values(MalformedCase{"noPayload", {}, false, "(index=-1, length=-1)", false},
                      MalformedCase{"emptyPayload", {}, true, "(index=-1, length=-1)", false},
                      MalformedCase{"indexOnly", {2}, true, "(index=2, length=-1)", true},
                      MalformedCase{"indexTen", {10, 100}, true, "(index=10, length=100)", false},
                      MalformedCase{"indexNegative", {-1, 100}, true, "(index=-1, length=100)", false},
                      MalformedCase{"indexHuge", {INT32_MAX, 100}, true, "(index=2147483647, length=100)", false},
                      MalformedCase{"lengthNegative", {3, -1}, true, "(index=3, length=-1)", true},
                      MalformedCase{"lengthTooLong", {3, 26321}, true, "(index=3, length=26321)", true}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

// The accepted side of the limits in the table above: the last index, 9, with the full length of
// 26320.
TEST_F(Notify, FullBufferLengthIsAccepted) {
    started();
    deliver(9, pattern(26320, 4));
    EXPECT_EQ(26320u, readFile(dest).size());
}

// On Linux, /dev/full opens like a file but fails writes with ENOSPC, which makes a full disk
// without filling one. The bytes that did not arrive must not be counted, and the run must fail
// with reason -4013.
TEST_F(Notify, WriteThatDoesNotReachTheFileFailsTheTranscodingInsteadOfCountingIt) {
    configured();
    // Replaces the destination set by configured(). It has to come before start(), since setParam
    // is refused once the session is started.
    ASSERT_EQ(TC_OK, session->setParam(0, 640, 480, 2000000, src.c_str(), "/dev/full"));
    ASSERT_EQ(TC_OK, session->start());
    session->notify(MEDIA_TRANSCODER_STARTED, 0, nullptr);
    LogCapture::clear();
    deliver(0, pattern(26320, 1));
    EXPECT_TRUE(LogCapture::contains({E, "Unable to write 26320 bytes to /dev/full: No space left on device"}));
    auto f = fields();
    EXPECT_EQ(0, f.writeOffset);
    EXPECT_EQ(0, f.fileSizeCurrent);
    EXPECT_TRUE(f.error);
    EXPECT_TRUE(f.completed);
    EXPECT_EQ(-4013, f.errorReason);
    EXPECT_EQ(TC_STATE_STARTED, f.state) << "the client is left to the application's stop";
    EXPECT_EQ(-1, session->getProgress());
    // The buffer goes back even though its write failed, because the client still owns it.
    EXPECT_EQ(Call(Op::OnBufferAvailable, 0), script->calls().back());

    // The next buffer takes the error path, whose fill does not reach the
    // file either.
    LogCapture::clear();
    deliver(1, pattern(100, 2));
    EXPECT_TRUE(LogCapture::contains({E, "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED"}));
    EXPECT_TRUE(LogCapture::contains(
        {E, "Unable to write the marker fill (102084 bytes) to /dev/full: No space left on device"}));
    f = fields();
    EXPECT_EQ(0, f.fileSizeCurrent);
    EXPECT_EQ(TC_OK, session->stop());
}

// Another program changes the destination while the run goes on: the end
// of the run finds it, and the run ends as the failed write it is.
struct ChangedDestination {
    const char* name;
    // Runs in the middle of the run, after two buffers. The assertions inside these functions
    // leave just the function when they fail, so the test itself goes on.
    std::function<void(const std::string& dest)> change;
    const char* line;  // after the destination's path
    bool writtenOn = false;  // a buffer comes after the change
};

class DestinationChanged : public SessionTest, public ::testing::WithParamInterface<ChangedDestination> {};

// The damage is found when the completion arrives. The run then turns into a failed one, with -1
// as progress, -4013 as reason and a fill of the failed status instead of that of success.
TEST_P(DestinationChanged, TheRunEndsAsAFailedWrite) {
    const ChangedDestination& c = GetParam();
    started();
    deliver(0, pattern(26320, 1));
    deliver(1, pattern(26320, 2));
    // Read through a descriptor of our own, which outlives a removal.
    const int reader = open(dest.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    c.change(dest);
    // The third buffer goes to offset 52640, where the session left off, and not to the new end of
    // the file.
    if (c.writtenOn) deliver(2, pattern(26320, 3));
    LogCapture::clear();
    session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
    const std::string line = dest + c.line;
    EXPECT_TRUE(LogCapture::contains({E, line})) << line;
    EXPECT_EQ(-1, session->getProgress());
    EXPECT_EQ(-4013, fields().errorReason);
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    // pread takes its offset from the bytes gathered so far and ignores the descriptor's own
    // position. The loop ends at end of file, where pread returns 0, or on an error, where it
    // returns -1.
    for (ssize_t n; (n = pread(reader, chunk, sizeof(chunk), static_cast<off_t>(bytes.size()))) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    close(reader);
    const auto fill = markerFill(MARKER_STATUS_RESOURCE_DEPLETED);
    // Guards the subtraction below: a file shorter than the fill would put the iterator before the
    // beginning. Just the end is compared, because what stands before the fill differs from row to
    // row.
    ASSERT_GE(bytes.size(), fill.size());
    EXPECT_TRUE(std::equal(fill.begin(), fill.end(), bytes.end() - static_cast<long>(fill.size())))
        << "the file ends with the fill of a failed write";
    EXPECT_EQ(TC_OK, session->stop());
}

// In the first two rows the file is gone or too short: 1000 bytes against 2 * 26320 = 52640. In
// the last two the size is no help, since the third buffer brings the file to the full 78960
// bytes, so the loss has to be found in what the file holds at its start.
INSTANTIATE_TEST_SUITE_P(
    Table, DestinationChanged,
    ::testing::Values(
        ChangedDestination{"removed", [](const std::string& d) { ASSERT_EQ(0, unlink(d.c_str())); },
                           " was removed while it was written: the run ends as a failed write"},
        ChangedDestination{"cutShort", [](const std::string& d) { ASSERT_EQ(0, truncate(d.c_str(), 1000)); },
                           " holds 1000 bytes, fewer than the 52640 written to it: the run ends as a failed write"},
        // The stream goes on at its own offset: the file grows back to its
        // whole length, with a hole where it began.
        ChangedDestination{"cutToNothingAndWrittenOn", [](const std::string& d) { ASSERT_EQ(0, truncate(d.c_str(), 0)); },
                           " was cut while it was written: the run ends as a failed write", true},
        // What a file system without holes (FAT) makes of the same: zeros on
        // disk where the stream began.
        ChangedDestination{"startZeroedOnDiskAndWrittenOn",
                           [](const std::string& d) {
                               const int fd = open(d.c_str(), O_WRONLY | O_CLOEXEC);
                               ASSERT_GE(fd, 0);
                               const std::vector<uint8_t> zeros(4096, 0);
                               ASSERT_EQ(4096, pwrite(fd, zeros.data(), zeros.size(), 0));
                               close(fd);
                           },
                           " was cut while it was written: the run ends as a failed write", true}),
    [](const ::testing::TestParamInfo<ChangedDestination>& info) { return info.param.name; });

// A file system that takes part of a buffer and then nothing (here the file
// size limit): the file is cut back to the whole packets counted, the fill
// that cannot be written either is tried once, and no later buffer tries it
// or says so again.
TEST_F(Notify, AWriteThatStopsHalfwayLeavesWholePacketsAndTheFillIsNotRetried) {
    started();
    struct rlimit before;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    // Going over the limit raises SIGXFSZ, which ends the process by default. While it is ignored,
    // the write fails with an error instead, and that is the case wanted here.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = before;
    // The limit is 52740 bytes: two buffers end at 52640, which leaves 100 for the third. The soft
    // limit alone is lowered, so the process may raise it again afterwards.
    limit.rlim_cur = 2 * 26320 + 100;  // the third buffer gets 100 bytes in
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    deliver(0, pattern(26320, 1));
    deliver(1, pattern(26320, 2));
    deliver(2, pattern(26320, 3));
    EXPECT_EQ(2u * 26320, readFile(dest).size()) << "cut back to the bytes counted";
    LogCapture::clear();
    // The fill of 102084 bytes would start at 52640 and has the same 100 bytes of room, so it too
    // is torn and cut off again.
    deliver(3, pattern(26320, 4));  // the error path: its fill does not fit
    EXPECT_TRUE(LogCapture::contains({E, "No marker fill is tried again on " + dest}));
    EXPECT_EQ(2u * 26320, readFile(dest).size()) << "the torn fill is cut back too";
    LogCapture::clear();
    for (int i = 4; i < 9; i++) deliver(i, pattern(26320, static_cast<uint8_t>(i)));
    // The limit holds for the whole process, so it is put back before the checks. It goes before
    // the handler, because a write over the limit with the default action restored would end the
    // test program.
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, oldHandler);
    // Five more buffers came in after the fill was given up. None of them may mention the fill or
    // log the error-state line again.
    for (const Line& l : LogCapture::lines()) {
        EXPECT_EQ(std::string::npos, l.text.find("marker fill")) << l;
        EXPECT_EQ(std::string::npos, l.text.find("ERROR_UNKNOWN state")) << l;
    }
    EXPECT_EQ(2u * 26320, readFile(dest).size());
    EXPECT_EQ(-1, session->getProgress());
    EXPECT_EQ(TC_OK, session->stop());
}

// Here the fill is the first thing written, so the failure comes from the completion itself. The
// count must stay at 0, and the run must report -1 and not the 101 of a completed one.
TEST_F(Notify, CompletionFillThatDoesNotReachTheFileFailsTheTranscoding) {
    configured();
    ASSERT_EQ(TC_OK, session->setParam(0, 640, 480, 2000000, src.c_str(), "/dev/full"));
    ASSERT_EQ(TC_OK, session->start());
    session->notify(MEDIA_TRANSCODER_STARTED, 0, nullptr);
    session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
    const auto f = fields();
    EXPECT_EQ(0, f.fileSizeCurrent);
    EXPECT_TRUE(f.error);
    EXPECT_EQ(-1, session->getProgress());
    EXPECT_EQ(TC_OK, session->stop());
}

// The service behind the client goes for good (MEDIA_TRANSCODER_ERROR_SERVER_DIED):
// what the file says of how the stream ended stays there. After a completed
// run the completed file is kept as it is; after a death mid-run the file
// keeps its error fill, and a seek, which the dead client could not answer,
// is refused before it empties the file.
TEST_F(Notify, AServiceThatDiesTakesNothingFromTheFile) {
    struct Row {
        const char* name;
        bool completedFirst;
        int fillStatus;
        int progress;
    };
    const Row rows[] = {
        {"after completion", true, MARKER_STATUS_OK, 101},
        {"mid-run", false, MARKER_STATUS_UNKNOWN_ERROR, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        started();
        const auto data = pattern(26320, 5);
        deliver(0, data);
        if (row.completedFirst) session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
        error(MEDIA_TRANSCODER_ERROR_SERVER_DIED, MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR);
        std::vector<uint8_t> expected = data;
        const auto fill = markerFill(row.fillStatus);
        expected.insert(expected.end(), fill.begin(), fill.end());
        EXPECT_EQ(expected, readFile(dest));
        EXPECT_EQ(row.progress, session->getProgress());
        script->clearCalls();
        LogCapture::clear();
        EXPECT_EQ(TC_ERROR, session->seek(1000, 0));
        EXPECT_EQ(expected, readFile(dest)) << "the seek emptied the file";
        // The refusal has to come before the client is asked and before the file is emptied, so
        // neither the script nor the file may show a trace of the seek.
        EXPECT_EQ(0u, script->countCalls(Op::SeekTo));
        EXPECT_EQ(1u, LogCapture::count("seek(1000 msec, 0 byte) is NOT acceptable. The transcoder service has died; "
                                        "the file is kept"));
        EXPECT_EQ(row.progress, session->getProgress());
        // Released and created again, the session has a new transcoder, which
        // may seek.
        EXPECT_EQ(TC_OK, session->stop());
        EXPECT_EQ(TC_OK, session->release());
        // Creating does not bring the parameters back into play by itself here: they are set again
        // before start(), and the seek is tried after MEDIA_TRANSCODER_STARTED has arrived.
        ASSERT_EQ(TC_OK, session->create());
        ASSERT_EQ(TC_OK, session->setParam(0, 1280, 720, 4194304, src.c_str(), dest.c_str()));
        ASSERT_EQ(TC_OK, session->start());
        session->notify(MEDIA_TRANSCODER_STARTED, 0, nullptr);
        EXPECT_EQ(TC_OK, session->seek(1000, 0));
        // Drops the session with its last seek still unanswered, so the next row begins with one
        // that knows nothing of this death.
        session.clear();
    }
}

}  // namespace
}  // namespace oku_test
