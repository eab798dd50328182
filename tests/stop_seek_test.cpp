// Stop and seek: results in every state, effects on file, buffers and flags.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "SessionFixture.h"

namespace oku_test {
namespace {

using namespace android;

using Stop = SessionTest;

std::vector<uint8_t> concatAll(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(Stop, StoppingARunClosesTheFileFreesThePoolAndResets) {
    started();
    deliver(0, pattern(5000, 1));
    sp<IMemory> buffer = MTRSInspector::buffer(*session, 0);
    script->clearCalls();
    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->stop());
    EXPECT_EQ((std::vector<Line>{{V, ">>> stop( )"},
                                 {V, ">> stop( )"},
                                 {V, "<< stop( ) success!"},
                                 {V, "Now closing file..."},
                                 {V, ">> reset( )"},
                                 {V, "<< reset( ) success!"},
                                 {V, "<<< stop success!(state=1)"}}),
              LogCapture::lines());
    EXPECT_EQ((std::vector<Call>{{Op::Stop}, {Op::Reset}}), script->calls());
    const auto f = fields();
    EXPECT_EQ(TC_STATE_READY, f.state);
    EXPECT_FALSE(f.fileOpen);
    EXPECT_EQ(0u, f.buffers);
    EXPECT_FALSE(f.hasDealer);
    EXPECT_TRUE(f.completed);
    EXPECT_EQ(5000, f.fileSizeCurrent);
    EXPECT_EQ(pattern(5000, 1), readFile(dest)) << "no marker fill";
    EXPECT_EQ(101, session->getProgress());
    EXPECT_EQ(5000, session->getCurOffset());

    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->stop());
    EXPECT_EQ((std::vector<Line>{{V, ">>> stop( )"},
                                 {W, "stop( ) : transcoder already stopped (state=1)"},
                                 {V, "<<< stop success!(state=1)"}}),
              LogCapture::lines());
    EXPECT_EQ(2u, script->calls().size());

    // A late buffer finds neither file nor pool.
    LogCapture::clear();
    deliverRaw(0, 100);
    EXPECT_TRUE(LogCapture::contains({E, "[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] malformed notification ignored "
                                         "(index=0, length=100)"}));
    EXPECT_EQ(pattern(5000, 1), readFile(dest));
}

TEST_F(Stop, FailingClientStopResetsButKeepsFileAndBuffers) {
    started();
    script->answer(Op::Stop, -32);
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->stop());
    EXPECT_EQ((std::vector<Line>{{V, ">>> stop( )"},
                                 {V, ">> stop( )"},
                                 {E, "<< stop( ) returned: -32"},
                                 {V, ">> reset( )"},
                                 {V, "<< reset( ) success!"}}),
              LogCapture::lines());
    const auto f = fields();
    EXPECT_EQ(TC_STATE_READY, f.state);
    EXPECT_TRUE(f.fileOpen);
    EXPECT_EQ(10u, f.buffers);
    EXPECT_FALSE(f.completed);
    // A new start closes the file that is still open.
    script->answer(Op::Stop, 0);
    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->start());
    EXPECT_TRUE(LogCapture::contains({E, "File already opened! Now closing..."}));
}

TEST_F(Stop, FailingResetIsOnlyLogged) {
    started();
    script->answer(Op::Reset, -1);
    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->stop());
    const auto lines = LogCapture::lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ((Line{E, "<< reset( ) returned: -1"}), lines[lines.size() - 2]);
    EXPECT_EQ((Line{V, "<<< stop success!(state=1)"}), lines.back());
}

// What a call answers and logs after its entry line, in a given state.
struct ByStateCase {
    const char* name;
    int state;
    bool startInProgress;
    int result;
    std::vector<Line> lines;
};

std::string caseName(const ::testing::TestParamInfo<ByStateCase>& info) { return info.param.name; }

using StopStateCase = ByStateCase;
using SeekStateCase = ByStateCase;

// A started session forced into the case's state and flag; the call's
// answer and its lines after the entry line are checked, and no client call
// may follow.
class ByState : public SessionTest, public ::testing::WithParamInterface<ByStateCase> {
protected:
    void expectAnswer(const std::string& entry, const std::function<int()>& call) {
        const ByStateCase& c = GetParam();
        configured();
        ASSERT_EQ(TC_OK, session->start());
        MTRSInspector::setStartInProgress(*session, c.startInProgress);
        MTRSInspector::setState(*session, c.state);
        script->clearCalls();
        LogCapture::clear();
        EXPECT_EQ(c.result, call());
        std::vector<Line> expected{{V, entry}};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(expected, LogCapture::lines());
        EXPECT_TRUE(script->calls().empty());
    }
};

