// The FFmpeg engine's ring of lent output buffers, on its own: which buffer
// is filled next, what each notification carries, and waiting for a buffer.

#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <TranscoderDefs.h>
#include <binder/MemoryDealer.h>
#include <gtest/gtest.h>

#include "ffmpeg/BufferRing.h"

namespace {

using android::IMemory;
using android::MemoryDealer;
using android::Parcel;
using android::sp;
using android::Vector;
using android::transcoder_client::BufferRing;
using android::transcoder_client::EngineHost;
using android::transcoder_client::kOutputBufferBytes;
using namespace std::chrono_literals;

constexpr int kPool = 10;

// Keeps what the ring posts: (index, length) of each output buffer.
class RecordingHost : public EngineHost, public std::enable_shared_from_this<RecordingHost> {
public:
    struct Post {
        int index;
        int length;
    };

    void post(int msg, int ext1, const Parcel* obj) override {
        std::lock_guard<std::mutex> guard(mLock);
        if (msg != android::MEDIA_TRANSCODER_INFO || ext1 != android::MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER ||
            obj == nullptr) {
            ++mOthers;
            return;
        }
        // A copy is what the client queues; read it as the listener would.
        const Parcel copy = *obj;
        const int index = copy.readInt32();
        const int length = copy.readInt32();
        mPosts.push_back({index, length});
        mTrailing += copy.dataAvail();
    }
    void postSent(int msg, int ext1, const Parcel* obj, int64_t) override { post(msg, ext1, obj); }
    void deliverNow(int msg, int ext1, const Parcel* obj) override { post(msg, ext1, obj); }
    void waitUntilDelivered() override {}
    void waitForInFlight() override {}
    void discardQueued(int, int) override {}
    void releaseListener() override {}
    bool onClientThread() const override { return false; }
    std::shared_ptr<EngineHost> share() override { return shared_from_this(); }

    std::vector<Post> posts() const {
        std::lock_guard<std::mutex> guard(mLock);
        return mPosts;
    }
    size_t trailing() const {
        std::lock_guard<std::mutex> guard(mLock);
        return mTrailing;
    }
    int others() const {
        std::lock_guard<std::mutex> guard(mLock);
        return mOthers;
    }

private:
    mutable std::mutex mLock;
    std::vector<Post> mPosts;
    size_t mTrailing = 0;  // bytes left in a parcel after index and length
    int mOthers = 0;
};

class BufferRingTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDealer = new MemoryDealer(kPool * kOutputBufferBytes, "ring-test");
        for (int i = 0; i < kPool; i++) {
            sp<IMemory> buffer = mDealer->allocate(kOutputBufferBytes);
            ASSERT_NE(nullptr, buffer.get());
            mBuffers.add(buffer);
        }
        ASSERT_EQ(0, mRing.assign(mBuffers));
    }

    // One block whose bytes all say which block it is.
    bool writeBlock(int tag) {
        std::vector<uint8_t> block(kOutputBufferBytes, static_cast<uint8_t>(tag));
        return mRing.write(block.data(), block.size());
    }
    bool holds(int index, int tag) const {
        const auto* bytes = static_cast<const uint8_t*>(mBuffers[index]->pointer());
        return std::all_of(bytes, bytes + kOutputBufferBytes, [&](uint8_t b) { return b == tag; });
    }

    std::shared_ptr<RecordingHost> mHost = std::make_shared<RecordingHost>();
    BufferRing mRing{*mHost};
    sp<MemoryDealer> mDealer;
    Vector<sp<IMemory> > mBuffers;
};

