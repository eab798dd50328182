/*
 * Answers one client's requests against an engine and carries what the engine tells its client
 * back over the same channel. serve() announces itself as ready, then loops: it receives a
 * request, passes it to answer(), and starts on the next once that one is dealt with. While
 * answer() is inside the engine, the engine may call back to post notifications or to ask for
 * waits; the waits gather in mReplyFlags and leave with the reply. Probe and subtitles requests
 * bypass the engine and build their own replies. Log lines take a separate way in, through a
 * process-wide pointer to one host.
 */
#include "remote/ServiceHost.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include <atomic>
#include <string>

#include <android/log.h>

#include "ShortSlice.h"
#include "remote/SharedPool.h"

namespace android {
namespace transcoder_client {

namespace {

std::atomic<ServiceHost*> gLogHost{nullptr};

// Widened to 64 bits before the multiplication: with a 32-bit tv_sec, 3 s would already overflow
// as 3000000000. 2 s and 5 ns give 2000000005.
int64_t nowNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The payload need not end in a NUL: the text stops at the first NUL or after payloadBytes,
// whichever comes first. Building the string may throw std::bad_alloc.
std::string payloadText(const Message& message) {
    const char* text = reinterpret_cast<const char*>(message.payload);
    return std::string(text, strnlen(text, message.header.payloadBytes));
}

}  // namespace

// The stamp passed in is ignored; the header carries the time of this call instead.
void ServiceHost::postSent(int msg, int ext1, const Parcel* obj, int64_t) {
    wire::Header header;
    header.kind = wire::kNotify;
    header.a0 = msg;
    header.a1 = ext1;
    // Tells a missing parcel from an empty one, as both go out with payloadBytes 0.
    header.a2 = obj != nullptr ? 1 : 0;
    header.stampNs = nowNs();
    const size_t bytes = obj != nullptr ? obj->dataSize() : 0;
    // A notification is one packet and is not split, so one with a larger parcel is dropped and
    // the caller is not told.
    if (bytes > wire::kMaxPayload) return;
    header.payloadBytes = static_cast<uint32_t>(bytes);
    // A client that has gone shows at the next receive, which ends us.
    mChannel.send(header, obj != nullptr ? obj->data() : nullptr);
}

// The waits happen on the client's side, after the answer; asked for on the
// serving thread only (the engine's worker never waits for delivery).
void ServiceHost::waitUntilDelivered() {
    // mReplyFlags has no lock, so only the serving thread may touch it; from another thread the
    // call does nothing. The flag holds for the current request, since answer() clears it before
    // the next engine call.
    if (std::this_thread::get_id() == mServing) mReplyFlags |= wire::kWaitUntilDelivered;
}

void ServiceHost::waitForInFlight() {
    if (std::this_thread::get_id() == mServing) mReplyFlags |= wire::kWaitForInFlight;
}

void ServiceHost::discardQueued(int msg, int ext1) {
    wire::Header header;
    header.kind = wire::kDiscardQueued;
    header.a0 = msg;
    header.a1 = ext1;
    mChannel.send(header);
}

void ServiceHost::releaseListener() {
    wire::Header header;
    header.kind = wire::kReleaseListener;
    mChannel.send(header);
}

void ServiceHost::forwardLogs() {
    // Stored before the logger is installed, because forward() drops lines while the pointer is
    // null. A later call from another host takes the logs over. The pointer does not own the host,
    // which must outlive the logging.
    gLogHost.store(this);
    __android_log_set_logger(&ServiceHost::forward);
    // The client's own switch decides what is kept.
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

// The payload is the tag, a NUL, then the text without a terminator: tag "Oku" and text "ready"
// take 3 + 1 + 5 = 9 bytes. The receiver finds the end of the text from payloadBytes.
void ServiceHost::forward(const struct __android_logger_data* data, const char* text) {
    ServiceHost* host = gLogHost.load();
    if (host == nullptr || data == nullptr || text == nullptr) return;
    char payload[wire::kMaxPayload];
    const char* tag = data->tag != nullptr ? data->tag : "";
    const size_t tagBytes = strnlen(tag, 128);
    size_t textBytes = strlen(text);
    // Only the text is cut to fit. The tag is at most 128 bytes, so the subtraction cannot wrap as
    // long as kMaxPayload is at least 129.
    if (tagBytes + 1 + textBytes > sizeof(payload)) textBytes = sizeof(payload) - tagBytes - 1;
    memcpy(payload, tag, tagBytes);
    payload[tagBytes] = '\0';
    memcpy(payload + tagBytes + 1, text, textBytes);
    wire::Header header;
    header.kind = wire::kLog;
    header.a0 = data->priority;
    header.payloadBytes = static_cast<uint32_t>(tagBytes + 1 + textBytes);
    host->mChannel.send(header, payload);
}

int ServiceHost::serve(Engine& engine) {
    // Set before the first request, as the wait calls compare their thread with it.
    mServing = std::this_thread::get_id();
    requestShortSlice();
    std::unique_ptr<Message> request(new (std::nothrow) Message);
    if (request == nullptr) return -ENOMEM;
    wire::Header ready;
    ready.kind = wire::kReady;
    const int sent = mChannel.send(ready);
    // -EPIPE means the client has gone, which is a normal end and answers 0, here as in the loop.
    if (sent != 0) return sent == -EPIPE ? 0 : sent;
    for (;;) {
        const int status = mChannel.receive(request.get());
        if (status == -EPIPE) return 0;
        if (status != 0) return status;
        answer(engine, *request);
    }
}

void ServiceHost::answer(Engine& engine, Message& request) {
    const wire::Header& in = request.header;
    if (in.kind == wire::kProbe) {
        probe(request);
        return;
    }
    if (in.kind == wire::kSubtitles) {
        subtitles(request);
        return;
    }
    wire::Header reply;
    reply.kind = wire::kReply;
    reply.seq = in.seq;
    // Cleared before the engine runs and read after it returns, so the reply carries just the
    // waits asked for during this request.
    mReplyFlags = 0;
    int status;
    switch (in.kind) {
        case wire::kSetInputMedia: {
            status = engine.setInputSource(request.takeFd(0), payloadText(request).c_str());
            break;
        }
        case wire::kSetOutputMedia:
            status = setOutputMedia(engine, request);
            break;
        case wire::kOnBufferAvailable:
            status = engine.onBufferAvailable(static_cast<unsigned int>(in.a0));
            break;
        case wire::kSetParameter: {
            Parcel value;
            // When the parcel cannot take the bytes, the engine is not called.
            status = value.setData(request.payload, in.payloadBytes) != 0 ? -ENOMEM : engine.setParameter(in.a0, value);
            break;
        }
        case wire::kSetListener:
            status = engine.setListener(in.a0 != 0);
            break;
        case wire::kGetEstimatedFileSize: {
            long long size = 0;
            status = engine.getEstimatedFileSize(&size);
            reply.value = size;
            break;
        }
        case wire::kStart:
            status = engine.start();
            break;
        case wire::kSeekTo:
            status = engine.seekTo(in.a0);
            break;
        case wire::kStop:
            status = engine.stop();
            break;
        case wire::kReset:
            status = engine.reset();
            break;
        default:
            // An unknown kind is still answered, with its seq, so the client gets a reply to
            // match.
            status = -ENOSYS;
            break;
    }
    reply.a0 = status;
    reply.flags = mReplyFlags;
    mChannel.send(reply);
}

// The engine's source, if any, is not touched: a probe opens one of its
// own and lets it go before answering.
void ServiceHost::probe(Message& request) {
    wire::Header reply;
    reply.kind = wire::kReply;
    reply.seq = request.header.seq;
    const int fd = request.takeFd(0);
    SourceInfo info;
    std::string name;
    int status = mProber != nullptr ? 0 : -ENOSYS;
    try {
        name = payloadText(request);
    } catch (const std::bad_alloc&) {
        // Replaces -ENOSYS too, so either failure skips the prober and leaves the descriptor to be
        // closed here.
        status = -ENOMEM;
    }
    if (status == 0) {
        status = mProber(fd, name.c_str(), &info);
    } else if (fd >= 0) {
        ::close(fd);
    }
    uint8_t payload[wire::kMaxPayload];
    size_t bytes = 0;
    // A description too large for one packet turns a successful probe into an error, and the
    // half-written payload is not sent.
    if (status == 0 && !encodeSourceInfo(info, payload, sizeof(payload), &bytes)) status = -EMSGSIZE;
    reply.a0 = status;
    reply.payloadBytes = status == 0 ? static_cast<uint32_t>(bytes) : 0;
    mChannel.send(reply, status == 0 ? payload : nullptr);
}

// Like a probe, on a descriptor of its own. The text goes in pieces of a
// packet each, the last in the reply.
void ServiceHost::subtitles(Message& request) {
    wire::Header reply;
    reply.kind = wire::kReply;
    reply.seq = request.header.seq;
    const int fd = request.takeFd(0);
    std::string text;
    std::string name;
    int status = mSubtitler != nullptr ? 0 : -ENOSYS;
    try {
        name = payloadText(request);
    } catch (const std::bad_alloc&) {
        status = -ENOMEM;
    }
    if (status == 0) {
        status = mSubtitler(fd, name.c_str(), request.header.a0, &text);
    } else if (fd >= 0) {
        ::close(fd);
    }
    // Whatever was written before a failure is dropped, so an error goes out as a single reply
    // without payload.
    if (status != 0) text.clear();
    size_t at = 0;
    // Strictly greater, so the reply holds the last piece and is empty only for an empty text.
    // With 2 * kMaxPayload + 10 bytes, two parts go first and the reply has 10; with exactly 2 *
    // kMaxPayload, one part goes first and the reply is full.
    while (text.size() - at > wire::kMaxPayload) {
        wire::Header part;
        part.kind = wire::kReplyPart;
        part.seq = reply.seq;
        part.payloadBytes = static_cast<uint32_t>(wire::kMaxPayload);
        if (mChannel.send(part, text.data() + at) != 0) return;
        at += wire::kMaxPayload;
    }
    reply.a0 = status;
    reply.payloadBytes = static_cast<uint32_t>(text.size() - at);
    mChannel.send(reply, text.empty() ? nullptr : text.data() + at);
}

int ServiceHost::setOutputMedia(Engine& engine, Message& request) {
    const size_t count = static_cast<size_t>(request.header.a0);
    // The payload must be exactly a0 specs long. A count of zero or less is refused here, before
    // the converted count is used for copying.
    if (request.header.a0 <= 0 || request.header.payloadBytes != count * sizeof(wire::BufferSpec)) return -EINVAL;
    int pools[wire::kMaxFds];
    const size_t poolCount = request.fdCount;
    // Takes the descriptors out of the request; from here mapBuffers() has to close them, which it
    // does on failure too.
    for (size_t i = 0; i < poolCount; i++) pools[i] = request.takeFd(i);
    wire::BufferSpec specs[wire::kMaxBuffers];
    memcpy(specs, request.payload, count * sizeof(wire::BufferSpec));
    Vector<sp<IMemory> > buffers;
    const int status = mapBuffers(pools, poolCount, specs, count, &buffers);
    return status != 0 ? status : engine.setOutputMedia(buffers);
}

}  // namespace transcoder_client
}  // namespace android
