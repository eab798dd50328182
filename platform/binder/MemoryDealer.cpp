/*
 * Carves one memfd mapping into 16-byte-aligned blocks, each handed out as a reference-counted
 * object. The constructor makes and maps the file; allocate() reserves a range under the lock and
 * wraps it in a block, whose destructor gives the range back through deallocate(). A failed setup
 * leaves the mapping null, and allocate() then returns null.
 */
#include <binder/MemoryDealer.h>

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace android {

namespace {

constexpr size_t kBlockAlignment = 16;

size_t roundUp(size_t value, size_t unit) {
    return (value + unit - 1) / unit * unit;
}

int makeMemoryFile(const char* name) {
    return memfd_create(name != nullptr ? name : "MemoryDealer", MFD_CLOEXEC);
}

}  // namespace

// A block of the pool. It keeps the pool alive and gives its range back when
// it goes.
class PoolBlock : public IMemory {
public:
    PoolBlock(const sp<MemoryDealer>& dealer, size_t offset, size_t size)
        : mDealer(dealer), mOffset(offset), mSize(size) {}

    void* pointer() const override {
        return static_cast<char*>(mDealer->mBase) + mOffset;
    }
    size_t size() const override { return mSize; }
    int heapFd() const override { return mDealer->mFd; }
    size_t offset() const override { return mOffset; }

protected:
    // Runs before mDealer is destroyed, so the pool and its mutex still exist here even when this
    // block holds the pool's last reference.
    ~PoolBlock() override { mDealer->deallocate(mOffset); }

private:
    const sp<MemoryDealer> mDealer;
    const size_t mOffset;
    const size_t mSize;
};

MemoryDealer::MemoryDealer(size_t size, const char* name) : mSize(size) {
    const long page = sysconf(_SC_PAGESIZE);
    mMapSize = roundUp(size == 0 ? 1 : size, page > 0 ? static_cast<size_t>(page) : 4096);
    mFd = makeMemoryFile(name);
    if (mFd < 0) return;
    if (ftruncate(mFd, static_cast<off_t>(mMapSize)) != 0) {
        close(mFd);
        mFd = -1;
        return;
    }
    void* base = mmap(nullptr, mMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
    if (base == MAP_FAILED) {
        close(mFd);
        mFd = -1;
        return;
    }
    mBase = base;
}

MemoryDealer::~MemoryDealer() {
    if (mBase != nullptr) munmap(mBase, mMapSize);
    if (mFd >= 0) close(mFd);
}

sp<IMemory> MemoryDealer::allocate(size_t size) {
    if (mBase == nullptr || size == 0) return nullptr;
    const size_t need = roundUp(size, kBlockAlignment);
    size_t offset = 0;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // First fit over the gaps between blocks in use.
        auto it = mInUse.begin();
        // The list is sorted and free of overlaps, so the subtraction cannot wrap. With 0..32 and
        // 64..80 in use, a request for 20 bytes needs 32: the gap at 32 just fits and the loop
        // stops. Inserting before `it` keeps the order.
        for (; it != mInUse.end(); ++it) {
            if (it->offset - offset >= need) break;
            offset = it->offset + it->size;
        }
        // Measured against the size asked for, not the mapped one: a 100-byte pool hands out only
        // its first 96 bytes, though a whole page is mapped.
        if (offset + need > mSize) return nullptr;
        try {
            mInUse.insert(it, Range{offset, need});
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    IMemory* block = new (std::nothrow) PoolBlock(this, offset, size);
    if (block == nullptr) {
        // deallocate() takes mLock itself, so the guard's scope must have ended by here.
        deallocate(offset);
        return nullptr;
    }
    return block;
}

void MemoryDealer::deallocate(size_t offset) {
    std::lock_guard<std::mutex> guard(mLock);
    deallocate_l(offset);
}

void MemoryDealer::deallocate_l(size_t offset) {
    auto it = std::find_if(mInUse.begin(), mInUse.end(),
                           [offset](const Range& r) { return r.offset == offset; });
    if (it != mInUse.end()) mInUse.erase(it);
}

}  // namespace android
