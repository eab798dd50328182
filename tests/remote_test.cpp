// The client's protocol to its service: requests and answers, notifications
// and the client's queue, the lent buffers through a second mapping, the
// end of the service and calls it does not answer. The service is the
// scripted engine served on a thread of this process over a socket pair,
// so that every sanitizer sees both ends.

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <binder/MemoryDealer.h>
#include <utils/Errors.h>

#include <Transcoder.h>
#include <TranscoderDefs.h>
#include <TranscoderListener.h>

#include "RecordingListener.h"
#include "ScriptedEngine.h"
#include "Watchdog.h"
#include "remote/RemoteEngine.h"

namespace oku_test {
namespace {

using namespace android;
using android::scripted::Call;
using android::scripted::Delivery;
using android::scripted::Note;
using android::scripted::Op;
using android::scripted::Script;
using android::scripted::Transport;
using Ms = std::chrono::milliseconds;

class RemoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        script = Script::install(Transport::Service);
        transcoder = new Transcoder();
        recorder = new Recorder();
        ASSERT_EQ(0, transcoder->setListener(recorder));
    }
    void TearDown() override {
        transcoder.clear();
        // The client, its reader and its service thread are gone with it.
        returnsInTime("the end of every engine", [&] {
            while (script->enginesAlive() != 0) std::this_thread::yield();
        });
        Script::uninstall();
        transcoder_client::setServiceCallBound(Ms(10000));
    }

    std::shared_ptr<Script> script;
    sp<Transcoder> transcoder;
    sp<Recorder> recorder;
};

TEST_F(RemoteTest, AnswersArgumentsAndValuesCrossTheSocket) {
    script->answer(Op::Start, -EINVAL);
    script->answerOnce(Op::SeekTo, 1, -ESPIPE);
    script->setEstimate(123456789012LL);
    Parcel value;
    value.writeInt32(7);
    EXPECT_EQ(0, transcoder->setInputMedia("a/path with spaces/\xF0\x9F\x98\x80.mp4"));
    EXPECT_EQ(0, transcoder->setParameter(KEY_PARAMETER_VIDEOTRACK_RESOLUTION, value));
    long long size = 0;
    EXPECT_EQ(0, transcoder->getEstimatedFileSize(&size));
    EXPECT_EQ(123456789012LL, size);
    EXPECT_EQ(-EINVAL, transcoder->start());
    EXPECT_EQ(-ESPIPE, transcoder->seekTo(1234));
    EXPECT_EQ(0, transcoder->seekTo(-5));
    EXPECT_EQ(0, transcoder->reset());
    const std::vector<Call> expected = {
        {Op::SetListener, 1},
        {Op::SetInputMedia, 0, 0, "a/path with spaces/\xF0\x9F\x98\x80.mp4"},
        {Op::SetParameter, KEY_PARAMETER_VIDEOTRACK_RESOLUTION, 7},
        {Op::GetEstimatedFileSize},
        {Op::Start},
        {Op::SeekTo, 1234},
        {Op::SeekTo, -5},
        {Op::Reset},
    };
    EXPECT_EQ(expected, script->calls());
}

