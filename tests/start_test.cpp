// The start sequence, the pool it lends, and the rollback of every failure.

#include "FailingAlloc.h"
#include "SessionFixture.h"

namespace oku_test {
namespace {

using namespace android;

// Drives start() of a session against a scripted client and checks the calls the client receives,
// the log lines and the session's own fields. The list built here is the full order of a good
// start, 18 calls: source, output buffers, ten buffer offers, three parameters, listener,
// estimate, start. Success tests compare the whole list, the rollback table only its beginning.
// Tests set the script's answers and clear the log just before start(), because many comparisons
// are exact. A client step that fails must close the file, reset the client once and leave the
// session ready for another start.
std::vector<Call> successfulCalls(const std::string& src, int resolution, int bitrate) {
    std::vector<Call> calls{{Op::SetInputMedia, 0, 0, src}, {Op::SetOutputMedia, 10}};
    for (int i = 0; i < 10; i++) calls.push_back({Op::OnBufferAvailable, i});
    calls.push_back({Op::SetParameter, 1006, 1});
    calls.push_back({Op::SetParameter, 1003, resolution});
    calls.push_back({Op::SetParameter, 1004, bitrate});
    calls.push_back({Op::SetListener, 1});
    calls.push_back({Op::GetEstimatedFileSize});
    calls.push_back({Op::Start});
    return calls;
}

using Start = SessionTest;

TEST_F(Start, CallsTheClientInOrderAndLeavesAnEmptyFileAtZero) {
    configured();
    ASSERT_EQ(TC_OK, session->setParam(0, 854, 480, 3000000, src.c_str(), dest.c_str()));
    {
        // Old content makes the later check for an empty file mean something: it passes only if
        // start() truncates the destination when opening it.
        FILE* old = fopen(dest.c_str(), "wb");
        fputs("left over from before", old);
        fclose(old);
    }
    script->setEstimate(5000000);
    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->start());

    EXPECT_EQ(successfulCalls(src, 4, 3000000), script->calls());
    // The ten buffer offers leave no line of their own when they succeed, so the log goes straight
    // from setOutputMedia to the parameters.
    std::vector<Line> expected{{V, ">>> start( )"},
                               {V, ">> setInputMedia( ) - " + src},
                               {V, "<< setInputMedia( ) success!"},
                               {V, ">> setOutputMedia( )"},
                               {V, "<< setOutputMedia( ) success!"},
                               {V, ">> setOutputParam_l( )"},
                               {V, ">> setParameter(KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO, 1)"},
                               {V, "<< setParameter(KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO, 1) success!"},
                               {V, ">> setParameter(KEY_PARAMETER_VIDEOTRACK_RESOLUTION, 4)"},
                               {V, "<< setParameter(KEY_PARAMETER_VIDEOTRACK_RESOLUTION, 4) success!"},
                               {V, ">> setParameter(KEY_PARAMETER_VIDEOTRACK_BITRATE, 3000000)"},
                               {V, "<< setParameter(KEY_PARAMETER_VIDEOTRACK_BITRATE, 3000000) success!"},
                               {V, "<< setOutputParam_l( ) success!"},
                               {V, ">> setListener( )"},
                               {V, "<< setListener( ) success!"},
                               {V, ">> getEstimatedFileSize( )"},
                               {V, "<< getEstimatedFileSize( ) success! mFileSize=5000000"},
                               {V, ">> start( )"},
                               {V, "<< start( ) success!"},
                               {V, "<<< start success!(state=1)"}};
    EXPECT_EQ(expected, LogCapture::lines());

    // An accepted start() is not yet a running one: the state stays ready with startInProgress
    // set, which is also why the closing log line says state=1.
    const auto f = fields();
    EXPECT_EQ(TC_STATE_READY, f.state);
    EXPECT_TRUE(f.startInProgress);
    EXPECT_EQ(5000000, f.fileSize);
    ASSERT_EQ(10u, f.buffers);
    EXPECT_TRUE(f.hasDealer);
    for (size_t i = 0; i < 10; i++) EXPECT_EQ(26320u, MTRSInspector::buffer(*session, i)->size());
    // Ten distinct buffers that do not overlap.
    for (size_t i = 1; i < 10; i++) {
        const auto* a = static_cast<char*>(MTRSInspector::buffer(*session, i - 1)->pointer());
        const auto* b = static_cast<char*>(MTRSInspector::buffer(*session, i)->pointer());
        // Comparing neighbours is enough: if each buffer begins at least 26320 bytes after the one
        // before, no two of the ten can share a byte. It also demands that addresses rise with the
        // index.
        EXPECT_GE(b - a, 26320);
    }
    ASSERT_TRUE(f.fileOpen);
    // The first output must land at byte 0, so the size check may not leave the file position
    // moved.
    EXPECT_EQ(0, ftello(MTRSInspector::file(*session)));
    EXPECT_TRUE(readFile(dest).empty()) << "the size check writes nothing";
}

TEST_F(Start, WhileInProgressAnswersOkAndTouchesNothing) {
    configured();
    ASSERT_EQ(TC_OK, session->start());
    // Planted by hand so that a second start() which cleared the counts would show: 1234 must
    // still be there afterwards.
    MTRSInspector::setFigures(*session, 5000, 1234);
    script->clearCalls();
    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->start());
    EXPECT_EQ((std::vector<Line>{{V, ">>> start( )"},
                                 {E, "start( ) : start() already in progress! ignoring and returning OK"}}),
              LogCapture::lines());
    EXPECT_TRUE(script->calls().empty());
    EXPECT_EQ(1234, fields().fileSizeCurrent);
}

