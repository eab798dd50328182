// Construction, create, release, and who destroys the session.

#include <atomic>
#include <thread>

#include "FailingAlloc.h"
#include "SessionFixture.h"

namespace oku_test {
namespace {

using namespace android;

// Counts its own destructions, to see the session go exactly once.
std::atomic<int> gDestroyed{0};
struct CountedMTRS : public MTRS {
    ~CountedMTRS() override { gDestroyed++; }
};

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    for (int i = 0; i < ms; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

using Lifecycle = SessionTest;

TEST_F(Lifecycle, NewSessionHoldsTheDefaults) {
    session = new MTRS();
    const auto f = fields();
    EXPECT_EQ(TC_STATE_IDLE, f.state);
    EXPECT_FALSE(f.created);
    EXPECT_TRUE(f.seekable);
    EXPECT_FALSE(f.completed || f.error || f.rewindPending || f.startInProgress || f.waitingSeekComplete);
    EXPECT_EQ(4194304, f.bitrate);
    EXPECT_FALSE(f.hasTranscoder);
    EXPECT_FALSE(f.fileOpen);
    for (size_t i = 0; i < kPathBytes; i++) {
        ASSERT_EQ(0, MTRSInspector::srcField(*session)[i]);
        ASSERT_EQ(0, MTRSInspector::destField(*session)[i]);
    }
    EXPECT_EQ(0, session->getProgress());
    EXPECT_EQ(0, script->enginesMade()) << "construction makes no transcoder";
    EXPECT_TRUE(LogCapture::linesFrom({V, ">>> create( )"}).empty());
}

TEST_F(Lifecycle, CreateMakesOneTranscoderAndLogsTheVersion) {
    session = new MTRS();
    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->create());
    EXPECT_EQ((std::vector<Line>{{V, ">>> create( )"},
                                 {V, "Mobile Transcoder JNI version 1.6.0/20131120/4.4"},
                                 {V, "<<< create success!(state=1)"}}),
              LogCapture::lines());
    EXPECT_EQ(TC_STATE_READY, fields().state);
    EXPECT_TRUE(fields().created);
    EXPECT_EQ(1, script->enginesMade());
}

TEST_F(Lifecycle, SecondCreateWarnsAndClearsTheEndFlags) {
    created();
    error(MEDIA_TRANSCODER_ERROR_SERVER_DIED, MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR);
    ASSERT_TRUE(fields().error);
    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->create());
    EXPECT_EQ((std::vector<Line>{{V, ">>> create( )"},
                                 {W, "create( ) : transcoder is already created!"},
                                 {V, "Mobile Transcoder JNI version 1.6.0/20131120/4.4"},
                                 {V, "<<< create success!(state=1)"}}),
              LogCapture::lines());
    EXPECT_EQ(1, script->enginesMade());
    const auto f = fields();
    EXPECT_FALSE(f.error || f.completed || f.waitingSeekComplete);
    EXPECT_EQ(TC_STATE_READY, f.state);
}

TEST_F(Lifecycle, CreateFailsWhenNoTranscoderCanBeMade) {
    session = new MTRS();
    LogCapture::clear();
    failNextNothrowAllocation(sizeof(Transcoder));
    EXPECT_EQ(TC_ERROR, session->create());
    EXPECT_FALSE(nothrowFailureArmed());
    EXPECT_EQ((std::vector<Line>{{V, ">>> create( )"},
                                 {E, "create( ) : creating transcoder failed!"},
                                 {V, "<< create(state=0)"}}),
              LogCapture::lines());
    const auto f = fields();
    EXPECT_EQ(TC_STATE_IDLE, f.state);
    EXPECT_FALSE(f.created);
    EXPECT_FALSE(f.hasTranscoder);
    // Every operation refuses by its state; release answers as for a
    // released session.
    EXPECT_EQ(TC_ERROR, session->setParam(0, 1280, 720, 4194304, src.c_str(), dest.c_str()));
    EXPECT_EQ(TC_ERROR, session->start());
    EXPECT_EQ(TC_ERROR, session->stop());
    EXPECT_EQ(TC_ERROR, session->seek(0, 0));
    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->release());
    EXPECT_EQ((std::vector<Line>{{V, ">>> release( )"},
                                 {W, "release( ) : transcoder is already released!"},
                                 {V, "<<< release success!(state=0)"}}),
              LogCapture::lines());
}

TEST_F(Lifecycle, ReleaseWhenReadyClosesTheFileAndDropsTheTranscoderButKeepsTheBuffers) {
    started();
    ASSERT_EQ(TC_OK, session->stop());
    // A start whose transcoder then failed leaves a file open and the pool lent.
    ASSERT_EQ(TC_OK, session->start());
    error(MEDIA_TRANSCODER_ERROR_UNKNOWN, MEDIA_TRANSCODER_ERROR_REASON_CODEC_ALLOC);
    ASSERT_TRUE(fields().fileOpen);
    ASSERT_EQ(10u, fields().buffers);
    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->release());
    EXPECT_EQ((std::vector<Line>{{V, ">>> release( )"}, {E, "Now closing file..."}, {V, "<<< release success!(state=0)"}}),
              LogCapture::lines());
    const auto f = fields();
    EXPECT_EQ(TC_STATE_IDLE, f.state);
    EXPECT_FALSE(f.created);
    EXPECT_FALSE(f.fileOpen);
    EXPECT_FALSE(f.hasTranscoder);
    EXPECT_EQ(10u, f.buffers);
    EXPECT_TRUE(f.hasDealer);
    // Released twice: the second answers as for a released session.
    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->release());
    EXPECT_TRUE(LogCapture::contains({W, "release( ) : transcoder is already released!"}));
}