TEST_F(RemoteTest, BuffersAreWrittenThroughTheServicesOwnMapping) {
    sp<MemoryDealer> dealer = new MemoryDealer(3 * 4096, "remote_test");
    Vector<sp<IMemory> > buffers;
    for (int i = 0; i < 3; i++) buffers.add(dealer->allocate(4096));
    ASSERT_EQ(0, transcoder->setOutputMedia(buffers));
    for (unsigned i = 0; i < 3; i++) ASSERT_EQ(0, transcoder->onBufferAvailable(i));
    std::vector<Call> handed;
    for (const Call& call : script->calls()) {
        if (call.op == Op::OnBufferAvailable) handed.push_back(call);
    }
    EXPECT_EQ((std::vector<Call>{{Op::OnBufferAvailable, 0}, {Op::OnBufferAvailable, 1}, {Op::OnBufferAvailable, 2}}),
              handed);
    const Vector<sp<IMemory> > mapped = script->buffers();
    ASSERT_EQ(3u, mapped.size());
    std::vector<uint8_t> data(5 * 188);  // whole packets, as the client takes them
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31 + 7);
    ASSERT_TRUE(script->postBuffer(2, data.data(), static_cast<int>(data.size())));
    ASSERT_TRUE(recorder->waitCount(1));
    const Seen seen = recorder->seen().at(0);
    EXPECT_EQ(MEDIA_TRANSCODER_INFO, seen.msg);
    EXPECT_EQ(MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, seen.ext1);
    EXPECT_EQ((std::vector<int32_t>{2, 5 * 188}), seen.payload);
    // Another mapping of the same memory, not our pointers.
    EXPECT_NE(buffers[2]->pointer(), mapped[2]->pointer());
    EXPECT_EQ(0, memcmp(buffers[2]->pointer(), data.data(), data.size()));
}

TEST_F(RemoteTest, NotificationsArriveWholeAndInOrderOnTheClientsThread) {
    constexpr int kNotes = 300;
    // At most a window of them queued: the client ends a service that
    // floods its queue (the lying service's tests).
    constexpr int kWindow = 20;
    std::atomic<bool> paced{true};
    std::thread poster([&] {
        for (int i = 0; i < kNotes; i++) {
            if (i >= kWindow && !recorder->waitCount(static_cast<size_t>(i - kWindow + 1))) paced = false;
            script->post(Note::with(MEDIA_TRANSCODER_INFO, 1000 + i, {i, -i, i * 3}));
        }
    });
    poster.join();
    EXPECT_TRUE(paced.load()) << "the client's thread fell behind";
    ASSERT_TRUE(recorder->waitCount(kNotes));
    const std::vector<Seen> seen = recorder->seen();
    for (int i = 0; i < kNotes; i++) {
        EXPECT_EQ(1000 + i, seen[i].ext1);
        EXPECT_EQ((std::vector<int32_t>{i, -i, i * 3}), seen[i].payload);
        EXPECT_EQ(seen[0].thread, seen[i].thread);
    }
    EXPECT_NE(std::this_thread::get_id(), seen[0].thread);
}

// Output dropped by stop is what was queued when the service dropped it:
// the buffer in flight was delivered, the ones behind it never are, and a
// notification made after the stop still is.
TEST_F(RemoteTest, QueueOperationsKeepTheirPlaceInTheStream) {
    script->setDropsStaleBuffers(true);
    sp<MemoryDealer> dealer = new MemoryDealer(6 * 1024, "remote_test");
    Vector<sp<IMemory> > buffers;
    for (int i = 0; i < 6; i++) buffers.add(dealer->allocate(1024));
    ASSERT_EQ(0, transcoder->setOutputMedia(buffers));
    for (unsigned i = 0; i < 6; i++) ASSERT_EQ(0, transcoder->onBufferAvailable(i));
    recorder->closeGate();
    std::vector<uint8_t> packet(188, 0xff);
    packet[0] = 0x47;
    for (int i = 0; i < 6; i++) {
        const int index = script->takeAvailableBuffer();
        ASSERT_GE(index, 0);
        ASSERT_TRUE(script->postBuffer(index, packet.data(), static_cast<int>(packet.size())));
    }
    ASSERT_TRUE(recorder->waitHeld());
    Background<int> stop("stop", [&] { return transcoder->stop(); });
    ASSERT_TRUE(script->waitForCall(Op::Stop, 1));
    // The stop waits for the notification in flight.
    std::this_thread::sleep_for(Ms(100));
    recorder->openGate();
    EXPECT_EQ(0, stop.result());
    script->post(Note::plain(MEDIA_TRANSCODER_STARTED));
    ASSERT_TRUE(recorder->waitCount(2));
    std::this_thread::sleep_for(Ms(50));
    EXPECT_EQ(1u, recorder->count(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER));
    EXPECT_EQ(1u, recorder->count(MEDIA_TRANSCODER_STARTED, 0));
}

