#ifndef OKU_BINDER_MEMORY_DEALER_H
#define OKU_BINDER_MEMORY_DEALER_H

#include <stddef.h>

#include <mutex>
#include <vector>

#include <binder/IMemory.h>
#include <utils/RefBase.h>

namespace android {

// A pool of shared memory: one anonymous memory file mapped once, from which
// blocks are handed out. A block goes back to the pool when its last
// reference goes; the pool lives as long as any of its blocks.
class MemoryDealer : public RefBase {
public:
    explicit MemoryDealer(size_t size, const char* name = nullptr);

    // A block of at least `size` bytes, or null when the pool cannot provide
    // one (exhausted, or the memory file could not be made).
    sp<IMemory> allocate(size_t size);

    size_t poolSize() const { return mSize; }
    int heapFd() const { return mFd; }

protected:
    ~MemoryDealer() override;

private:
    friend class PoolBlock;
    void deallocate_l(size_t offset);
    void deallocate(size_t offset);

    struct Range {
        size_t offset;
        size_t size;
    };

    int mFd = -1;
    void* mBase = nullptr;
    size_t mSize = 0;      // usable bytes, as asked for
    size_t mMapSize = 0;   // bytes mapped, rounded up to whole pages
    std::mutex mLock;      // guards mInUse
    std::vector<Range> mInUse;  // sorted by offset
};

}  // namespace android

#endif
