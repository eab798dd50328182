// The client against a service that lies: one of the tests' own, speaking
// the protocol on a thread of this process, that sends what a compromised
// service could (notices of buffers it does not hold or of torn lengths,
// replies to no call, floods, slow replies, silence, forged log lines).
// The application must hold: the breach ends the service, met as its death
// (one SERVER_DIED, DEAD_OBJECT after), nothing unlent reaches the listener,
// every call returns within its bound, and the log says what happened.

#include <gtest/gtest.h>

#include <android/log.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <binder/MemoryDealer.h>
#include <utils/Errors.h>

#include <Transcoder.h>
#include <TranscoderDefs.h>
#include <TranscoderListener.h>

#include "RecordingListener.h"
#include "Watchdog.h"
#include "engine/Engine.h"
#include "remote/Channel.h"
#include "remote/RemoteEngine.h"

namespace oku_test {
namespace {

using namespace android;
using android::transcoder_client::Channel;
using android::transcoder_client::Engine;
using android::transcoder_client::EngineHost;
using android::transcoder_client::Message;
using android::transcoder_client::RemoteEngine;
namespace wire = android::transcoder_client::wire;
using Ms = std::chrono::milliseconds;

// Stream packets are 188 bytes, and an honest notice covers a whole number of them, at most the 10
// that fill one buffer (1880 bytes).
constexpr int kPacket = 188;
constexpr int kBufferBytes = 10 * kPacket;
constexpr int kBuffers = 3;
// Stands in the index place of a notice pair. It has to differ from -1, which the table sends as a
// real, bad index.
constexpr int32_t kNoPayload = INT32_MIN;  // a buffer notice that carries nothing

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

// Guards gLog, since the client's threads log while the test's thread reads.
std::mutex gLogLock;
std::condition_variable gLogCond;
std::vector<LogLine> gLog;

// Comparing 14 characters keeps both OKU-TRANSCODER and OKU-TRANSCODERD, as the second begins with
// the first; a line without a tag is dropped. The waiters are notified on each line kept, so
// waitForLine need not poll.
void capture(const struct __android_logger_data* data, const char* message) {
    if (data->tag == nullptr || strncmp(data->tag, "OKU-TRANSCODER", 14) != 0) return;
    std::lock_guard<std::mutex> guard(gLogLock);
    gLog.push_back({data->priority, data->tag, message});
    gLogCond.notify_all();
}

// Hands out a copy, so a caller can go through the lines while other threads go on logging.
std::vector<LogLine> logLines() {
    std::lock_guard<std::mutex> guard(gLogLock);
    return gLog;
}

// Searches the whole log again at each wakeup, so a line that came before the call counts too. It
// returns false once the bound has passed. The match runs with gLogLock held: it must not call
// logLines or hasLine, which take the same lock.
bool waitForLine(const std::function<bool(const LogLine&)>& match, Ms bound = Ms(10000)) {
    std::unique_lock<std::mutex> lock(gLogLock);
    return gLogCond.wait_for(lock, bound, [&] {
        for (const LogLine& l : gLog) {
            if (match(l)) return true;
        }
        return false;
    });
}

// Compares tag and text whole and does not wait. Use it once something else, such as SERVER_DIED
// having arrived, shows that the line must be there; otherwise use waitForLine.
bool hasLine(const std::string& tag, const std::string& text) {
    for (const LogLine& l : logLines()) {
        if (l.tag == tag && l.text == text) return true;
    }
    return false;
}

// The service's side: what the test has it say.
class Liar {
public:
    explicit Liar(int fd) : mChannel(fd) {}