// A call that waits for delivery waits on the client's side, and a call
// made from inside a notification, on the client's thread, does not wait
// for itself.
TEST_F(RemoteTest, WaitsForDeliveryHappenWhereTheQueueIs) {
    script->setWaitsForDelivery(Op::Stop, true);
    recorder->closeGate();
    script->post(Note::plain(MEDIA_TRANSCODER_BUFFERING_UPDATE));
    ASSERT_TRUE(recorder->waitHeld());
    std::atomic<bool> returned{false};
    Background<int> stop("stop", [&] {
        const int status = transcoder->stop();
        returned = true;
        return status;
    });
    ASSERT_TRUE(script->waitForCall(Op::Stop, 1));
    std::this_thread::sleep_for(Ms(100));
    EXPECT_FALSE(returned.load()) << "stop returned before the notification in flight did";
    recorder->openGate();
    EXPECT_EQ(0, stop.result());

    std::atomic<int> inside{1};
    recorder->onMsg(MEDIA_TRANSCODER_COMPLETE, [&] { inside = transcoder->stop(); });
    script->post(Note::plain(MEDIA_TRANSCODER_COMPLETE));
    returnsInTime("stop from inside a notification", [&] {
        while (inside.load() != 0) std::this_thread::yield();
    });
}

// The service's end goes: one SERVER_DIED with the unknown-error reason, a
// call in flight and every later one answer DEAD_OBJECT.
TEST_F(RemoteTest, TheEndOfTheServiceIsOneServerDiedAndDeadObjectsAfter) {
    script->hold(Op::SeekTo);
    Background<int> seek("seekTo", [&] { return transcoder->seekTo(500); });
    ASSERT_TRUE(script->waitUntilHeld(Op::SeekTo));
    ASSERT_TRUE(script->endService());
    EXPECT_EQ(DEAD_OBJECT, seek.result());
    ASSERT_TRUE(recorder->waitCount(1));
    std::this_thread::sleep_for(Ms(200));
    const std::vector<Seen> seen = recorder->seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(MEDIA_TRANSCODER_ERROR, seen[0].msg);
    EXPECT_EQ(MEDIA_TRANSCODER_ERROR_SERVER_DIED, seen[0].ext1);
    EXPECT_EQ((std::vector<int32_t>{MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR}), seen[0].payload);
    long long size = 0;
    Parcel value;
    value.writeInt32(1);
    EXPECT_EQ(DEAD_OBJECT, transcoder->setInputMedia("x.mp4"));
    EXPECT_EQ(DEAD_OBJECT, transcoder->setParameter(KEY_PARAMETER_VIDEOTRACK_BITRATE, value));
    EXPECT_EQ(DEAD_OBJECT, transcoder->getEstimatedFileSize(&size));
    EXPECT_EQ(DEAD_OBJECT, transcoder->start());
    EXPECT_EQ(DEAD_OBJECT, transcoder->onBufferAvailable(0));
    EXPECT_EQ(DEAD_OBJECT, transcoder->stop());
    EXPECT_EQ(DEAD_OBJECT, transcoder->reset());
    script->releaseHold(Op::SeekTo);
    EXPECT_EQ(1u, recorder->count(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED));
}

// A service that does not answer within the bound is given up and ended.
TEST_F(RemoteTest, ACallTheServiceDoesNotAnswerTimesOutAndEndsIt) {
    transcoder_client::setServiceCallBound(Ms(300));
    script->hold(Op::Start);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(-ETIMEDOUT, transcoder->start());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, Ms(300));
    EXPECT_LT(took, Ms(3000));
    ASSERT_TRUE(recorder->waitCount(1));
    EXPECT_EQ(1u, recorder->count(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED));
    EXPECT_EQ(DEAD_OBJECT, transcoder->stop());
    script->releaseHold(Op::Start);
}

}  // namespace
}  // namespace oku_test
