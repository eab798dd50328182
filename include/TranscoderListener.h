#ifndef OKU_TRANSCODER_LISTENER_H
#define OKU_TRANSCODER_LISTENER_H

#include <binder/Parcel.h>
#include <utils/RefBase.h>

namespace android {

// Receives the transcoder's notifications, on a thread of the client library.
class TranscoderListener : public virtual RefBase {
public:
    virtual void notify(int msg, int ext1, const Parcel* obj) = 0;
};

}  // namespace android

#endif