// A refused start changes nothing: an ended run keeps its figures (and its
// end, which a dropped session waits for), a running one its counts.
TEST_F(Start, RefusedOutsideReadyChangesNothing) {
    started();
    deliver(0, pattern(1000, 1));
    // No seek is pending here, so this completion is ignored and arms no rewind; the 1000 bytes
    // stay counted.
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
    // Both end flags are raised so that a refused start() which cleared either of them would be
    // caught.
    MTRSInspector::setFlags(*session, true, true);
    const auto before = fields();
    script->clearCalls();
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->start());
    EXPECT_EQ((std::vector<Line>{{V, ">>> start( )"},
                                 {E, "transcoder is in start state! stop first!"},
                                 {E, "<<< start failed!(state=2)"}}),
              LogCapture::lines());
    EXPECT_TRUE(script->calls().empty());
    const auto f = fields();
    EXPECT_TRUE(f.completed && f.error);
    EXPECT_EQ(before.waitingSeekComplete, f.waitingSeekComplete);
    EXPECT_EQ(before.progress, f.progress);
    EXPECT_EQ(1000, f.fileSizeCurrent);
    EXPECT_EQ(1000, f.writeOffset);
    EXPECT_TRUE(f.fileOpen);
    EXPECT_EQ(10u, f.buffers);
    EXPECT_EQ(1000u, readFile(dest).size());

    // The state is forced from outside, as the refusal depends on it alone; the last line of the
    // test puts it back to match the run that is still open.
    MTRSInspector::setState(*session, TC_STATE_PAUSED);
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->start());
    EXPECT_TRUE(LogCapture::contains({E, "transcoder is in pause state! stop first!"}));
    MTRSInspector::setState(*session, TC_STATE_STARTED);
}

TEST_F(Start, RefusedWhenIdle) {
    // A bare object that went through neither created() nor configured() is in state 0, so start()
    // refuses before it touches a file or the client.
    session = new MTRS();
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->start());
    EXPECT_EQ((std::vector<Line>{{V, ">>> start( )"},
                                 {E, "transcoder is NOT ready (state=0)"},
                                 {E, "<<< start failed!(state=0)"}}),
              LogCapture::lines());
}

// With no setParam() the destination path is empty, and the open fails with the system's "No such
// file" error. The file is opened before the first client call, so nothing needs a reset and the
// session stays ready.
TEST_F(Start, WithoutParametersCannotOpenTheEmptyPath) {
    created();
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR_FILE, session->start());
    EXPECT_EQ((std::vector<Line>{{V, ">>> start( )"}, {E, "Unable to open file: "}, {E, ": No such file or directory"}}),
              LogCapture::lines());
    EXPECT_TRUE(script->calls().empty());
    EXPECT_EQ(TC_STATE_READY, fields().state);
}

// The earliest client step to fail, with a result of its own, TC_ERROR_MEDIA. The destination is
// already open by then and must be closed, but the pool is not made yet. The file is closed, not
// deleted, so it still exists afterwards.
TEST_F(Start, SourceRefusedClosesTheFileAndResetsWithoutAPool) {
    configured();
    script->answer(Op::SetInputMedia, -2);
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR_MEDIA, session->start());
    EXPECT_EQ((std::vector<Line>{{V, ">>> start( )"},
                                 {V, ">> setInputMedia( ) - " + src},
                                 {E, "<< setInputMedia(\"" + src + "\") returned: -2"},
                                 {V, "Now closing file..."},
                                 {V, ">> reset( )"},
                                 {V, "<< reset( ) success!"}}),
              LogCapture::lines());
    EXPECT_EQ((std::vector<Call>{{Op::SetInputMedia, 0, 0, src}, {Op::Reset}}), script->calls());
    EXPECT_FALSE(fields().hasDealer);
    EXPECT_FALSE(fields().fileOpen);
    EXPECT_TRUE(fileExists(dest));
}