using StopByState = ByState;

TEST_P(StopByState, AnswersByStateAndTouchesNothing) {
    const StopStateCase& c = GetParam();
    expectAnswer(">>> stop( )", [&] { return session->stop(); });
    EXPECT_EQ(c.state, fields().state);
    EXPECT_TRUE(fields().fileOpen);
    EXPECT_EQ(10u, fields().buffers);
    MTRSInspector::setStartInProgress(*session, false);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopByState,
    ::testing::Values(
        StopStateCase{"startInProgress", TC_STATE_READY, true, TC_ERROR_NOT_STARTED,
                      {{E, "stop( ) : start() still in progress!"}}},
        StopStateCase{"startInProgressWhileStarted", TC_STATE_STARTED, true, TC_ERROR_NOT_STARTED,
                      {{E, "stop( ) : start() still in progress!"}}},
        StopStateCase{"ready", TC_STATE_READY, false, TC_OK,
                      {{W, "stop( ) : transcoder already stopped (state=1)"}, {V, "<<< stop success!(state=1)"}}},
        StopStateCase{"idle", TC_STATE_IDLE, false, TC_ERROR, {{E, "transcoder is NOT ready (state=0)"}}},
        StopStateCase{"paused", TC_STATE_PAUSED, false, TC_ERROR, {{E, "transcoder is NOT ready (state=4)"}}}),
    caseName);

TEST_F(Stop, AfterAnErrorThatResetTheClientAnswersOkAndLeavesTheFileOpen) {
    started();
    error(MEDIA_TRANSCODER_START_FAIL, -4011);
    script->clearCalls();
    EXPECT_EQ(TC_OK, session->stop());
    EXPECT_TRUE(script->calls().empty());
    EXPECT_TRUE(fields().fileOpen);
}

TEST_F(Stop, AfterTheServerDiedGoesThroughTheClientStop) {
    started();
    error(MEDIA_TRANSCODER_ERROR_SERVER_DIED, -4100);
    script->clearCalls();
    EXPECT_EQ(TC_OK, session->stop());
    EXPECT_EQ((std::vector<Call>{{Op::Stop}, {Op::Reset}}), script->calls());
    EXPECT_EQ(-1, session->getProgress());
}

using Seek = SessionTest;

TEST_F(Seek, EmptiesTheFileAndWaitsForTheClient) {
    started();
    ASSERT_EQ(TC_OK, session->seek(0, 0));
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);  // a rewind armed earlier is cancelled
    ASSERT_TRUE(fields().rewindPending);
    deliver(0, pattern(26320, 1));
    ASSERT_EQ(TC_OK, session->seek(0, 0));
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
    script->clearCalls();
    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->seek(0, 0));
    EXPECT_EQ((std::vector<Line>{{V, ">>> seek( )"},
                                 {V, "seek(0 msec, 0 byte) called"},
                                 {E, "File already opened! Now deleting..."},
                                 {V, ">> seekTo(0 msec, 0 byte)"},
                                 {V, "<< seekTo(0) success on (0)th, returning 0 byte!"},
                                 {V, "<<< seek success!(state=2)"}}),
              LogCapture::lines());
    EXPECT_EQ(std::vector<Call>{Call(Op::SeekTo, 0)}, script->calls());
    EXPECT_TRUE(readFile(dest).empty());
    const auto f = fields();
    EXPECT_EQ(0, f.fileSizeCurrent);
    EXPECT_EQ(0, f.writeOffset);
    EXPECT_TRUE(f.waitingSeekComplete);
    EXPECT_FALSE(f.rewindPending);
    EXPECT_EQ(TC_STATE_STARTED, f.state);
    EXPECT_EQ(0, session->getCurOffset());
}

TEST_F(Seek, ProtocolEndToEndRestartsTheFileAtByteZero) {
    started();
    deliver(0, pattern(26320, 1));
    deliver(1, pattern(26320, 2));
    ASSERT_EQ(TC_OK, session->seek(30000, 123));
    deliver(2, pattern(26320, 3));  // old position: dropped
    ASSERT_EQ(TC_OK, session->seek(40000, 456));  // a second seek while the first waits
    EXPECT_TRUE(fields().waitingSeekComplete);
    deliver(3, pattern(26320, 4));  // dropped too
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);  // the first seek's
    deliver(6, pattern(26320, 4));  // of the first seek's position: dropped
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
    const auto first = pattern(26320, 5), second = pattern(777, 6);
    deliver(4, first);
    deliver(5, second);
    session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    const auto fill = markerFill(MARKER_STATUS_OK);
    expected.insert(expected.end(), fill.begin(), fill.end());
    EXPECT_EQ(expected, readFile(dest));
    EXPECT_EQ((std::vector<Call>{{Op::SeekTo, 30000}, {Op::SeekTo, 40000}}),
              [&] {
                  std::vector<Call> seeks;
                  for (const Call& c : script->calls())
                      if (c.op == Op::SeekTo) seeks.push_back(c);
                  return seeks;
              }());
    EXPECT_EQ(static_cast<int64_t>(expected.size()), fields().fileSizeCurrent);
}

