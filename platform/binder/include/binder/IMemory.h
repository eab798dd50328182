#ifndef OKU_BINDER_IMEMORY_H
#define OKU_BINDER_IMEMORY_H

#include <stddef.h>

#include <utils/RefBase.h>

namespace android {

// One block of shared memory lent between processes.
class IMemory : public virtual RefBase {
public:
    virtual void* pointer() const = 0;
    virtual size_t size() const = 0;

    // Where the block lies in its pool's memory file, for a peer that maps
    // the same file.
    virtual int heapFd() const = 0;
    virtual size_t offset() const = 0;

protected:
    ~IMemory() override = default;
};

}  // namespace android

#endif
