// The binder stand-in: Parcel bounds and the shared-memory pool.

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <binder/MemoryDealer.h>
#include <binder/Parcel.h>

using android::IMemory;
using android::MemoryDealer;
using android::Parcel;
using android::sp;

TEST(Parcel, ReadsBackInOrderAndAnswersZeroPastTheEnd) {
    Parcel p;
    EXPECT_EQ(0, p.writeInt32(7));
    EXPECT_EQ(0, p.writeInt32(-4013));
    EXPECT_EQ(8u, p.dataSize());
    EXPECT_EQ(8u, p.dataPosition());
    EXPECT_EQ(0u, p.dataAvail());
    p.setDataPosition(0);
    EXPECT_EQ(8u, p.dataAvail());
    EXPECT_EQ(7, p.readInt32());
    EXPECT_EQ(-4013, p.readInt32());
    EXPECT_EQ(0, p.readInt32());
    EXPECT_EQ(8u, p.dataPosition());
    p.setDataPosition(6);  // half a value left
    EXPECT_EQ(0, p.readInt32());
    p.setDataPosition(1000);
    EXPECT_EQ(8u, p.dataPosition());
    EXPECT_EQ(0, Parcel().readInt32());
}

TEST(MemoryDealer, HandsOutExactlyTheTenTranscodingBuffersAndTakesThemBack) {
    sp<MemoryDealer> dealer = new MemoryDealer(263200, nullptr);
    std::vector<sp<IMemory>> blocks;
    for (int i = 0; i < 10; i++) {
        sp<IMemory> m = dealer->allocate(26320);
        ASSERT_NE(nullptr, m.get()) << i;
        EXPECT_EQ(26320u, m->size());
        memset(m->pointer(), i, m->size());
        blocks.push_back(m);
    }
    EXPECT_EQ(nullptr, dealer->allocate(26320).get());
    for (int i = 0; i < 10; i++) {
        const auto* p = static_cast<const unsigned char*>(blocks[i]->pointer());
        EXPECT_EQ(i, p[0]);
        EXPECT_EQ(i, p[26319]);
    }
    blocks[3].clear();
    sp<IMemory> again = dealer->allocate(26320);
    ASSERT_NE(nullptr, again.get());
}

TEST(MemoryDealer, BlocksLieInOneSharedMemoryFileAnotherMappingSees) {
    sp<MemoryDealer> dealer = new MemoryDealer(263200, "pool");
    sp<IMemory> a = dealer->allocate(26320);
    sp<IMemory> b = dealer->allocate(26320);
    ASSERT_NE(nullptr, b.get());
    EXPECT_EQ(a->heapFd(), b->heapFd());
    memcpy(b->pointer(), "shared", 6);
    // A second mapping of the same file, as a peer process would make.
    void* peer = mmap(nullptr, 263200, PROT_READ, MAP_SHARED, b->heapFd(), 0);
    ASSERT_NE(MAP_FAILED, peer);
    EXPECT_EQ(0, memcmp(static_cast<char*>(peer) + b->offset(), "shared", 6));
    munmap(peer, 263200);
}

TEST(MemoryDealer, PoolOutlivesItsLastReferenceWhileABlockIsHeld) {
    sp<IMemory> block;
    {
        sp<MemoryDealer> dealer = new MemoryDealer(4096, nullptr);
        block = dealer->allocate(100);
    }
    ASSERT_NE(nullptr, block.get());
    memset(block->pointer(), 0xAB, 100);
    EXPECT_EQ(0xAB, static_cast<unsigned char*>(block->pointer())[99]);
}