TEST_F(Seek, RefusalsChangeNothing) {
    started();
    deliver(0, pattern(1000, 1));
    script->clearCalls();

    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->seek(-1, 7));
    EXPECT_EQ((std::vector<Line>{{V, ">>> seek( )"},
                                 {V, "seek(-1 msec, 7 byte) called"},
                                 {E, "seek(-1 msec, 7 byte) is NOT acceptable. Invalid msec"}}),
              LogCapture::lines());
    EXPECT_EQ(pattern(1000, 1), readFile(dest));
    EXPECT_FALSE(fields().waitingSeekComplete);
    EXPECT_EQ(1000, fields().fileSizeCurrent);

    session->notify(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_NOT_SEEKABLE, nullptr);
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->seek(5000, -2147483648));
    EXPECT_EQ((std::vector<Line>{{V, ">>> seek( )"},
                                 {E, "seek(5000 msec, -2147483648 byte) is NOT acceptable. NOT_SEEKABLE"}}),
              LogCapture::lines());
    EXPECT_TRUE(script->calls().empty());
    EXPECT_EQ(pattern(1000, 1), readFile(dest));

    // Not seekable for the rest of the object's life, across runs.
    ASSERT_EQ(TC_OK, session->stop());
    ASSERT_EQ(TC_OK, session->setParam(0, 640, 480, 2000000, src.c_str(), dest.c_str()));
    ASSERT_EQ(TC_OK, session->start());
    session->notify(MEDIA_TRANSCODER_STARTED, 0, nullptr);
    EXPECT_EQ(TC_ERROR, session->seek(0, 0));
    ASSERT_EQ(TC_OK, session->stop());
    sp<MTRS> fresh = new MTRS();
    EXPECT_TRUE(MTRSInspector::read(*fresh).seekable);
}

using SeekByState = ByState;

TEST_P(SeekByState, AnswersByState) {
    expectAnswer(">>> seek( )", [&] { return session->seek(1000, 0); });
    EXPECT_FALSE(fields().waitingSeekComplete);
    MTRSInspector::setStartInProgress(*session, false);
    MTRSInspector::setState(*session, TC_STATE_READY);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SeekByState,
    ::testing::Values(
        SeekStateCase{"startInProgress", TC_STATE_READY, true, TC_ERROR_NOT_STARTED,
                      {{W, "seek( ) : transcoder is NOT started - TC_ERROR_NOT_STARTED (state=1)"}}},
        SeekStateCase{"ready", TC_STATE_READY, false, TC_ERROR,
                      {{E, "transcoder is NOT ready (state=1)"}, {E, "<<< seek failed!(state=1)"}}},
        SeekStateCase{"idle", TC_STATE_IDLE, false, TC_ERROR,
                      {{E, "transcoder is NOT ready (state=0)"}, {E, "<<< seek failed!(state=0)"}}},
        SeekStateCase{"paused", TC_STATE_PAUSED, false, TC_ERROR,
                      {{E, "transcoder is in pause state! start first!"}, {E, "<<< seek failed!(state=4)"}}}),
    caseName);

TEST_F(Seek, AfterCompletionTruncatesTheFinishedFile) {
    started();
    deliver(0, pattern(1000, 1));
    session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
    ASSERT_EQ(101, session->getProgress());
    script->answer(Op::SeekTo, -1);
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->seek(2000, 0));
    EXPECT_EQ((Line{E, "<< seekTo(2000) returned: -1"}), LogCapture::lines().back());
    EXPECT_TRUE(readFile(dest).empty());
    EXPECT_NE(101, session->getProgress());
    // Refused by the client: output is dropped until a seek completes.
    EXPECT_TRUE(fields().waitingSeekComplete);
    deliver(1, pattern(1000, 2));
    EXPECT_TRUE(readFile(dest).empty());
    EXPECT_EQ(0, fields().fileSizeCurrent);
}

