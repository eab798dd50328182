/*
 * Turns pool descriptors and buffer specs into memory blocks. mapBuffers() maps each pool once,
 * then cuts blocks out of the mappings after checking their bounds. Blocks share ownership of
 * their pool, so the mapping lasts until the last block is gone.
 */
#include "remote/SharedPool.h"

#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

namespace android {
namespace transcoder_client {

namespace {

class MappedPool : public RefBase {
public:
    MappedPool(uint8_t* base, size_t size) : mBase(base), mSize(size) {}
    uint8_t* base() const { return mBase; }
    size_t size() const { return mSize; }

protected:
    // Runs when the last reference goes, so no block can still point into the mapping.
    ~MappedPool() override { munmap(mBase, mSize); }

private:
    uint8_t* const mBase;
    const size_t mSize;
};

class PoolBlock : public IMemory {
public:
    PoolBlock(const sp<MappedPool>& pool, size_t offset, size_t size) : mPool(pool), mOffset(offset), mSize(size) {}
    void* pointer() const override { return mPool->base() + mOffset; }
    size_t size() const override { return mSize; }
    int heapFd() const override { return -1; }  // not passed on from here
    size_t offset() const override { return mOffset; }

private:
    const sp<MappedPool> mPool;
    const size_t mOffset;
    const size_t mSize;
};

int mapPool(int fd, sp<MappedPool>* pool) {
    struct stat info;
    if (fstat(fd, &info) != 0) return -errno;
    if (info.st_size <= 0) return -EINVAL;
    const size_t size = static_cast<size_t>(info.st_size);
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return -errno;
    *pool = new (std::nothrow) MappedPool(static_cast<uint8_t*>(base), size);
    if (*pool == nullptr) {
        munmap(base, size);
        return -ENOMEM;
    }
    return 0;
}

}  // namespace

int mapBuffers(const int* poolFds, size_t poolCount, const wire::BufferSpec* specs, size_t count,
               Vector<sp<IMemory> >* buffers) {
    std::vector<sp<MappedPool> > pools;
    try {
        pools.resize(poolCount);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    int status = 0;
    for (size_t i = 0; i < poolCount; i++) {
        // After a failure no more pools are mapped, but the loop goes on so that each descriptor
        // is closed. A mapping stays valid without its descriptor.
        if (status == 0) status = mapPool(poolFds[i], &pools[i]);
        ::close(poolFds[i]);
    }
    if (status != 0) return status;
    // Filled apart from *buffers, which stays unchanged if a later spec fails.
    Vector<sp<IMemory> > made;
    for (size_t i = 0; i < count; i++) {
        const wire::BufferSpec& spec = specs[i];
        if (spec.pool >= poolCount) return -EINVAL;
        const sp<MappedPool>& pool = pools[spec.pool];
        // Compares with the room left, as offset + size could overflow. In a pool of 4096 with
        // offset 4000, 96 bytes fit and 97 are refused.
        if (spec.size == 0 || spec.offset > pool->size() || spec.size > pool->size() - spec.offset) return -EINVAL;
        sp<IMemory> block = new (std::nothrow) PoolBlock(pool, spec.offset, spec.size);
        if (block == nullptr || made.add(block) < 0) return -ENOMEM;
    }
    *buffers = made;
    return 0;
}

}  // namespace transcoder_client
}  // namespace android
