#ifndef OKU_TRANSCODER_REMOTE_SERVICE_HOST_H
#define OKU_TRANSCODER_REMOTE_SERVICE_HOST_H

#include <memory>
#include <string>
#include <thread>

#include "engine/Engine.h"
#include "remote/Channel.h"
#include "remote/SourceInfo.h"

namespace android {
namespace transcoder_client {

// The service's side of the socket: what an engine takes for its client
// (notifications and what it does to the client's queue go over the socket
// in the order they happen), and the loop that answers the client's requests
// one at a time. The client applies the queue operations and the waits for
// delivery on its side, where the queue is.
class ServiceHost : public EngineHost, public std::enable_shared_from_this<ServiceHost> {
public:
    // Describes the source behind fd (the prober's from then on) for a
    // probe request: 0 with *info filled, or a negative errno.
    using Prober = int (*)(int fd, const char* name, SourceInfo* info);

    // The subtitle track `track` of the source behind fd (the subtitler's
    // from then on) as WebVTT: 0 with *webVtt filled, or a negative errno.
    using Subtitler = int (*)(int fd, const char* name, int track, std::string* webVtt);

    explicit ServiceHost(int fd) : mChannel(fd) {}

    // What answers probe requests; without one they answer -ENOSYS. Set
    // before serve().
    void setProber(Prober prober) { mProber = prober; }
    // What answers subtitles requests; without one they answer -ENOSYS.
    void setSubtitler(Subtitler subtitler) { mSubtitler = subtitler; }

    // Sends every log line of this process to the client, which writes it to
    // its own log.
    void forwardLogs();
    // Answers requests until the client's end goes (0) or a request cannot
    // be read (non-zero).
    int serve(Engine& engine);
    // Ends the connection as a service that died would (tests).
    void disconnect() { mChannel.shutdown(); }

    void post(int msg, int ext1, const Parcel* obj) override { postSent(msg, ext1, obj, 0); }
    void postSent(int msg, int ext1, const Parcel* obj, int64_t stampNs) override;
    void deliverNow(int msg, int ext1, const Parcel* obj) override { post(msg, ext1, obj); }
    void waitUntilDelivered() override;
    void waitForInFlight() override;
    void discardQueued(int msg, int ext1) override;
    void releaseListener() override;
    bool onClientThread() const override { return false; }
    std::shared_ptr<EngineHost> share() override { return shared_from_this(); }

private:
    void answer(Engine& engine, Message& request);
    int setOutputMedia(Engine& engine, Message& request);
    // Answers a probe request itself: its reply carries the description.
    void probe(Message& request);
    void subtitles(Message& request);
    static void forward(const struct __android_logger_data* data, const char* text);

    Channel mChannel;
    Prober mProber = nullptr;
    Subtitler mSubtitler = nullptr;
    std::thread::id mServing;  // the thread answering requests
    uint32_t mReplyFlags = 0;  // for the request being answered; that thread's
};

}  // namespace transcoder_client
}  // namespace android

#endif