// One row per failing step: which call fails, the result, the lines that
// report it before the rollback.
struct RollbackCase {
    const char* name;
    Op op;
    // Counted from 1, while buffer indexes count from 0: the 4th OnBufferAvailable is the offer of
    // buffer 3.
    int nth;  // which call of op fails
    int result;
    // Each must appear somewhere in the log at error level; their order is not checked.
    std::vector<std::string> errorLines;
    // For the aspect ratio this is 13: source, output, ten offers and the first SetParameter.
    size_t callsBeforeReset;  // calls made up to and including the failing one
};

class Rollback : public SessionTest, public ::testing::WithParamInterface<RollbackCase> {};

// Runs each row twice, the second time with a client whose reset fails as well. That second
// failure is only logged: the result of start() and the state left behind must be the same in both
// passes.
TEST_P(Rollback, UndoesFileBuffersAndPoolAndResetsOnce) {
    const RollbackCase& c = GetParam();
    for (bool resetFails : {false, true}) {
        SCOPED_TRACE(resetFails ? "reset fails too" : "reset succeeds");
        configured();
        script->clearCalls();
        script->answerOnce(c.op, c.nth, -5);
        script->answer(Op::Reset, resetFails ? -9 : 0);
        LogCapture::clear();
        EXPECT_EQ(c.result, session->start());

        const auto calls = script->calls();
        // The one extra call is the Reset. Stopping here on a mismatch also keeps the comparison
        // below within the 18 expected calls, which the "start" row uses to the last one.
        ASSERT_EQ(c.callsBeforeReset + 1, calls.size());
        const auto expectedCalls = successfulCalls(src, 2, 4194304);
        EXPECT_TRUE(std::equal(calls.begin(), calls.end() - 1, expectedCalls.begin()));
        EXPECT_EQ(Call(Op::Reset), calls.back());
        EXPECT_EQ(1u, script->countCalls(Op::Reset));

        const auto f = fields();
        EXPECT_FALSE(f.fileOpen);
        EXPECT_EQ(0u, f.buffers);
        EXPECT_FALSE(f.hasDealer);
        EXPECT_EQ(TC_STATE_READY, f.state);
        // Were the flag left set, the next start() would answer OK as already in progress without
        // doing anything.
        EXPECT_FALSE(f.startInProgress);
        EXPECT_TRUE(fileExists(dest));
        EXPECT_TRUE(readFile(dest).empty());

        const auto lines = LogCapture::lines();
        for (const std::string& text : c.errorLines) EXPECT_TRUE(LogCapture::contains({E, text})) << text;
        const std::vector<Line> rollback{{V, "Now closing file..."},
                                         {V, ">> reset( )"},
                                         resetFails ? Line{E, "<< reset( ) returned: -9"} : Line{V, "<< reset( ) success!"}};
        const auto from = LogCapture::linesFrom({V, "Now closing file..."});
        // Guards the range below, which would run past the end of a shorter log.
        ASSERT_GE(from.size(), 3u);
        EXPECT_EQ(rollback, std::vector<Line>(from.begin(), from.begin() + 3));
        // Only a failure of the client's own start ends with the three-bracket line; after the
        // earlier steps the reset's line is the last.
        if (c.op == Op::Start) {
            EXPECT_EQ((Line{V, "<<< start failed!(state=1)"}), lines.back());
        } else {
            EXPECT_EQ(rollback.back(), lines.back()) << "no closing line with three brackets";
        }
        // The next pass configures a session again, so this one is released first, and the reset
        // answer is restored for whatever follows.
        session->release();
        script->answer(Op::Reset, 0);
    }
}

// Rows follow the order of start(), so callsBeforeReset rises from 2 to 18. A failing parameter is
// reported twice, by setParameter and again by setOutputParam_l, hence two lines in those rows. A
// refused source and a pool that cannot be made have tests of their own, since they fail before
// any buffer is lent.
INSTANTIATE_TEST_SUITE_P(
    Table, Rollback,
    ::testing::Values(
        RollbackCase{"setOutputMedia", Op::SetOutputMedia, 1, TC_ERROR, {"<< setOutputMedia(mBuffers) returned: -5"}, 2},
        RollbackCase{"onBufferAvailable", Op::OnBufferAvailable, 4, TC_ERROR, {"<< onBufferAvailable(3) returned: -5"}, 6},
        RollbackCase{"aspectRatio", Op::SetParameter, 1, TC_ERROR,
                     {"<< setParameter(KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO, 1) returned: -5",
                      "<< setOutputParam_l( ) returned: -5"},
                     13},
        RollbackCase{"resolution", Op::SetParameter, 2, TC_ERROR,
                     {"<< setParameter(KEY_PARAMETER_VIDEOTRACK_RESOLUTION, 2) returned: -5",
                      "<< setOutputParam_l( ) returned: -5"},
                     14},
        RollbackCase{"bitrate", Op::SetParameter, 3, TC_ERROR,
                     {"<< setParameter(KEY_PARAMETER_VIDEOTRACK_BITRATE, 4194304) returned: -5",
                      "<< setOutputParam_l( ) returned: -5"},
                     15},
        RollbackCase{"setListener", Op::SetListener, 1, TC_ERROR, {"<< setListener( ) returned: -5"}, 16},
        RollbackCase{"estimate", Op::GetEstimatedFileSize, 1, TC_ERROR, {"<< getEstimatedFileSize( ) returned: -5"}, 17},
        RollbackCase{"start", Op::Start, 1, TC_ERROR, {"<< start( ) returned: -5"}, 18}),
    [](const ::testing::TestParamInfo<RollbackCase>& info) { return info.param.name; });

