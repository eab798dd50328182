// The report that ends a start may come before the session has asked the
// transcoder to start: the client still holds the listener of an earlier
// start and reports on it from inside any call. Handled before start has
// returned, it must still leave the start ended (mStartInProgress clear);
// otherwise stop and seek answer TC_ERROR_NOT_STARTED for good, start
// answers "already in progress", and a started session can never be
// released.

#include "SessionFixture.h"

namespace oku_test {
namespace {

using namespace android;

using StartOrder = SessionTest;

TEST_F(StartOrder, StartedReportedInsideSetInputMediaEndsTheStart) {
    started();
    ASSERT_EQ(TC_OK, session->stop());
    script->onCall(Op::SetInputMedia, Note::plain(MEDIA_TRANSCODER_STARTED), Delivery::InsideCall, true);
    ASSERT_EQ(TC_OK, session->start());
    EXPECT_EQ(TC_STATE_STARTED, fields().state);
    EXPECT_FALSE(fields().startInProgress);
    EXPECT_EQ(TC_OK, session->stop());
    EXPECT_EQ(TC_OK, session->release());
}

TEST_F(StartOrder, StartFailReportedInsideSetOutputMediaEndsTheStart) {
    started();
    ASSERT_EQ(TC_OK, session->stop());
    script->onCall(Op::SetOutputMedia, Note::error(MEDIA_TRANSCODER_START_FAIL, MEDIA_TRANSCODER_ERROR_REASON_CODEC_ALLOC),
                   Delivery::InsideCall, true);
    // The error ended the start before the client was started.
    ASSERT_EQ(TC_ERROR, session->start());
    EXPECT_TRUE(fields().error);
    EXPECT_FALSE(fields().startInProgress);
    // The transcoder was reset by the error: the session can start again.
    script->clearCalls();
    EXPECT_EQ(TC_OK, session->start());
    EXPECT_EQ(1u, script->countCalls(Op::SetInputMedia));
}

TEST_F(StartOrder, ErrorReportedBeforeTheClientIsStartedFailsTheStart) {
    started();
    ASSERT_EQ(TC_OK, session->stop());
    script->onCall(Op::SetOutputMedia, Note::error(MEDIA_TRANSCODER_ERROR_UNKNOWN, -4013), Delivery::InsideCall, true);
    script->clearCalls();
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->start());
    EXPECT_TRUE(LogCapture::contains({E, "start( ) : an error was reported during start"}));
    EXPECT_EQ(0u, script->countCalls(Op::Start)) << "the client is not started behind a ready session";
    const auto f = fields();
    EXPECT_EQ(TC_STATE_READY, f.state);
    EXPECT_FALSE(f.startInProgress);
    EXPECT_FALSE(f.fileOpen);
    EXPECT_EQ(0u, f.buffers);
    EXPECT_EQ(-1, session->getProgress());
    // The next start runs afresh.
    EXPECT_EQ(TC_OK, session->start());
    EXPECT_EQ(1u, script->countCalls(Op::Start));
}

}  // namespace
}  // namespace oku_test