// The stream has no file from the failed reopen on: the run stands failed as
// after a failed write, counts no byte that is in no file, and never ends in
// success; a later seek's file takes the failed run's fill.
TEST_F(Seek, FileThatCannotBeOpenedAgainEndsTheRunAsAFailedWrite) {
    const std::string sub = dir.path("sub");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    const std::string path = sub + "/out.ts";
    created();
    ASSERT_EQ(TC_OK, session->setParam(0, 640, 480, 2000000, src.c_str(), path.c_str()));
    ASSERT_EQ(TC_OK, session->start());
    session->notify(MEDIA_TRANSCODER_STARTED, 0, nullptr);
    deliver(0, pattern(1000, 1));
    // The destination's folder goes away under the running transcoding.
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, rmdir(sub.c_str()));
    script->clearCalls();
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR_FILE, session->seek(0, 0));
    const auto lines = LogCapture::lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ((Line{E, "Unable to re-open file: " + path}), lines[lines.size() - 2]);
    EXPECT_EQ((Line{E, path + ": No such file or directory"}), lines.back());
    EXPECT_TRUE(script->calls().empty());
    EXPECT_FALSE(fields().fileOpen);
    EXPECT_EQ(0, fields().fileSizeCurrent);
    EXPECT_EQ(-1, session->getProgress());

    // Output meanwhile finds no file, and is not counted.
    LogCapture::clear();
    deliver(1, pattern(1000, 2));
    EXPECT_TRUE(LogCapture::contains({E, "[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] NULL file pointer!"}));
    EXPECT_EQ(Call(Op::OnBufferAvailable, 1), script->calls().back());
    EXPECT_EQ(0, session->getCurOffset());
    session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
    EXPECT_EQ(-1, session->getProgress());
    EXPECT_EQ(0, session->getCurOffset());

    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    EXPECT_EQ(TC_OK, session->seek(0, 0));
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
    deliver(2, pattern(500, 3));
    EXPECT_EQ(markerFill(MARKER_STATUS_RESOURCE_DEPLETED), readFile(path));
    EXPECT_EQ(-1, session->getProgress());
}

// The seek protocol against both ways a client may answer seeks that come
// close together. A step is an event; the file is checked after every step
// (the bytes counted are on disk) and at the end (only data of the last
// position, and the end status).
struct SeekStep {
    enum Kind { Seek, RefusedSeek, SeekComplete, Buffer, Complete, RefusedStart } kind;
    int arg = 0;  // Buffer: the pattern seed; Seek: the position
    int length = 26320;
};

struct SeekProtocolCase {
    const char* name;
    std::vector<SeekStep> steps;
    std::vector<std::pair<int, int>> expectedData;  // (seed, length) of the buffers the file keeps
    int32_t endStatus;
    int progress;  // after the last step
};

class SeekProtocol : public SessionTest, public ::testing::WithParamInterface<SeekProtocolCase> {};

TEST_P(SeekProtocol, KeepsOnlyTheLastPositionAndNeverClaimsALostStream) {
    const SeekProtocolCase& c = GetParam();
    started();
    deliver(0, pattern(26320, 100));  // the start position
    int index = 1;
    for (size_t i = 0; i < c.steps.size(); i++) {
        const SeekStep& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (step.kind) {
            case SeekStep::Seek:
                ASSERT_EQ(TC_OK, session->seek(step.arg, 0));
                break;
            case SeekStep::RefusedSeek:
                script->answerOnce(Op::SeekTo, 1, -1);
                ASSERT_EQ(TC_ERROR, session->seek(step.arg, 0));
                break;
            case SeekStep::SeekComplete:
                session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
                break;
            case SeekStep::Buffer:
                deliver(index++ % 10, pattern(static_cast<size_t>(step.length), static_cast<uint8_t>(step.arg)));
                break;
            case SeekStep::Complete:
                session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
                break;
            case SeekStep::RefusedStart:
                ASSERT_EQ(TC_ERROR, session->start());
                break;
        }
        EXPECT_LE(fields().fileSizeCurrent, static_cast<int64_t>(readFile(dest).size()))
            << "bytes counted that are not in the file";
    }
    std::vector<uint8_t> expected;
    for (const auto& [seed, length] : c.expectedData) {
        const auto data = pattern(static_cast<size_t>(length), static_cast<uint8_t>(seed));
        expected.insert(expected.end(), data.begin(), data.end());
    }
    const auto fill = markerFill(c.endStatus);
    expected.insert(expected.end(), fill.begin(), fill.end());
    EXPECT_EQ(expected, readFile(dest));
    EXPECT_EQ(static_cast<int64_t>(expected.size()), fields().fileSizeCurrent);
    EXPECT_EQ(c.progress, session->getProgress());
}

