#ifndef OKU_TRANSCODER_REMOTE_PROTOCOL_H
#define OKU_TRANSCODER_REMOTE_PROTOCOL_H

// What the client and its service process say to each other over their
// socket pair (AF_UNIX, SOCK_SEQPACKET: one message a packet, in order).
// Each packet is a Header, then header.payloadBytes of payload; descriptors
// ride along as SCM_RIGHTS. Both ends are built from the same tree, so the
// layout is the machine's own.
//
// Client to service: one request per operation, each answered by a Reply
// with the same seq. The service reads them one at a time, in order.
// Service to client: kReady once it can take requests (only log lines come
// before it), then the Reply, and between them, in the order they happen,
// the notifications and what the engine does to the client's queue.

#include <stddef.h>
#include <stdint.h>

namespace android {
namespace transcoder_client {
namespace wire {

enum Kind : uint32_t {
    // Requests. a0, a1 and the payload as noted.
    kSetInputMedia = 1,      // one descriptor: the source; payload: its path (for the probe and logs)
    kSetOutputMedia,         // descriptors: the pools; payload: BufferSpec[a0]
    kOnBufferAvailable,      // a0 index
    kSetParameter,           // a0 key; payload: the parcel's bytes
    kSetListener,            // a0 1 when a listener is set
    kGetEstimatedFileSize,   // the size comes back in the Reply's value
    kStart,
    kSeekTo,                 // a0 msec
    kStop,
    kReset,
    kProbe,                  // one descriptor: a source to describe; payload: its path. Reply: a0 status,
                             // payload: the SourceInfo (remote/SourceInfo.h) when 0
    kSubtitles,              // a0 the subtitle track (0 first); one descriptor: the source or a file of
                             // subtitles; payload: its path. Reply: a0 status; the track as WebVTT (UTF-8) in
                             // the kReplyPart packets before it and the Reply's own payload, in order

    // From the service.
    kReply = 100,            // seq of the request; a0 status; value; flags
    kNotify,                 // a0 msg, a1 ext1, a2 1 with an object (payload: its bytes); stampNs
    kDiscardQueued,          // a0 msg, a1 ext1: drop what is queued of that kind so far
    kReleaseListener,        // after what is queued
    kLog,                    // a0 priority; payload: tag, NUL, text
    kReady,                  // once, first: set up and confined, the service takes requests
    kConfinementStop,        // a0 the call its confinement refused; payload: the call's name (none when
                             // unknown). Sent as the service ends itself, its last packet.
    kReplyPart,              // seq of the request; payload: a piece of an answer too long for one packet
};

// Reply flags: what the client's caller does after the answer.
enum : uint32_t {
    kWaitUntilDelivered = 1u << 0,  // every notification before the reply delivered first
    kWaitForInFlight = 1u << 1,
};

struct Header {
    uint32_t kind = 0;
    uint32_t seq = 0;
    int32_t a0 = 0;
    int32_t a1 = 0;
    int32_t a2 = 0;
    uint32_t flags = 0;
    int64_t value = 0;
    int64_t stampNs = 0;  // CLOCK_MONOTONIC when a notification was sent
    uint32_t payloadBytes = 0;
    uint32_t reserved = 0;
};

// One lent buffer: which of the passed pools, and where in it.
struct BufferSpec {
    uint32_t pool = 0;
    uint32_t reserved = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

constexpr size_t kMaxPayload = 16384;
constexpr size_t kMaxFds = 16;
constexpr size_t kMaxBuffers = kMaxPayload / sizeof(BufferSpec);

}  // namespace wire
}  // namespace transcoder_client
}  // namespace android

#endif
