// Construction, create, release, and who destroys the session.

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "FailingAlloc.h"
#include "SessionFixture.h"
#include "Watchdog.h"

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

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Those of `files` still open, a line each; empty when all are closed.
std::string stillOpen(const std::set<OpenFile>& files) {
    std::string open;
    for (const OpenFile& f : openFiles()) {
        if (files.count(f) != 0) open += f.target + "\n";
    }
    return open;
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
    // Released, or the session and its client, which hold each other, would
    // stay with the script's copies of the pool for the rest of the run.
    ASSERT_EQ(TC_OK, session->release());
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

// A session the bridge dropped while it was started (release refused, then
// detach) ends itself once its transcoding has ended, whatever ended it:
// the client is stopped and let go, the file closed, and the session goes
// exactly once, although the client never lets its listener go by itself.
struct DroppedEnd {
    const char* name;
    std::function<void(Script&)> end;  // delivered on the client's thread
    bool endedBeforeTheDrop;
    std::vector<Call> clientCalls;  // after the end
    int32_t status;
    bool startRefusedBeforeTheDrop = false;  // the ended run's figures stay: it is still ended
};

class DroppedSession : public SessionTest, public ::testing::WithParamInterface<DroppedEnd> {};

TEST_P(DroppedSession, EndsItselfOnceItsTranscodingHasEnded) {
    const DroppedEnd& c = GetParam();
    const std::set<OpenFile> before = openFiles();
    std::set<OpenFile> opened;
    gDestroyed = 0;
    {
        sp<MTRS> s = new CountedMTRS();
        ASSERT_EQ(TC_OK, s->create());
        ASSERT_EQ(TC_OK, s->setParam(0, 640, 480, 2000000, src.c_str(), dest.c_str()));
        ASSERT_EQ(TC_OK, s->start());
        script->post(Note::plain(MEDIA_TRANSCODER_STARTED));
        const auto data = pattern(26320, 3);
        ASSERT_TRUE(script->postBuffer(script->takeAvailableBuffer(), data.data(), 26320));
        ASSERT_TRUE(script->waitUntilDelivered());
        opened = openedSince(before, dir.path());
        ASSERT_EQ(2u, opened.size()) << "the pool and the file:\n" << stillOpen(opened);
        if (c.endedBeforeTheDrop) {
            c.end(*script);
            ASSERT_TRUE(script->waitUntilDelivered());
        }
        if (c.startRefusedBeforeTheDrop) {
            ASSERT_EQ(TC_ERROR, s->start());
        }
        script->clearCalls();
        ASSERT_EQ(TC_ERROR, s->release());
        s->detach();
        s.clear();
        if (!c.endedBeforeTheDrop) {
            EXPECT_EQ(0, gDestroyed) << "it goes on transcoding until the end";
            EXPECT_EQ(1, script->enginesAlive());
            c.end(*script);
        }
        EXPECT_TRUE(waitFor([] { return gDestroyed == 1; })) << "the session did not go";
        EXPECT_TRUE(waitFor([&] { return script->enginesAlive() == 0; })) << "the client did not go";
        std::vector<Call> calls;
        for (const Call& call : script->calls())
            if (call.op == Op::Stop || call.op == Op::Reset) calls.push_back(call);
        EXPECT_EQ(c.clientCalls, calls);
        EXPECT_EQ(concat({data, markerFill(c.status)}), readFile(dest));
    }
    EXPECT_TRUE(waitFor([&] { return stillOpen(opened).empty(); })) << "the file or pool stayed open:\n"
                                                                     << stillOpen(opened);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, gDestroyed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DroppedSession,
    ::testing::Values(
        DroppedEnd{"completion", [](Script& s) { s.post(Note::plain(MEDIA_TRANSCODER_COMPLETE)); }, false,
                   {{Op::Stop}, {Op::Reset}}, MARKER_STATUS_OK},
        DroppedEnd{"completedBeforeTheDrop", [](Script& s) { s.post(Note::plain(MEDIA_TRANSCODER_COMPLETE)); },
                   true, {{Op::Stop}, {Op::Reset}}, MARKER_STATUS_OK},
        DroppedEnd{"error", [](Script& s) { s.post(Note::error(MEDIA_TRANSCODER_ERROR_UNKNOWN, -4012)); }, false,
                   {{Op::Stop}, {Op::Reset}}, MARKER_STATUS_DRM_PLAYING},
        DroppedEnd{"serverDied",
                   [](Script& s) { s.post(Note::error(MEDIA_TRANSCODER_ERROR_SERVER_DIED, -4100)); }, false,
                   {{Op::Stop}, {Op::Reset}}, MARKER_STATUS_UNKNOWN_ERROR},
        DroppedEnd{"serverDiedBeforeTheDrop",
                   [](Script& s) { s.post(Note::error(MEDIA_TRANSCODER_ERROR_SERVER_DIED, -4100)); }, true,
                   {{Op::Stop}, {Op::Reset}}, MARKER_STATUS_UNKNOWN_ERROR},
        DroppedEnd{"completedThenAStartRefused", [](Script& s) { s.post(Note::plain(MEDIA_TRANSCODER_COMPLETE)); },
                   true, {{Op::Stop}, {Op::Reset}}, MARKER_STATUS_OK, true},
        DroppedEnd{"serverDiedThenAStartRefused",
                   [](Script& s) { s.post(Note::error(MEDIA_TRANSCODER_ERROR_SERVER_DIED, -4100)); }, true,
                   {{Op::Stop}, {Op::Reset}}, MARKER_STATUS_UNKNOWN_ERROR, true}),
    [](const ::testing::TestParamInfo<DroppedEnd>& info) { return info.param.name; });

// The end arrives from inside a call of an application thread that still
// held the dropped session: the ending waits for that call, never inside it.
TEST_F(Lifecycle, DroppedSessionEndedFromInsideAHoldersCall) {
    gDestroyed = 0;
    sp<MTRS> s = new CountedMTRS();
    ASSERT_EQ(TC_OK, s->create());
    ASSERT_EQ(TC_OK, s->setParam(0, 640, 480, 2000000, src.c_str(), dest.c_str()));
    ASSERT_EQ(TC_OK, s->start());
    s->notify(MEDIA_TRANSCODER_STARTED, 0, nullptr);
    ASSERT_EQ(TC_ERROR, s->release());
    s->detach();
    script->onCall(Op::SeekTo, Note::plain(MEDIA_TRANSCODER_SEEK_COMPLETE), Delivery::InsideCall, true);
    script->onCall(Op::SeekTo, Note::plain(MEDIA_TRANSCODER_COMPLETE), Delivery::InsideCall, true);
    Background<int> holder("seek on a dropped session", [&] { return s->seek(1000, 0); });
    EXPECT_EQ(TC_OK, holder.result());
    s.clear();
    EXPECT_TRUE(waitFor([] { return gDestroyed == 1; }));
    EXPECT_TRUE(waitFor([&] { return script->enginesAlive() == 0; }));
}

// The bridge's release is refused while the session is started, and it is
// told of the drop only after that. Calls of application threads that held
// the session from before may come in between, after the session had heard
// that its service died: a stop the dead client cannot do leaves it ready,
// and a start the client refuses takes back the end of the transcoding. The
// session is not started any more, so nothing would end it later; it ends
// at the drop, and its client, file and pool go with it.
TEST_F(Lifecycle, DroppedSessionThatHoldersLeftNotStartedEndsAtTheDrop) {
    script = Script::install(android::scripted::Transport::Service);
    script->setEstimate(kEstimate);
    gDestroyed = 0;
    const std::set<OpenFile> before = openFiles();
    std::set<OpenFile> opened;
    {
        sp<MTRS> s = new CountedMTRS();
        ASSERT_EQ(TC_OK, s->create());
        ASSERT_EQ(TC_OK, s->setParam(0, 640, 480, 2000000, src.c_str(), dest.c_str()));
        ASSERT_EQ(TC_OK, s->start());
        script->post(Note::plain(MEDIA_TRANSCODER_STARTED));
        ASSERT_TRUE(waitFor([&] { return MTRSInspector::read(*s).state == TC_STATE_STARTED; }));
        opened = openedSince(before, dir.path());
        // Both ends of the socket pair, the pool, the file.
        ASSERT_EQ(4u, opened.size()) << stillOpen(opened);
        ASSERT_TRUE(script->endService());
        ASSERT_TRUE(waitFor([&] { return MTRSInspector::read(*s).error; })) << "the death was not reported";
        ASSERT_EQ(TC_ERROR, s->release());
        EXPECT_EQ(TC_ERROR, s->stop());
        EXPECT_EQ(TC_ERROR_MEDIA, s->start());
        ASSERT_EQ(TC_STATE_READY, MTRSInspector::read(*s).state);
        s->detach();
    }
    EXPECT_TRUE(waitFor([] { return gDestroyed == 1; })) << "the session did not go";
    // The script keeps the service's end of the socket while it is installed.
    Script::uninstall();
    script.reset();
    EXPECT_TRUE(waitFor([&] { return stillOpen(opened).empty(); }))
        << "the client's socket, the file or the pool stayed open:\n" << stillOpen(opened) << "of\n" << descriptorList();
}

}  // namespace
}  // namespace oku_test