using S = SeekStep;
INSTANTIATE_TEST_SUITE_P(
    Table, SeekProtocol,
    ::testing::Values(
        SeekProtocolCase{"oneSeek",
                         {{S::Seek, 4000}, {S::Buffer, 1}, {S::SeekComplete}, {S::Buffer, 2}, {S::Complete}},
                         {{2, 26320}},
                         MARKER_STATUS_OK,
                         101},
        // Two seeks, one completion each: data of the first position is let
        // in after its completion, and the second completion empties the
        // file again, however little the second position then writes.
        SeekProtocolCase{"twoSeeksAnsweredEach",
                         {{S::Seek, 4000},
                          {S::Seek, 6000},
                          {S::SeekComplete},
                          {S::Buffer, 1},
                          {S::Buffer, 2},
                          {S::SeekComplete},
                          {S::Buffer, 3, 777},
                          {S::Buffer, 4, 188},
                          {S::Complete}},
                         {{3, 777}, {4, 188}},
                         MARKER_STATUS_OK,
                         101},
        // A start refused while running changes nothing: the last
        // completion still empties what the first let in.
        SeekProtocolCase{"twoSeeksAnsweredEachAndAStartRefusedBetween",
                         {{S::Seek, 4000},
                          {S::Seek, 6000},
                          {S::SeekComplete},
                          {S::Buffer, 1},
                          {S::Buffer, 2},
                          {S::RefusedStart},
                          {S::SeekComplete},
                          {S::Buffer, 3, 777},
                          {S::Complete}},
                         {{3, 777}},
                         MARKER_STATUS_OK,
                         101},
        // A start refused during the wait changes nothing: data stays
        // dropped until the seek's completion, which empties the file.
        SeekProtocolCase{"startRefusedWhileTheSeekWaits",
                         {{S::Seek, 4000},
                          {S::Buffer, 1},
                          {S::RefusedStart},
                          {S::Buffer, 2},
                          {S::SeekComplete},
                          {S::Buffer, 3, 5000},
                          {S::Complete}},
                         {{3, 5000}},
                         MARKER_STATUS_OK,
                         101},
        // Two seeks, one completion for both: data of the last position is
        // let in at once and kept.
        SeekProtocolCase{"twoSeeksAnsweredOnce",
                         {{S::Seek, 4000},
                          {S::Seek, 6000},
                          {S::Buffer, 1},
                          {S::SeekComplete},
                          {S::Buffer, 2},
                          {S::Buffer, 3},
                          {S::Complete}},
                         {{2, 26320}, {3, 26320}},
                         MARKER_STATUS_OK,
                         101},
        SeekProtocolCase{"fiveSeeksAnsweredOnce",
                         {{S::Seek, 1000},
                          {S::Seek, 2000},
                          {S::Seek, 3000},
                          {S::Seek, 4000},
                          {S::Seek, 5000},
                          {S::SeekComplete},
                          {S::Buffer, 2},
                          {S::Complete}},
                         {{2, 26320}},
                         MARKER_STATUS_OK,
                         101},
        // A later seek after one answered for several is answered again.
        SeekProtocolCase{"coalescedThenAnotherSeek",
                         {{S::Seek, 1000},
                          {S::Seek, 2000},
                          {S::SeekComplete},
                          {S::Buffer, 2},
                          {S::Seek, 8000},
                          {S::Buffer, 3},
                          {S::SeekComplete},
                          {S::Buffer, 4, 1000},
                          {S::Complete}},
                         {{4, 1000}},
                         MARKER_STATUS_OK,
                         101},
        // The client refused the second seek and goes on from the first.
        SeekProtocolCase{"secondSeekRefused",
                         {{S::Seek, 4000}, {S::RefusedSeek, 6000}, {S::SeekComplete}, {S::Buffer, 2}, {S::Complete}},
                         {{2, 26320}},
                         MARKER_STATUS_OK,
                         101},
        // No completion comes: the data since the seek is lost, and the end
        // must say so.
        SeekProtocolCase{"refusedSeekNeverAnswered",
                         {{S::RefusedSeek, 6000}, {S::Buffer, 2}, {S::Complete}},
                         {},
                         MARKER_STATUS_UNKNOWN_ERROR,
                         -1},
        // The end of the earlier position, queued before the client took
        // the seek, comes after it: the new position's stream follows.
        SeekProtocolCase{"endOfTheEarlierPositionAfterTheSeek",
                         {{S::Seek, 6000},
                          {S::Buffer, 2},
                          {S::Complete},
                          {S::SeekComplete},
                          {S::Buffer, 3},
                          {S::Complete}},
                         {{3, 26320}},
                         MARKER_STATUS_OK,
                         101},
        SeekProtocolCase{"endOfTheEarlierPositionAfterTwoSeeksAnsweredOnce",
                         {{S::Seek, 6000},
                          {S::Seek, 7000},
                          {S::Complete},
                          {S::SeekComplete},
                          {S::Buffer, 3},
                          {S::Complete}},
                         {{3, 26320}},
                         MARKER_STATUS_OK,
                         101},
        // A completion when no seek can be outstanding writes over nothing.
        SeekProtocolCase{"lateCompletionIgnored",
                         {{S::Seek, 6000},
                          {S::SeekComplete},
                          {S::Buffer, 2},
                          {S::SeekComplete},
                          {S::Buffer, 3},
                          {S::Complete}},
                         {{2, 26320}, {3, 26320}},
                         MARKER_STATUS_OK,
                         101}),
    [](const ::testing::TestParamInfo<SeekProtocolCase>& info) { return info.param.name; });

