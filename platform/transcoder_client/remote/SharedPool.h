#ifndef OKU_TRANSCODER_REMOTE_SHARED_POOL_H
#define OKU_TRANSCODER_REMOTE_SHARED_POOL_H

#include <stddef.h>

#include <binder/IMemory.h>
#include <utils/RefBase.h>
#include <utils/Vector.h>

#include "remote/Protocol.h"

namespace android {
namespace transcoder_client {

// The client's buffer pools mapped into this process, and its buffers as
// IMemory blocks over them: the engine writes the stream straight into the
// memory the client reads.
//
// Maps each pool (the descriptors are closed once mapped) and answers 0 with
// one block per spec, or a negative errno for a pool that cannot be mapped
// or a spec that lies outside its pool.
int mapBuffers(const int* poolFds, size_t poolCount, const wire::BufferSpec* specs, size_t count,
               Vector<sp<IMemory> >* buffers);

}  // namespace transcoder_client
}  // namespace android

#endif