    // The next request; false once the client has gone.
    bool next(Message* request) { return mChannel.receive(request) == 0; }
    // The client pairs a reply with its call by seq, so an honest service echoes the request's
    // number. The status travels in a0.
    void reply(uint32_t seq, int status = 0) {
        wire::Header h;
        h.kind = wire::kReply;
        h.seq = seq;
        h.a0 = status;
        mChannel.send(h);
    }
    // The payload is a row of int32 values: a2 tells whether there is one, and payloadBytes counts
    // bytes, not values. The pair {index, length} gives a2 = 1 and 8 bytes; an empty payload gives
    // 0 for both.
    void notify(int msg, int ext1, std::vector<int32_t> payload = {}) {
        wire::Header h;
        h.kind = wire::kNotify;
        h.a0 = msg;
        h.a1 = ext1;
        h.a2 = payload.empty() ? 0 : 1;
        h.payloadBytes = static_cast<uint32_t>(payload.size() * sizeof(int32_t));
        mChannel.send(h, payload.data());
    }
    // Nothing is checked here, so that a test can send an index or a length that no honest service
    // would.
    void bufferNotice(int32_t index, int32_t length) {
        notify(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, {index, length});
    }
    void log(int priority, const std::string& tag, const std::string& text) {
        std::string payload = tag;
        payload.push_back('\0');
        payload += text;
        wire::Header h;
        h.kind = wire::kLog;
        h.a0 = priority;
        h.payloadBytes = static_cast<uint32_t>(payload.size());
        mChannel.send(h, payload.data());
    }
    // Asks the client to drop the notifications with this msg and ext1 that it has queued but not
    // yet delivered.
    void discard(int msg, int ext1) {
        wire::Header h;
        h.kind = wire::kDiscardQueued;
        h.a0 = msg;
        h.a1 = ext1;
        mChannel.send(h);
    }
    void releaseListener() {
        wire::Header h;
        h.kind = wire::kReleaseListener;
        mChannel.send(h);
    }
    // Answers every request with 0 until the client goes.
    void answerAll() {
        Message request;
        while (next(&request)) reply(request.header.seq);
    }

private:
    Channel mChannel;
};

using Behaviour = std::function<void(Liar&)>;

// The engine factory is a plain function and can capture nothing, so the behaviour reaches it
// through this pointer. It must be set before the client makes its engine, and what it points at
// must still exist then.
Behaviour* gBehaviour = nullptr;

// Stands in for the launch of a real service: a socket pair joins the client's engine to a thread
// that runs the behaviour. SOCK_SEQPACKET keeps message boundaries, so one send is one message at
// the other end. When no pair can be had, the client gets no engine.
std::unique_ptr<Engine> makeLyingEngine(EngineHost& host, void*) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    // The thread gets a copy of its own, so it does not depend on gBehaviour, which TearDown sets
    // to null. Whatever the behaviour captured by reference is still shared with the test.
    Behaviour behaviour = *gBehaviour;
    std::thread service([fd = ends[1], behaviour] {
        Liar liar(fd);
        behaviour(liar);
    });
    // The thread object moves into the engine along with the client's end of the pair, so nothing
    // here joins or detaches it.
    return RemoteEngine::connect(host, ends[0], std::move(service));
}

class LyingService : public ::testing::Test {
protected:
    void SetUp() override {
        __android_log_set_logger(&capture);
        // The lowest priority lets through lines of every level, so a missing line means that it
        // was not logged.
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        std::lock_guard<std::mutex> guard(gLogLock);
        // The log is global and outlives a test; lines left from the one before could satisfy
        // hasLine or waitForLine.
        gLog.clear();
    }
    void TearDown() override {
        // The fixture lets go of the client first, while the factory and the bounds it ran with
        // are still in force. The bounds are settings of the whole process, so a test that
        // shortened them must not leave them to the next.
        transcoder.clear();
        android::transcoder_client::setEngineFactory(nullptr, nullptr);
        android::transcoder_client::setServiceCallBound(Ms(10000));
        android::transcoder_client::setServiceStallBound(Ms(30000));
        gBehaviour = nullptr;
    }

    // A client whose service behaves as told, its listener set and its
    // buffers lent.
    void serve(Behaviour behaviour) {
        // Kept in the fixture, because gBehaviour points at it after serve has returned.
        mBehaviour = std::move(behaviour);
        gBehaviour = &mBehaviour;
        // Must come before the Transcoder is made, or the client would not get the lying engine.
        android::transcoder_client::setEngineFactory(&makeLyingEngine, nullptr);
        transcoder = new Transcoder();
        recorder = new Recorder();
        // This call and setOutputMedia below wait for the service's answer, so every behaviour has
        // to reply to them before its own scenario can begin.
        ASSERT_EQ(0, transcoder->setListener(recorder));
        // Each allocation of 1880 bytes takes a page of its own, hence 3 * 4096 = 12288 bytes for
        // the pool.
        dealer = new MemoryDealer(kBuffers * 4096, "lying_service_test");  // page-aligned buffers
        for (int i = 0; i < kBuffers; i++) buffers.add(dealer->allocate(kBufferBytes));
        ASSERT_EQ(0, transcoder->setOutputMedia(buffers));
    }