// Completions delivered from inside seekTo, one per seek or one for both,
// as a client on the caller's thread would.
TEST_F(Seek, CompletionsFromInsideSeekToUnderBothClientBehaviours) {
    for (bool coalesces : {false, true}) {
        SCOPED_TRACE(coalesces ? "one completion for both" : "one completion each");
        started();
        deliver(0, pattern(26320, 1));
        const Note completion = Note::plain(MEDIA_TRANSCODER_SEEK_COMPLETE);
        if (!coalesces) script->onCall(Op::SeekTo, completion, Delivery::InsideCall, /*once=*/true);
        ASSERT_EQ(TC_OK, session->seek(1000, 0));
        deliver(1, pattern(26320, 2));
        script->onCall(Op::SeekTo, completion, Delivery::InsideCall, /*once=*/true);
        ASSERT_EQ(TC_OK, session->seek(2000, 0));
        deliver(2, pattern(5000, 3));
        session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
        EXPECT_EQ(concatAll({pattern(5000, 3), markerFill(MARKER_STATUS_OK)}), readFile(dest));
        EXPECT_EQ(101, session->getProgress());
        ASSERT_EQ(TC_OK, session->stop());
        ASSERT_EQ(TC_OK, session->release());
    }
}

// Two seeks close together, and a reader of the growing file that polls the
// offset, as the program's and the serve mode's readers do: it starts again
// from byte 0 at each seek it made, and when a poll answers less than it has
// read. A client may answer the first seek late, after the second emptied
// the file, and still deliver some output of the first position; or answer
// once for both. Whatever the reader was handed since the second seek must
// be a beginning of the second position's stream.
struct Reader {
    size_t at = 0;
    std::vector<uint8_t> handed;  // since the last restart it knows of
    void restart() {
        at = 0;
        handed.clear();
    }
    void poll(MTRS& session, const std::string& path) {
        const size_t offset = static_cast<uint32_t>(session.getCurOffset());
        if (offset < at) restart();
        const std::vector<uint8_t> bytes = readFile(path);
        ASSERT_LE(offset, bytes.size()) << "an offset beyond the file";
        handed.insert(handed.end(), bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(offset));
        at = offset;
    }
};

struct RestartCase {
    const char* name;
    bool answersEachSeek;   // else one completion for both
    int earlierBuffers;     // of the first position, after its late completion
    int laterBuffers;       // of the second position
};

class SeekRestart : public SessionTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(SeekRestart, NoReaderIsHandedTwoPositionsAsOneStream) {
    const RestartCase& c = GetParam();
    started();
    Reader reader;
    deliver(0, pattern(26320, 1));
    reader.poll(*session, dest);
    ASSERT_EQ(TC_OK, session->seek(1000, 0));
    reader.restart();
    ASSERT_EQ(TC_OK, session->seek(2000, 0));
    reader.restart();
    // The first seek's completion, which the client had taken out of its
    // queue before the second seek came.
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
    reader.poll(*session, dest);
    int index = 0;
    for (int i = 0; i < c.earlierBuffers; i++) {
        deliver(index++ % kOutputBufferCount, pattern(26320, static_cast<uint8_t>(10 + i)));
        reader.poll(*session, dest);
    }
    if (c.answersEachSeek) session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
    // The second position's stream grows past where the reader stands
    // before its next poll: a second start of the file would go unseen.
    std::vector<uint8_t> later;
    for (int i = 0; i < c.laterBuffers; i++) {
        const auto data = pattern(26320, static_cast<uint8_t>(100 + i));
        later.insert(later.end(), data.begin(), data.end());
        deliver(index++ % kOutputBufferCount, data);
    }
    reader.poll(*session, dest);
    ASSERT_LE(reader.handed.size(), later.size()) << "bytes of the first position handed on";
    EXPECT_TRUE(std::equal(reader.handed.begin(), reader.handed.end(), later.begin()))
        << "the reader was handed the first position's bytes before the second's";
    session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
    reader.poll(*session, dest);
    const auto fill = markerFill(MARKER_STATUS_OK);
    later.insert(later.end(), fill.begin(), fill.end());
    EXPECT_EQ(later, reader.handed);
    EXPECT_EQ(later, readFile(dest));
    EXPECT_EQ(101, session->getProgress());
}