// Over many turns of the pool, in shuffled orders and a changing number held
// by the user, each block goes into the buffer handed back longest ago, and
// its notification names that buffer and a whole block.
TEST_F(BufferRingTest, FillsBuffersInTheOrderTheyWereHandedBack) {
    std::mt19937 random(20261231);
    std::vector<int> held(kPool);
    for (int i = 0; i < kPool; i++) held[i] = i;
    std::vector<int> expected;
    int tag = 0;
    for (int turn = 0; turn < 40; turn++) {
        std::shuffle(held.begin(), held.end(), random);
        const size_t back = 1 + random() % held.size();
        for (size_t i = 0; i < back; i++) {
            ASSERT_EQ(0, mRing.giveBack(static_cast<unsigned>(held[i])));
            expected.push_back(held[i]);
        }
        held.erase(held.begin(), held.begin() + static_cast<long>(back));
        // Fill some of what is ours now, leaving the rest for the next turn.
        const size_t fill = 1 + random() % back;
        const size_t before = mHost->posts().size();
        for (size_t i = 0; i < fill; i++) ASSERT_TRUE(writeBlock(++tag % 256));
        const std::vector<RecordingHost::Post> posts = mHost->posts();
        ASSERT_EQ(before + fill, posts.size());
        for (size_t i = before; i < posts.size(); i++) {
            EXPECT_EQ(expected[i], posts[i].index) << "post " << i;
            EXPECT_EQ(kOutputBufferBytes, posts[i].length);
            held.push_back(posts[i].index);
        }
        EXPECT_TRUE(holds(posts.back().index, tag % 256));
        // Those still waiting in the ring are refused if handed back again.
        for (size_t i = posts.size(); i < expected.size(); i++) {
            EXPECT_NE(0, mRing.giveBack(static_cast<unsigned>(expected[i]))) << "already the ring's";
        }
    }
    EXPECT_EQ(0u, mHost->trailing()) << "each notification carries index and length only";
    EXPECT_EQ(0, mHost->others());
    EXPECT_EQ(static_cast<long long>(tag), mRing.postedCount());
}

TEST_F(BufferRingTest, RefusesABufferThatIsNotTheUsers) {
    EXPECT_NE(0, mRing.giveBack(kPool)) << "no such buffer";
    EXPECT_NE(0, mRing.giveBack(~0u));
    ASSERT_EQ(0, mRing.giveBack(4));
    EXPECT_NE(0, mRing.giveBack(4)) << "handed back twice";
    ASSERT_TRUE(writeBlock(7));
    ASSERT_EQ(1u, mHost->posts().size());
    EXPECT_EQ(4, mHost->posts()[0].index);
    EXPECT_EQ(0, mRing.giveBack(4)) << "the user's again once posted";
}

// A block split over buffers, and the partial buffer flushed with its length.
TEST_F(BufferRingTest, SplitsWritesOverBuffersAndFlushesThePartialOne) {
    ASSERT_EQ(0, mRing.giveBack(2));
    ASSERT_EQ(0, mRing.giveBack(9));
    std::vector<uint8_t> bytes(kOutputBufferBytes + 1000);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(mRing.write(bytes.data(), 600));
    ASSERT_TRUE(mRing.write(bytes.data() + 600, bytes.size() - 600));
    mRing.flushPartial();
    mRing.flushPartial();  // nothing left to post
    const std::vector<RecordingHost::Post> posts = mHost->posts();
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ(2, posts[0].index);
    EXPECT_EQ(kOutputBufferBytes, posts[0].length);
    EXPECT_EQ(9, posts[1].index);
    EXPECT_EQ(1000, posts[1].length);
    EXPECT_EQ(0, memcmp(mBuffers[2]->pointer(), bytes.data(), kOutputBufferBytes));
    EXPECT_EQ(0, memcmp(mBuffers[9]->pointer(), bytes.data() + kOutputBufferBytes, 1000));
}

// A write with no buffer of ours waits for one handed back on another thread,
// and an interrupt ends the wait with a refusal until resumed.
TEST_F(BufferRingTest, AWriteWaitsForAHandedBackBufferOrAnInterrupt) {
    auto waiting = std::async(std::launch::async, [this] { return writeBlock(1); });
    EXPECT_EQ(std::future_status::timeout, waiting.wait_for(50ms)) << "no buffer is the ring's yet";
    ASSERT_EQ(0, mRing.giveBack(5));
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(10s));
    EXPECT_TRUE(waiting.get());
    ASSERT_EQ(1u, mHost->posts().size());
    EXPECT_EQ(5, mHost->posts()[0].index);

    auto stuck = std::async(std::launch::async, [this] { return writeBlock(2); });
    EXPECT_EQ(std::future_status::timeout, stuck.wait_for(50ms));
    mRing.interrupt();
    ASSERT_EQ(std::future_status::ready, stuck.wait_for(10s));
    EXPECT_FALSE(stuck.get());
    ASSERT_EQ(0, mRing.giveBack(3));
    EXPECT_FALSE(writeBlock(3)) << "interrupted until resumed";
    mRing.resume();
    EXPECT_TRUE(writeBlock(3));
    ASSERT_EQ(2u, mHost->posts().size());
    EXPECT_EQ(3, mHost->posts()[1].index);
}

}  // namespace