    // The service was ended as a dead one: one SERVER_DIED, DEAD_OBJECT after.
    void expectEndedAsDead() {
        // The wait comes first, since the death is reported on another thread. The count comes
        // last, so that a second SERVER_DIED raised by the failing start would be seen as well.
        ASSERT_TRUE(recorder->waitFor(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED));
        EXPECT_EQ(DEAD_OBJECT, transcoder->start());
        EXPECT_EQ(1u, recorder->count(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED));
    }

    Behaviour mBehaviour;
    sp<Transcoder> transcoder;
    sp<Recorder> recorder;
    sp<MemoryDealer> dealer;
    Vector<sp<IMemory> > buffers;
};

// Answers setListener and setOutputMedia, then sends the notices on the
// client's first start.
Behaviour noticesAtStart(std::vector<std::pair<int32_t, int32_t>> notices) {
    // The notices go out before the reply to start, so the client may find the lie while it still
    // waits in that call.
    return [notices](Liar& liar) {
        Message request;
        while (liar.next(&request)) {
            if (request.header.kind == wire::kStart) {
                for (const auto& n : notices) {
                    if (n.first == kNoPayload) {
                        liar.notify(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER);
                    } else {
                        liar.bufferNotice(n.first, n.second);
                    }
                }
            }
            liar.reply(request.header.seq);
        }
    };
}

// The breach is only the middle of the expected log line; the test adds the fixed words around it.
struct BadNotice {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> notices;  // the last one is the lie
    const char* breach;
};

class BufferNotices : public LyingService, public ::testing::WithParamInterface<BadNotice> {};

TEST_P(BufferNotices, ALieEndsTheServiceAndNeverReachesTheListener) {
    const BadNotice& c = GetParam();
    serve(noticesAtStart(c.notices));
    // Both outcomes are right, depending on whether the reply or the end of the service is met
    // first, so the status is not checked.
    transcoder->start();  // answered, or DEAD_OBJECT if the lie came first
    expectEndedAsDead();
    std::vector<std::vector<int32_t>> delivered;
    // Takes all notices but the last. For two notices of buffer 2 the listener must get {2, 188}
    // once; for a table row with a single notice it must get none.
    for (size_t i = 0; i + 1 < c.notices.size(); i++) delivered.push_back({c.notices[i].first, c.notices[i].second});
    EXPECT_EQ(delivered, recorder->bufferNotices()) << "only the honest notices before the lie";
    // The service is a thread with no process of its own, which the log shows as pid -1.
    EXPECT_TRUE(hasLine("OKU-TRANSCODER", std::string("transcoder service (pid -1) broke the protocol: ") + c.breach +
                                              "; ended"));
}

// The values sit on the edges of the checks: 3 is the first index past 0 to 2, and 2068 is 1880 +
// 188, whole packets but one too many. The length -188 also divides evenly by 188, so only a check
// of its sign or range can refuse it. Buffer 2 is noticed twice with no onBufferAvailable between,
// so the second notice is of a buffer the client still holds.
INSTANTIATE_TEST_SUITE_P(
    Table, BufferNotices,
    ::testing::Values(
        BadNotice{"indexPastThePool", {{3, kPacket}}, "a notice of buffer 3, of 3 lent"},
        BadNotice{"negativeIndex", {{-1, kPacket}}, "a notice of buffer -1, of 3 lent"},
        BadNotice{"tornPacket", {{0, 100}},
                  "a notice of 100 bytes in buffer 0 of 1880 bytes (not whole 188-byte packets within it)"},
        BadNotice{"pastTheBuffer", {{1, kBufferBytes + kPacket}},
                  "a notice of 2068 bytes in buffer 1 of 1880 bytes (not whole 188-byte packets within it)"},
        BadNotice{"negativeLength", {{1, -kPacket}},
                  "a notice of -188 bytes in buffer 1 of 1880 bytes (not whole 188-byte packets within it)"},
        BadNotice{"aBufferTheClientHolds", {{2, kPacket}, {2, kPacket}}, "a notice of buffer 2, which it does not hold"},
        BadNotice{"noIndexAndLength", {{kNoPayload, 0}}, "a buffer notice without its index and length"}),
    [](const ::testing::TestParamInfo<BadNotice>& info) { return info.param.name; });

// The honest counterpart of the aBufferTheClientHolds row: the same index twice, but with the
// buffer given back in between.
TEST_F(LyingService, ABufferHandedBackMayBeNoticedAgain) {
    std::atomic<int> handedBack{0};
    serve([&](Liar& liar) {
        Message request;
        while (liar.next(&request)) {
            if (request.header.kind == wire::kStart) liar.bufferNotice(0, kBufferBytes);
            liar.reply(request.header.seq);
            // The counter limits this to the first buffer handed back, so exactly two notices are
            // sent.
            if (request.header.kind == wire::kOnBufferAvailable && handedBack++ == 0) liar.bufferNotice(0, kPacket);
        }
    });
    ASSERT_EQ(0, transcoder->start());
    // The loop has no limit of its own; returnsInTime around it makes a lost notice fail the test
    // instead of hanging it.
    returnsInTime("the first notice", [&] {
        while (recorder->bufferNotices().size() < 1) std::this_thread::yield();
    });
    ASSERT_EQ(0, transcoder->onBufferAvailable(0));
    returnsInTime("the second notice", [&] {
        while (recorder->bufferNotices().size() < 2) std::this_thread::yield();
    });
    // The two lengths differ, 1880 and 188, so the order is checked as well as the number.
    EXPECT_EQ((std::vector<std::vector<int32_t>>{{0, kBufferBytes}, {0, kPacket}}), recorder->bufferNotices());
    EXPECT_EQ(0u, recorder->count(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED));
    // A stop answered with 0 shows that the service was still being served after the second
    // notice.
    EXPECT_EQ(0, transcoder->stop());
}

TEST_F(LyingService, AReplyToNoCallEndsTheServiceAndTheCallDoesNotWaitOut) {
    serve([](Liar& liar) {
        Message request;
        while (liar.next(&request)) liar.reply(request.header.kind == wire::kStart ? request.header.seq + 7 : request.header.seq);
    });
    int status = 0;
    // Five seconds is half the 10000 ms call bound in force here, so a start that merely waited
    // out its bound would fail.
    returnsInTime("start", [&] { status = transcoder->start(); }, std::chrono::seconds(5));
    EXPECT_EQ(DEAD_OBJECT, status);
    expectEndedAsDead();
    // The sequence number depends on how many calls went before, so only the text up to it is
    // compared.
    EXPECT_TRUE(waitForLine([](const LogLine& l) {
        return l.text.find("broke the protocol: a reply to no call awaited (seq ") != std::string::npos;
    }));
}

// Replies each under the bound, but slow: they spend a budget as long as the
// bound, so that a row of them ends the service instead of adding up.
TEST_F(LyingService, SlowRepliesAddUpToOneBoundAndNoMore) {
    // Set before serve, so the client runs with the short bound from its first call.
    android::transcoder_client::setServiceCallBound(Ms(2000));
    serve([](Liar& liar) {
        Message request;
        while (liar.next(&request)) {
            // Only setParameter is slow; the calls made by serve are answered at once and leave
            // the budget nearly whole.
            if (request.header.kind == wire::kSetParameter) std::this_thread::sleep_for(Ms(1500));
            liar.reply(request.header.seq);
        }
    });
    Parcel value;
    value.writeInt32(1);
    std::vector<int> results;
    // If each call had a bound of its own, all eight would pass and take 8 * 1500 = 12000 ms
    // together.
    for (int i = 0; i < 8; i++) results.push_back(transcoder->setParameter(KEY_PARAMETER_VIDEOTRACK_BITRATE, value));
    // The first may pass (it spends most of the budget); the next cannot wait
    // as long as the reply takes.
    size_t waited = results[0] == 0 ? 2 : 1;
    // If the first call passed, waited is 2 and this is results[1]: 1500 of the 2000 ms are spent,
    // and the 500 or so left are too few for another 1500. If the first call failed, waited is 1
    // and results[0] itself must be the timeout. Either way one call times out, and those after it
    // find the service dead.
    EXPECT_EQ(-ETIMEDOUT, results[waited - 1]);
    for (size_t i = waited; i < results.size(); i++) EXPECT_EQ(DEAD_OBJECT, results[i]) << "call " << i;
    expectEndedAsDead();
}

TEST_F(LyingService, AFloodOfNotificationsIsCutAtTheQueuesBound) {
    serve([](Liar& liar) {
        Message request;
        while (liar.next(&request)) {
            liar.reply(request.header.seq);
            if (request.header.kind == wire::kStart) {
                for (int i = 0; i < 2000; i++) liar.notify(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_BUFFER_UNDERRUN);
            }
        }
    });
    // The closed gate holds the listener inside a callback, so the client's queue can only fill.
    // Without it a fast listener might keep up with the 2000 notifications.
    recorder->closeGate();
    transcoder->start();
    // Makes sure that one notification has left the queue and is held in the listener before the
    // overflow is looked for.
    ASSERT_TRUE(recorder->waitHeld());
    ASSERT_TRUE(waitForLine([](const LogLine& l) {
        return l.text == "transcoder service (pid -1) broke the protocol: more notifications than the client's "
                         "thread has room for; ended";
    }));
    // Opened only after the breach is logged; the held callback has to return before SERVER_DIED
    // can be delivered.
    recorder->openGate();
    expectEndedAsDead();
    const size_t delivered = recorder->count(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_BUFFER_UNDERRUN);
    EXPECT_GE(delivered, 1u);
    // Four times the pool of 3 is 12, so the minimum of 40 applies; the one held at the gate makes
    // 41.
    EXPECT_LE(delivered, 41u) << "the queue holds four times the pool, at least 40";
}

// What a running service may take back from the client's queue, and what
// not: an error or a completion withdrawn, or the listener let go of,
// would leave the application waiting for an end that never comes.
struct Withdrawal {
    const char* name;
    std::function<void(Liar&)> send;  // after the reply to start
    const char* breach;               // nullptr: allowed
};

class Withdrawals : public LyingService, public ::testing::WithParamInterface<Withdrawal> {};

TEST_P(Withdrawals, OnlyWhatAnHonestEngineWithdrawsIsTaken) {
    const Withdrawal& c = GetParam();
    serve([&c](Liar& liar) {
        Message request;
        while (liar.next(&request)) {
            liar.reply(request.header.seq);
            if (request.header.kind == wire::kStart) {
                // Sent after the reply to start, so the client takes it as coming from a running
                // transcoding and not as part of a call.
                c.send(liar);
                liar.notify(MEDIA_TRANSCODER_BUFFERING_UPDATE, 1);  // a marker that what came before was handled
            }
        }
    });
    ASSERT_EQ(0, transcoder->start());
    if (c.breach != nullptr) {
        // For a breach the marker is not waited for, as the service may be ended before it is
        // read.
        expectEndedAsDead();
        EXPECT_TRUE(hasLine("OKU-TRANSCODER",
                            std::string("transcoder service (pid -1) broke the protocol: ") + c.breach + "; ended"));
    } else {
        // Messages are handled in order, so once the marker has arrived the withdrawal before it
        // was accepted. Only then does a count of zero deaths mean anything.
        ASSERT_TRUE(recorder->waitFor(MEDIA_TRANSCODER_BUFFERING_UPDATE, 1));
        EXPECT_EQ(0u, recorder->count(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED));
        EXPECT_EQ(0, transcoder->stop());
    }
}

// Only a seek's completion may be withdrawn during a run. The numbers in a breach are the msg and
// ext1 of the discard, as in (100, 1) for the unknown error.
INSTANTIATE_TEST_SUITE_P(
    Table, Withdrawals,
    ::testing::Values(
        Withdrawal{"anEarlierSeeksCompletion", [](Liar& l) { l.discard(MEDIA_TRANSCODER_SEEK_COMPLETE, 0); }, nullptr},
        Withdrawal{"anError", [](Liar& l) { l.discard(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_UNKNOWN); },
                   "notifications (100, 1) withdrawn while the transcoding runs"},
        Withdrawal{"theCompletion", [](Liar& l) { l.discard(MEDIA_TRANSCODER_COMPLETE, 0); },
                   "notifications (3, 0) withdrawn while the transcoding runs"},
        Withdrawal{"theOutput",
                   [](Liar& l) { l.discard(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER); },
                   "notifications (200, 3) withdrawn while the transcoding runs"},
        Withdrawal{"theListener", [](Liar& l) { l.releaseListener(); },
                   "the listener withdrawn while the transcoding runs"}),
    [](const ::testing::TestParamInfo<Withdrawal>& info) { return info.param.name; });

// Output, completion and listener are refused in the table above, but here they are withdrawn
// while a stop or reset is under way, which makes them legitimate.
TEST_F(LyingService, AStopOrResetMayWithdrawTheOutputAndTheListener) {
    serve([](Liar& liar) {
        Message request;
        while (liar.next(&request)) {
            const uint32_t kind = request.header.kind;
            // The discards go out before the reply, so the client reads them while its stop is
            // still waiting. After the reply they would count as withdrawals from outside the
            // call.
            if (kind == wire::kStop) {
                liar.discard(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER);
                liar.discard(MEDIA_TRANSCODER_COMPLETE, 0);
            }
            if (kind == wire::kReset) liar.releaseListener();
            liar.reply(request.header.seq);
        }
    });
    ASSERT_EQ(0, transcoder->start());
    EXPECT_EQ(0, transcoder->stop());
    EXPECT_EQ(0, transcoder->reset());
    // A start answered with 0 shows that the service outlived both withdrawals.
    EXPECT_EQ(0, transcoder->start());
    EXPECT_EQ(0u, recorder->count(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED));
}

TEST_F(LyingService, AStartedServiceThatSaysNothingIsEndedAsStalled) {
    android::transcoder_client::setServiceStallBound(Ms(300));
    // Each call gets its reply, so the call bound never comes into play; what ends the service is
    // that no notification follows the start.
    serve([](Liar& liar) { liar.answerAll(); });
    ASSERT_EQ(0, transcoder->start());
    expectEndedAsDead();
    EXPECT_TRUE(hasLine("OKU-TRANSCODER",
                        "transcoder service (pid -1) stalled: nothing of a started transcoding for 300 ms; ended"));
}

// Forged tags, newlines that would make entries of their own, escape
// sequences for a terminal, an endless line and a flood.
TEST_F(LyingService, ItsLogLinesAreItsOwnEscapedCutAndRationed) {
    std::atomic<bool> flooded{false};
    serve([&](Liar& liar) {
        // The newline would begin an entry that looks like another component's, and the escape
        // sequences would set a terminal's title and clear its screen. The tag is forged too.
        liar.log(ANDROID_LOG_ERROR, "OKU-JNI", "forged\nOKU-JNI E 12-31 fake entry\x1b]0;title\x07\x1b[2J");
        // Two lies in one line: 99 is no known priority, and 5000 characters are far more than the
        // client keeps.
        liar.log(99, "OKU-TRANSCODER", std::string(5000, 'x'));
        for (int i = 0; i < 1000; i++) liar.log(ANDROID_LOG_INFO, "any", "line " + std::to_string(i));
        flooded = true;
        // A second later, the count of what was dropped comes with the next line.
        std::this_thread::sleep_for(Ms(1100));
        liar.log(ANDROID_LOG_INFO, "any", "after the flood");
        // Requests are answered only from here on, so the setListener in serve waits out the flood
        // and the 1100 ms sleep, well within the 10000 ms call bound.
        liar.answerAll();
    });
    // This is the last line sent, and lines are handled in order, so the copy taken next holds all
    // that came before it.
    ASSERT_TRUE(waitForLine([](const LogLine& l) { return l.text == "after the flood"; }));
    const std::vector<LogLine> lines = logLines();
    size_t fromService = 0;
    bool sawForged = false, sawLong = false, sawCount = false;
    for (const LogLine& l : lines) {
        EXPECT_NE("OKU-JNI", l.tag);
        // Whatever tag the service claims, its lines appear under OKU-TRANSCODERD. The others are
        // the client's own, and the count of dropped lines is among them.
        if (l.tag != "OKU-TRANSCODERD") {
            if (l.text.find("of its log lines dropped (more than 200 a second)") != std::string::npos) sawCount = true;
            continue;
        }
        fromService++;
        // The cast matters where char is signed: a byte of 0x80 or more would be negative there
        // and be taken for a control character.
        for (char ch : l.text) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << "a control character in " << l.text;
        // The doubled backslashes mean that the log holds the escape as visible text: the newline
        // became the four characters \x0a.
        if (l.text == "forged\\x0aOKU-JNI E 12-31 fake entry\\x1b]0;title\\x07\\x1b[2J") {
            sawForged = true;
            EXPECT_EQ(ANDROID_LOG_ERROR, l.priority);
        }
        // The lower limit of 1000 shows that the line was cut near its maximum; the 1024 includes
        // the three dots.
        if (l.text.size() > 1000 && l.text[0] == 'x') {
            sawLong = true;
            EXPECT_LE(l.text.size(), 1024u);
            EXPECT_EQ("...", l.text.substr(l.text.size() - 3));
            EXPECT_EQ(ANDROID_LOG_INFO, l.priority) << "an unknown priority is shown as info";
        }
    }
    EXPECT_TRUE(sawForged);
    EXPECT_TRUE(sawLong);
    EXPECT_TRUE(sawCount) << "the dropped lines are counted";
    // The forged line and the long one come out of the same 200 as the flood.
    EXPECT_LE(fromService, 201u) << "200 in the first second, then the one after";
    EXPECT_TRUE(flooded.load());
}

}  // namespace
}  // namespace oku_test