INSTANTIATE_TEST_SUITE_P(
    Clients, SeekRestart,
    ::testing::Values(RestartCase{"eachSeekAnsweredTheFirstLate", true, 2, 3},
                      RestartCase{"eachSeekAnsweredTheFirstLateWithAllItsBuffers", true, kOutputBufferCount,
                                  kOutputBufferCount + 1},
                      RestartCase{"oneAnswerForBoth", false, 0, 14},
                      RestartCase{"oneAnswerForBothEndingEarly", false, 0, 3}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

// The seek protocol's table (MTRS.h), cell by cell: each phase reached as an
// application and a client reach it, each event, and the phase, the seeks
// still pending and the bytes counted after it.
enum class Event { SeekAccepted, SeekRefused, SeekComplete, Buffer, Complete, Error, Stop, FailedReopen };

struct PhaseCell {
    SeekPhase from;
    Event event;
    SeekPhase to;
    int pending;
    int64_t counted;
};

const char* phaseName(SeekPhase p) {
    switch (p) {
        case SEEK_PHASE_NONE: return "None";
        case SEEK_PHASE_DROPPING: return "Dropping";
        case SEEK_PHASE_REWIND: return "Rewind";
        case SEEK_PHASE_REWIND_UNCONFIRMED: return "RewindUnconfirmed";
        case SEEK_PHASE_UNCONFIRMED: return "Unconfirmed";
    }
    return "?";
}

const char* eventName(Event e) {
    switch (e) {
        case Event::SeekAccepted: return "SeekAccepted";
        case Event::SeekRefused: return "SeekRefused";
        case Event::SeekComplete: return "SeekComplete";
        case Event::Buffer: return "Buffer";
        case Event::Complete: return "Complete";
        case Event::Error: return "Error";
        case Event::Stop: return "Stop";
        case Event::FailedReopen: return "FailedReopen";
    }
    return "?";
}

class SeekPhases : public SessionTest, public ::testing::WithParamInterface<PhaseCell> {
protected:
    // Every phase from a running transcoding that wrote 1000 bytes.
    void reach(SeekPhase phase) {
        started();
        deliver(0, pattern(1000, 1));
        if (phase == SEEK_PHASE_NONE) return;
        ASSERT_EQ(TC_OK, session->seek(100, 0));
        if (phase == SEEK_PHASE_DROPPING) return;
        if (phase != SEEK_PHASE_REWIND) {
            ASSERT_EQ(TC_OK, session->seek(200, 0));
        }
        session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
        if (phase == SEEK_PHASE_UNCONFIRMED) deliver(1, pattern(1000, 2));
    }

    void apply(Event event) {
        switch (event) {
            case Event::SeekAccepted: EXPECT_EQ(TC_OK, session->seek(300, 0)); break;
            case Event::SeekRefused:
                script->answer(Op::SeekTo, -1);
                EXPECT_EQ(TC_ERROR, session->seek(300, 0));
                break;
            case Event::SeekComplete: session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr); break;
            case Event::Buffer: deliver(2, pattern(1000, 3)); break;
            case Event::Complete: session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr); break;
            case Event::Error: error(MEDIA_TRANSCODER_ERROR_UNKNOWN, MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR); break;
            case Event::Stop: EXPECT_EQ(TC_OK, session->stop()); break;
            case Event::FailedReopen:
                // The destination's path now names a folder.
                ASSERT_EQ(0, unlink(dest.c_str()));
                ASSERT_EQ(0, mkdir(dest.c_str(), 0700));
                EXPECT_EQ(TC_ERROR_FILE, session->seek(300, 0));
                break;
        }
    }
};

