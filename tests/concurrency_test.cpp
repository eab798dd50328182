// Real threads against the scripted client: notifications from the client's
// thread while an application call is inside the client, notifications
// delivered from inside client calls, client calls from inside
// notifications, and the session's last reference going on the client's
// thread. Every wait has a watchdog.

#include <atomic>
#include <condition_variable>

#include "SessionFixture.h"
#include "Watchdog.h"

namespace oku_test {
namespace {

using namespace android;

class Concurrency : public SessionTest {
protected:
    // Started through the client's own thread.
    void startedAsync() {
        configured();
        ASSERT_EQ(TC_OK, session->start());
        ASSERT_TRUE(script->post(Note::plain(MEDIA_TRANSCODER_STARTED)));
        ASSERT_TRUE(script->waitUntilDelivered());
        ASSERT_EQ(TC_STATE_STARTED, fields().state);
    }
    // A buffer's data through the client's thread.
    void postBuffer(int index, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(script->postBuffer(index, bytes.data(), static_cast<int>(bytes.size())));
    }
};

// (a) The client's thread delivers while the application is inside a call
// of the client; the call returns only once those notifications returned.
struct HeldCallCase {
    const char* name;
    Op op;
};

class InsideClientCall : public Concurrency, public ::testing::WithParamInterface<HeldCallCase> {};

TEST_P(InsideClientCall, NotificationsFromTheClientThreadGoThrough) {
    const Op op = GetParam().op;
    if (op == Op::Start) {
        configured();
    } else {
        startedAsync();
    }
    script->hold(op);
    Background<int> call(std::string("application call into ") + opName(op), [&] {
        switch (op) {
            case Op::Start: return session->start();
            case Op::SeekTo: return session->seek(1000, 0);
            default: return session->stop();  // Stop, and Reset inside it
        }
    });
    ASSERT_TRUE(script->waitUntilHeld(op));
    // While the application thread sits in the client: output, progress and
    // a state change all need the session.
    postBuffer(0, pattern(26320, 1));
    script->post(Note::plain(MEDIA_TRANSCODER_BUFFERING_UPDATE, 50));
    returnsInTime("notifications while the application is inside the client", [&] { script->waitUntilDelivered(); });
    returnsInTime("polls", [&] {
        session->getProgress();
        session->getCurOffset();
        session->getTotalSize();
    });
    // The client call itself waits for what it delivered.
    script->setWaitsForDelivery(op, true);
    postBuffer(1, pattern(100, 2));
    script->releaseHold(op);
    EXPECT_EQ(TC_OK, call.result());
    EXPECT_TRUE(LogCapture::contains({V, "notify(MEDIA_TRANSCODER_BUFFERING_UPDATE, ext1=50)"}));
}

INSTANTIATE_TEST_SUITE_P(Table, InsideClientCall,
                         ::testing::Values(HeldCallCase{"start", Op::Start}, HeldCallCase{"stop", Op::Stop},
                                           HeldCallCase{"reset", Op::Reset}, HeldCallCase{"seekTo", Op::SeekTo}),
                         [](const ::testing::TestParamInfo<HeldCallCase>& info) { return info.param.name; });

TEST_F(Concurrency, ClientStopThatWaitsForANotificationInFlight) {
    startedAsync();
    // The notification is in flight inside the client's onBufferAvailable
    // when the application stops.
    script->hold(Op::OnBufferAvailable);
    script->setWaitsForDelivery(Op::Stop, true);
    postBuffer(0, pattern(5000, 1));
    ASSERT_TRUE(script->waitUntilHeld(Op::OnBufferAvailable));
    Background<int> stop("stop while a notification is in flight", [&] { return session->stop(); });
    ASSERT_TRUE(script->waitForCall(Op::Stop, 1));
    script->releaseHold(Op::OnBufferAvailable);
    EXPECT_EQ(TC_OK, stop.result());
    EXPECT_EQ(pattern(5000, 1), readFile(dest));
    EXPECT_FALSE(fields().fileOpen);
}

// (b) A notification delivered on the caller's thread from inside a call.
struct InsideCase {
    const char* name;
    Op op;
    Note note;
};

class DeliveredInsideCall : public Concurrency, public ::testing::WithParamInterface<InsideCase> {};

TEST_P(DeliveredInsideCall, IsHandledOnTheCallersThread) {
    const InsideCase& c = GetParam();
    if (c.op == Op::Start) {
        configured();
    } else {
        startedAsync();
    }
    script->onCall(c.op, c.note, Delivery::InsideCall, true);
    LogCapture::clear();
    returnsInTime(std::string("application call with a notification inside ") + opName(c.op), [&] {
        switch (c.op) {
            case Op::Start:
                EXPECT_EQ(TC_OK, session->start());
                break;
            case Op::SeekTo:
                EXPECT_EQ(TC_OK, session->seek(0, 0));
                break;
            default:
                EXPECT_EQ(TC_OK, session->stop());
                break;
        }
    });
    EXPECT_FALSE(fields().startInProgress) << "the notification that ends a start leaves the flag clear";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeliveredInsideCall,
    ::testing::Values(InsideCase{"startedInsideStart", Op::Start, Note::plain(MEDIA_TRANSCODER_STARTED)},
                      InsideCase{"errorInsideStart", Op::Start, Note::error(MEDIA_TRANSCODER_START_FAIL, -4011)},
                      InsideCase{"bufferInsideStop", Op::Stop, Note::outputBuffer(0, 100)},
                      InsideCase{"errorInsideStop", Op::Stop, Note::error(MEDIA_TRANSCODER_ERROR_UNKNOWN, -4100)},
                      InsideCase{"bufferInsideReset", Op::Reset, Note::outputBuffer(0, 100)},
                      InsideCase{"seekCompleteInsideSeekTo", Op::SeekTo, Note::plain(MEDIA_TRANSCODER_SEEK_COMPLETE)},
                      InsideCase{"bufferInsideSeekTo", Op::SeekTo, Note::outputBuffer(0, 100)}),
    [](const ::testing::TestParamInfo<InsideCase>& info) { return info.param.name; });

TEST_F(Concurrency, StartedInsideStartLeavesARunningSessionThatStops) {
    configured();
    script->onCall(Op::Start, Note::plain(MEDIA_TRANSCODER_STARTED), Delivery::InsideCall);
    LogCapture::clear();
    ASSERT_EQ(TC_OK, session->start());
    EXPECT_EQ((Line{V, "<<< start success!(state=2)"}), LogCapture::lines().back());
    EXPECT_EQ(TC_STATE_STARTED, fields().state);
    EXPECT_EQ(TC_OK, session->stop()) << "not refused as a start in progress";
    EXPECT_EQ(1u, script->countCalls(Op::Stop));
}

TEST_F(Concurrency, SeekCompleteInsideSeekToArmsTheRewind) {
    startedAsync();
    postBuffer(0, pattern(3000, 1));
    ASSERT_TRUE(script->waitUntilDelivered());
    script->onCall(Op::SeekTo, Note::plain(MEDIA_TRANSCODER_SEEK_COMPLETE), Delivery::InsideCall);
    ASSERT_EQ(TC_OK, session->seek(500, 0));
    EXPECT_FALSE(fields().waitingSeekComplete);
    EXPECT_TRUE(fields().rewindPending);
    postBuffer(1, pattern(700, 2));
    ASSERT_TRUE(script->waitUntilDelivered());
    EXPECT_EQ(pattern(700, 2), readFile(dest));
}

// Requirement of the start: the ending notification arrives on the client's
// thread before the client's start has returned.
struct StartRaceCase {
    const char* name;
    Note note;
    int stateAfter;
};

class StartRace : public Concurrency, public ::testing::WithParamInterface<StartRaceCase> {};

TEST_P(StartRace, EndingNotificationBeforeStartReturnsLeavesTheFlagClear) {
    configured();
    script->hold(Op::Start);
    Background<int> start("start", [&] { return session->start(); });
    ASSERT_TRUE(script->waitUntilHeld(Op::Start));
    script->post(GetParam().note);
    returnsInTime("the ending notification", [&] { script->waitUntilDelivered(); });
    script->releaseHold(Op::Start);
    EXPECT_EQ(TC_OK, start.result());
    EXPECT_FALSE(fields().startInProgress);
    EXPECT_EQ(GetParam().stateAfter, fields().state);
    EXPECT_NE(TC_ERROR_NOT_STARTED, session->stop());
    EXPECT_NE(TC_ERROR_NOT_STARTED, session->seek(0, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartRace,
    ::testing::Values(StartRaceCase{"started", Note::plain(MEDIA_TRANSCODER_STARTED), TC_STATE_STARTED},
                      StartRaceCase{"error", Note::error(MEDIA_TRANSCODER_START_FAIL, -4011), TC_STATE_READY},
                      StartRaceCase{"serverDied", Note::error(MEDIA_TRANSCODER_ERROR_SERVER_DIED, -4100),
                                    TC_STATE_READY}),
    [](const ::testing::TestParamInfo<StartRaceCase>& info) { return info.param.name; });

TEST_F(Concurrency, StartSucceedsWhenNoNotificationCameYet) {
    configured();
    ASSERT_EQ(TC_OK, session->start());
    EXPECT_TRUE(fields().startInProgress);
    EXPECT_EQ(TC_ERROR_NOT_STARTED, session->stop());
    script->post(Note::plain(MEDIA_TRANSCODER_STARTED));
    ASSERT_TRUE(script->waitUntilDelivered());
    EXPECT_FALSE(fields().startInProgress);
}

// (c) notify calls the client's stop, reset and onBufferAvailable on the
// client's own thread, and the client may deliver from inside those.
TEST_F(Concurrency, ClientCallsFromInsideNotificationsOnTheClientThread) {
    startedAsync();
    script->setWaitsForDelivery(Op::Stop, true);
    script->setWaitsForDelivery(Op::Reset, true);
    script->setWaitsForDelivery(Op::OnBufferAvailable, true);
    // A buffer whose hand-back delivers the next notification inside it, and
    // an error whose stop and reset deliver more.
    script->onCall(Op::OnBufferAvailable, Note::plain(MEDIA_TRANSCODER_BUFFERING_UPDATE, 1), Delivery::InsideCall,
                   true);
    script->onCall(Op::Stop, Note::outputBuffer(2, 100), Delivery::InsideCall, true);
    script->onCall(Op::Reset, Note::plain(MEDIA_TRANSCODER_BUFFERING_UPDATE, 2), Delivery::InsideCall, true);
    postBuffer(0, pattern(1000, 1));
    script->post(Note::error(MEDIA_TRANSCODER_ERROR_UNKNOWN, -4013));
    returnsInTime("notifications that call the client", [&] { script->waitUntilDelivered(); });
    EXPECT_TRUE(LogCapture::contains({V, "notify(MEDIA_TRANSCODER_BUFFERING_UPDATE, ext1=1)"}));
    EXPECT_TRUE(LogCapture::contains({V, "notify(MEDIA_TRANSCODER_BUFFERING_UPDATE, ext1=2)"}));
    EXPECT_EQ(TC_STATE_READY, fields().state);
    EXPECT_TRUE(fields().error);
    // The buffer delivered inside stop came before the fill.
    std::vector<uint8_t> expected = pattern(1000, 1);
    const auto inside = readFile(dest);
    ASSERT_EQ(1000u + 100u + 102084u, inside.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), inside.begin()));
}

// (d) The session's last reference goes on the client's thread, and with it
// the client's last reference.
TEST_F(Concurrency, SessionAndClientDestroyedOnTheClientsThread) {
    startedAsync();
    postBuffer(0, pattern(100, 1));
    ASSERT_EQ(TC_ERROR, session->release());  // started: refused, dropped anyway
    wp<MTRS> weak = session;
    session.clear();
    script->setReleaseListenerOnReset(true);
    script->post(Note::error(MEDIA_TRANSCODER_ERROR_UNKNOWN, -4100));  // resets, which lets the listener go
    returnsInTime("destruction on the client's thread", [&] {
        while (weak.promote() != nullptr || script->enginesAlive() != 0) std::this_thread::yield();
    });
    EXPECT_EQ(1, script->enginesMade());
}

TEST_F(Concurrency, ReleaseWhileNotificationsArriveKeepsTheObjectValid) {
    startedAsync();
    ASSERT_EQ(TC_OK, session->stop());
    std::atomic<bool> done{false};
    std::thread poster([&] {
        while (!done) {
            script->post(Note::plain(MEDIA_TRANSCODER_BUFFERING_UPDATE, 3));
            script->post(Note::outputBuffer(0, 10));
            script->waitUntilDelivered();
        }
    });
    returnsInTime("release while notifications arrive", [&] { EXPECT_EQ(TC_OK, session->release()); });
    done = true;
    poster.join();
    EXPECT_FALSE(fields().hasTranscoder);
}

// Two application threads never run through the same steps at once, and
// notifications keep flowing meanwhile.
TEST_F(Concurrency, OverlappingApplicationCallsAndAStreamingClient) {
    startedAsync();
    std::atomic<bool> done{false};
    std::thread streamer([&] {
        uint8_t seed = 0;
        while (!done) {
            const int index = script->takeAvailableBuffer(std::chrono::milliseconds(20));
            if (index < 0) continue;
            const auto bytes = pattern(26320, seed++);
            script->postBuffer(index, bytes.data(), static_cast<int>(bytes.size()));
        }
    });
    returnsInTime("overlapping seeks and polls", [&] {
        std::vector<std::thread> apps;
        for (int t = 0; t < 3; t++) {
            apps.emplace_back([&, t] {
                for (int i = 0; i < 50; i++) {
                    if ((i + t) % 3 == 0) {
                        session->seek(i * 10, 0);
                        script->post(Note::plain(MEDIA_TRANSCODER_SEEK_COMPLETE));
                    } else {
                        session->getProgress();
                        session->getCurOffset();
                    }
                }
            });
        }
        for (auto& a : apps) a.join();
    });
    done = true;
    streamer.join();
    returnsInTime("stop", [&] { EXPECT_EQ(TC_OK, session->stop()); });
    // Whole buffers only, each the data of one delivered buffer.
    const auto bytes = readFile(dest);
    EXPECT_EQ(0u, bytes.size() % 26320);
}

}  // namespace
}  // namespace oku_test