TEST_F(Lifecycle, ReleaseIsRefusedWhileStartedOrPaused) {
    started();
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->release());
    EXPECT_EQ((std::vector<Line>{{V, ">>> release( )"},
                                 {E, "transcoder is in start state! stop first!"},
                                 {E, "<<< release failed!(state=2)"}}),
              LogCapture::lines());
    EXPECT_TRUE(fields().fileOpen);
    EXPECT_TRUE(fields().hasTranscoder);
    EXPECT_TRUE(fields().created);

    MTRSInspector::setState(*session, TC_STATE_PAUSED);
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->release());
    EXPECT_EQ((std::vector<Line>{{V, ">>> release( )"}, {E, "<<< release failed!(state=4)"}}), LogCapture::lines());
    MTRSInspector::setState(*session, TC_STATE_STARTED);
    ASSERT_EQ(TC_OK, session->stop());
}

TEST_F(Lifecycle, NotificationAfterReleaseIsIgnoredAndTheObjectStaysValid) {
    started();
    ASSERT_EQ(TC_OK, session->stop());
    ASSERT_EQ(TC_OK, session->release());
    script->clearCalls();
    for (int msg : {MEDIA_TRANSCODER_STARTED, MEDIA_TRANSCODER_COMPLETE, MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_INFO}) {
        LogCapture::clear();
        if (msg == MEDIA_TRANSCODER_INFO) {
            deliverRaw(0, 100);
        } else {
            error(msg == MEDIA_TRANSCODER_ERROR ? MEDIA_TRANSCODER_ERROR_UNKNOWN : 0, 0);
        }
        EXPECT_EQ((std::vector<Line>{{E, "notify( ) : transcoder is already released! (state=0)"}}), LogCapture::lines())
            << msg;
    }
    EXPECT_TRUE(script->calls().empty()) << "no buffer handed back, no stop or reset";
    EXPECT_EQ(TC_STATE_IDLE, fields().state);
}

TEST_F(Lifecycle, SessionGoesWhenTheBridgeDropsItAndNoClientHoldsIt) {
    gDestroyed = 0;
    sp<MTRS> s = new CountedMTRS();
    ASSERT_EQ(TC_OK, s->create());
    ASSERT_EQ(TC_OK, s->release());
    s.clear();
    EXPECT_EQ(1, gDestroyed);
}

TEST_F(Lifecycle, SessionThatTheClientListensToGoesOnlyWhenTheClientLetsItGo) {
    gDestroyed = 0;
    sp<MTRS> s = new CountedMTRS();
    ASSERT_EQ(TC_OK, s->create());
    ASSERT_EQ(TC_OK, s->setParam(0, 640, 480, 2000000, src.c_str(), dest.c_str()));
    ASSERT_EQ(TC_OK, s->start());
    script->post(Note::plain(MEDIA_TRANSCODER_STARTED));
    ASSERT_TRUE(script->waitUntilDelivered());
    // Started: release is refused and the bridge drops the session anyway.
    ASSERT_EQ(TC_ERROR, s->release());
    wp<MTRS> weak = s;
    s.clear();
    EXPECT_EQ(0, gDestroyed);
    // It still transcodes for the client.
    script->post(Note::plain(MEDIA_TRANSCODER_COMPLETE));
    ASSERT_TRUE(script->waitUntilDelivered());
    EXPECT_EQ(0, gDestroyed);
    EXPECT_EQ(static_cast<size_t>(102084), readFile(dest).size());
    // The client lets go on its own thread: the session goes there, and with
    // it the last reference to the client.
    ASSERT_TRUE(script->releaseListener());
    EXPECT_TRUE(waitFor([] { return gDestroyed == 1; }));
    EXPECT_TRUE(waitFor([&] { return script->enginesAlive() == 0; }));
    EXPECT_EQ(nullptr, weak.promote().get());
    EXPECT_EQ(1, gDestroyed);
}

TEST_F(Lifecycle, StoppedAndReleasedSessionGoesWithItsClient) {
    gDestroyed = 0;
    sp<MTRS> s = new CountedMTRS();
    ASSERT_EQ(TC_OK, s->create());
    ASSERT_EQ(TC_OK, s->setParam(0, 640, 480, 2000000, src.c_str(), dest.c_str()));
    ASSERT_EQ(TC_OK, s->start());
    s->notify(MEDIA_TRANSCODER_STARTED, 0, nullptr);
    ASSERT_EQ(TC_OK, s->stop());
    ASSERT_EQ(TC_OK, s->release());  // drops the client, which lets its listener go
    EXPECT_EQ(0, script->enginesAlive());
    EXPECT_EQ(0, gDestroyed);
    s.clear();
    EXPECT_EQ(1, gDestroyed);
}

}  // namespace
}  // namespace oku_test