TEST_P(SeekPhases, EachEventLeadsWhereTheTableSays) {
    const PhaseCell& c = GetParam();
    reach(c.from);
    ASSERT_EQ(c.from, fields().seekPhase);
    apply(c.event);
    const auto f = fields();
    EXPECT_EQ(c.to, f.seekPhase) << phaseName(static_cast<SeekPhase>(f.seekPhase));
    EXPECT_EQ(c.pending, f.pendingSeeks);
    EXPECT_EQ(c.counted, f.fileSizeCurrent);
    if (f.fileOpen) {
        EXPECT_LE(f.fileSizeCurrent, static_cast<int64_t>(readFile(dest).size())) << "bytes counted that are not in the file";
    }
    if (c.event == Event::FailedReopen) {
        EXPECT_EQ(-1, session->getProgress());
    }
}

constexpr SeekPhase N = SEEK_PHASE_NONE;
constexpr SeekPhase D = SEEK_PHASE_DROPPING;
constexpr SeekPhase R = SEEK_PHASE_REWIND;
constexpr SeekPhase RU = SEEK_PHASE_REWIND_UNCONFIRMED;
constexpr SeekPhase U = SEEK_PHASE_UNCONFIRMED;
constexpr int64_t kFill = kMarkerFillBytes;

INSTANTIATE_TEST_SUITE_P(
    Table, SeekPhases,
    ::testing::Values(
        // A seek: dropping, one more pending; refused by the client: still
        // dropping, that seek no longer pending.
        PhaseCell{N, Event::SeekAccepted, D, 1, 0}, PhaseCell{D, Event::SeekAccepted, D, 2, 0},
        PhaseCell{R, Event::SeekAccepted, D, 1, 0}, PhaseCell{RU, Event::SeekAccepted, D, 2, 0},
        PhaseCell{U, Event::SeekAccepted, D, 2, 0},
        PhaseCell{N, Event::SeekRefused, D, 0, 0}, PhaseCell{D, Event::SeekRefused, D, 1, 0},
        PhaseCell{R, Event::SeekRefused, D, 0, 0}, PhaseCell{RU, Event::SeekRefused, D, 1, 0},
        PhaseCell{U, Event::SeekRefused, D, 1, 0},
        // A completion: ignored when none is pending; the rewind armed,
        // unconfirmed while more may come.
        PhaseCell{N, Event::SeekComplete, N, 0, 1000}, PhaseCell{D, Event::SeekComplete, R, 0, 0},
        PhaseCell{R, Event::SeekComplete, R, 0, 0}, PhaseCell{RU, Event::SeekComplete, R, 0, 0},
        PhaseCell{U, Event::SeekComplete, R, 0, 0},
        // A buffer: counted, dropped, rewound, or written and not counted.
        PhaseCell{N, Event::Buffer, N, 0, 2000}, PhaseCell{D, Event::Buffer, D, 1, 0},
        PhaseCell{R, Event::Buffer, N, 0, 1000}, PhaseCell{RU, Event::Buffer, U, 1, 0},
        PhaseCell{U, Event::Buffer, U, 1, 0},
        // The end: with its fill, but ignored while a seek is pending and
        // nothing was let in.
        PhaseCell{N, Event::Complete, N, 0, 1000 + kFill}, PhaseCell{D, Event::Complete, D, 1, 0},
        PhaseCell{R, Event::Complete, R, 0, kFill}, PhaseCell{RU, Event::Complete, R, 1, kFill},
        PhaseCell{U, Event::Complete, N, 1, 1000 + kFill},
        // An error: nothing pending, what was let in counted, the fill.
        PhaseCell{N, Event::Error, N, 0, 1000 + kFill}, PhaseCell{D, Event::Error, N, 0, kFill},
        PhaseCell{R, Event::Error, R, 0, kFill}, PhaseCell{RU, Event::Error, R, 0, kFill},
        PhaseCell{U, Event::Error, N, 0, 1000 + kFill},
        // stop changes no phase.
        PhaseCell{N, Event::Stop, N, 0, 1000}, PhaseCell{D, Event::Stop, D, 1, 0}, PhaseCell{R, Event::Stop, R, 0, 0},
        PhaseCell{RU, Event::Stop, RU, 1, 0}, PhaseCell{U, Event::Stop, U, 1, 0},
        // A destination that cannot be opened again fails the run; the
        // phase stays.
        PhaseCell{N, Event::FailedReopen, N, 0, 0}, PhaseCell{D, Event::FailedReopen, D, 1, 0},
        PhaseCell{R, Event::FailedReopen, R, 0, 0}, PhaseCell{RU, Event::FailedReopen, RU, 1, 0},
        PhaseCell{U, Event::FailedReopen, U, 1, 0}),
    [](const ::testing::TestParamInfo<PhaseCell>& info) {
        return std::string(phaseName(info.param.from)) + "_" + eventName(info.param.event);
    });

}  // namespace
}  // namespace oku_test