// The size check sits between the estimate and the client's start, so -1 gives one Reset and no
// Start, and a file error rather than a client one. The second start() needs no new configuration:
// the rollback left the session ready with its parameters.
TEST_F(Start, NegativeEstimateFailsTheSizeCheckAndZeroPasses) {
    configured();
    script->setEstimate(-1);
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR_FILE, session->start());
    EXPECT_TRUE(LogCapture::contains({E, "Not Enough Space to create file : " + dest + " (-1 byte)"}));
    EXPECT_EQ(1u, script->countCalls(Op::Reset));
    EXPECT_EQ(0u, script->countCalls(Op::Start));
    EXPECT_EQ(0u, fields().buffers);
    EXPECT_EQ(-1, fields().fileSize) << "the new estimate stays";

    script->setEstimate(0);
    EXPECT_EQ(TC_OK, session->start());
}

TEST_F(Start, EstimatePast4GiBPassesTheSizeCheck) {
    configured();
    // 5 GiB is 5368709120; cut to 32 bits it would become 1073741824, which the fileSize check
    // below would reveal. The LL suffix is needed because the shift would overflow an int.
    script->setEstimate(5LL << 30);
    EXPECT_EQ(TC_OK, session->start());
    EXPECT_EQ(5LL << 30, fields().fileSize);
    EXPECT_EQ(0, ftello(MTRSInspector::file(*session)));
    EXPECT_TRUE(readFile(dest).empty());
}

TEST_F(Start, PoolThatCannotBeMadeFailsTheStartLikeAClientStep) {
    configured();
    // The size singles out the pool object's own allocation. The 263200 bytes in the message are
    // ten buffers of 26320. The source was already accepted, so the client still has to be reset.
    failNextNothrowAllocation(sizeof(MemoryDealer));
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->start());
    EXPECT_TRUE(LogCapture::contains({E, "Unable to create the output buffer pool (263200 bytes)"}));
    EXPECT_EQ((std::vector<Call>{{Op::SetInputMedia, 0, 0, src}, {Op::Reset}}), script->calls());
    EXPECT_EQ(0u, fields().buffers);
    EXPECT_FALSE(fields().fileOpen);
    EXPECT_EQ(TC_STATE_READY, fields().state);
}

// An error leaves the buffers in place, unlike stop(), so the next start() has to drop them
// itself. If it only added new ones, more than ten would be held and the expected calls would not
// match.
TEST_F(Start, BuffersOfAnEarlierRunAreLetGoSoTenAreOffered) {
    started();
    error(MEDIA_TRANSCODER_ERROR_UNKNOWN, MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR);
    ASSERT_EQ(10u, fields().buffers);
    // Holding this reference keeps the old buffer alive, so its address cannot be reused and the
    // pointer comparison at the end really proves a new buffer.
    const sp<IMemory> old = MTRSInspector::buffer(*session, 0);
    script->clearCalls();
    EXPECT_EQ(TC_OK, session->start());
    EXPECT_EQ(successfulCalls(src, 2, 4194304), script->calls());
    EXPECT_EQ(10u, fields().buffers);
    EXPECT_NE(old.get(), MTRSInspector::buffer(*session, 0).get());
}

TEST_F(Start, DestinationThatCannotBeOpenedMakesNoClientCall) {
    created();
    // Opening for writing creates a missing file but not a missing folder, so this path fails
    // reliably.
    const std::string path = dir.path("missing/out.ts");
    ASSERT_EQ(TC_OK, session->setParam(0, 640, 480, 2000000, src.c_str(), path.c_str()));
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR_FILE, session->start());
    EXPECT_EQ((std::vector<Line>{{V, ">>> start( )"},
                                 {E, "Unable to open file: " + path},
                                 {E, path + ": No such file or directory"}}),
              LogCapture::lines());
    EXPECT_TRUE(script->calls().empty());
    EXPECT_EQ(TC_STATE_READY, fields().state);
}

}  // namespace
}  // namespace oku_test
