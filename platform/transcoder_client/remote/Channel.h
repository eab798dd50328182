#ifndef OKU_TRANSCODER_REMOTE_CHANNEL_H
#define OKU_TRANSCODER_REMOTE_CHANNEL_H

#include <stdint.h>

#include "remote/Protocol.h"

namespace android {
namespace transcoder_client {

// A received packet. Descriptors that came with it are closed with it
// unless taken.
struct Message {
    wire::Header header;
    uint8_t payload[wire::kMaxPayload];  // header.payloadBytes of it hold the payload
    int fds[wire::kMaxFds];
    size_t fdCount = 0;

    Message() = default;
    ~Message() { closeFds(); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // The descriptor at i, now the caller's; -1 when there is none.
    int takeFd(size_t i);
    void closeFds();
};

// One end of the socket pair. send may be called from any number of threads
// at once (a packet goes whole); receive from one thread at a time.
class Channel {
public:
    explicit Channel(int fd) : mFd(fd) {}
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int fd() const { return mFd; }
    // 0, or a negative errno (-EPIPE once the other end is gone).
    int send(const wire::Header& header, const void* payload = nullptr, const int* fds = nullptr,
             size_t fdCount = 0);
    // Waits for the next packet. 0, or a negative errno: -EPIPE when the
    // other end has gone, -EBADMSG for a packet that is not ours.
    int receive(Message* message);
    // Ends both directions: a receive waiting on this end returns -EPIPE.
    void shutdown();

private:
    int mFd;
};

}  // namespace transcoder_client
}  // namespace android

#endif
