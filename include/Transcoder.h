#ifndef OKU_TRANSCODER_H
#define OKU_TRANSCODER_H

#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <utils/RefBase.h>
#include <utils/Vector.h>

#include "TranscoderDefs.h"
#include "TranscoderListener.h"

namespace android {

// Client of the transcoder service. Every operation answers 0 on success.
// Notifications go to the listener on a thread of the client's own, in order;
// the client keeps its own strong reference to the listener.
class Transcoder : public virtual RefBase {
public:
    Transcoder();

    int setInputMedia(const char* path);
    int setOutputMedia(const Vector<sp<IMemory> >& buffers);
    int onBufferAvailable(unsigned int index);
    int setParameter(int key, const Parcel& value);
    int setListener(const sp<TranscoderListener>& listener);
    int getEstimatedFileSize(long long* size);
    // The output goes only into buffers lent to the client: after
    // setOutputMedia, each is lent with onBufferAvailable(index), and one
    // that comes back filled (MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER: its index
    // and length) is lent again once its bytes are taken. With none lent,
    // start answers 0 and the transcoding waits. The frame size is a code
    // of TranscoderJniDefs.h (KEY_PARAMETER_VIDEOTRACK_RESOLUTION); any
    // other value answers -EINVAL. Start once every setParameter answered 0.
    int start();
    int seekTo(int msec);
    int stop();
    int reset();

protected:
    ~Transcoder() override;

private:
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    struct Impl;
    Impl* mImpl;
};

}  // namespace android

#endif
