// Seek latency of the transcoder client: from seekTo to the first block of
// the new position written to the output file, for each target given, on a
// stream that runs when the seek comes. The client is android::Transcoder
// from whichever libtranscoder_client.so the loader finds, so that one
// binary measures two builds (LD_LIBRARY_PATH). seek_latency.sh runs it.
//
//   bench_seek_latency [--size CODE] [--bitrate BPS] [--warm N] [--follow N]
//                      [--keep PREFIX] SOURCE OUT TARGET_MS...
//
// Per target: a fresh transcoder starts, N (default 3) buffers are written,
// then seekTo(TARGET_MS). The file is emptied at the seek, as the session
// does. After the first block of the new position, --follow more buffers
// are written (0 by default, -1 to the end); --keep copies each target's
// output to PREFIX<target>.ts. Prints one line per target:
//   target_ms latency_ms start_ms
// start_ms: from start() to the first block of the run, before the seek.
// A failure prints to stderr and exits non-zero.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Transcoder.h>
#include <android/log.h>
#include <binder/MemoryDealer.h>

#include "Int32Parcel.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBufferBytes = 26320;
constexpr int kBufferCount = 10;
constexpr auto kTimeout = 60s;

struct State {
    std::mutex lock;
    std::condition_variable cond;
    android::sp<android::Transcoder> transcoder;
    android::Vector<android::sp<android::IMemory> > buffers;
    int fd = -1;
    long long written = 0;        // buffers written at the current position
    bool seeking = false;         // seekTo called, completion not yet seen
    bool seekCompleted = false;
    Clock::time_point firstBlockAt;
    bool firstBlock = false;
    Clock::time_point startFirstAt;  // the first block after start()
    bool startFirst = false;
    bool ended = false;
    bool failed = false;
};

class Listener : public android::TranscoderListener {
public:
    explicit Listener(std::shared_ptr<State> state) : mState(std::move(state)) {}

    void notify(int msg, int ext1, const android::Parcel* obj) override {
        State& s = *mState;
        int index = -1;
        int length = 0;
        if (msg == android::MEDIA_TRANSCODER_INFO && ext1 == android::MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER &&
            obj != nullptr) {
            index = obj->readInt32();
            length = obj->readInt32();
        }
        android::sp<android::Transcoder> transcoder;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            transcoder = s.transcoder;
            if (index >= 0) {
                // Buffers of the old position still queued at the seek are
                // handed back unwritten, as the session drops them.
                if (!s.seeking) {
                    const char* data = static_cast<const char*>(s.buffers[index]->pointer());
                    if (write(s.fd, data, static_cast<size_t>(length)) != length) s.failed = true;
                    ++s.written;
                    if (!s.startFirst) {
                        s.startFirst = true;
                        s.startFirstAt = Clock::now();
                    }
                    if (s.seekCompleted && !s.firstBlock) {
                        s.firstBlock = true;
                        s.firstBlockAt = Clock::now();
                    }
                }
            } else if (msg == android::MEDIA_TRANSCODER_SEEK_COMPLETE) {
                s.seeking = false;
                s.seekCompleted = true;
                s.written = 0;
            } else if (msg == android::MEDIA_TRANSCODER_COMPLETE) {
                s.ended = true;
            } else if (msg == android::MEDIA_TRANSCODER_ERROR) {
                s.ended = true;
                s.failed = true;
            }
        }
        s.cond.notify_all();
        if (index >= 0 && transcoder != nullptr) transcoder->onBufferAvailable(static_cast<unsigned>(index));
    }

private:
    std::shared_ptr<State> mState;
};

struct Options {
    int size = 2;  // 1280x720
    int bitrate = 4000000;
    int warm = 3;
    long long follow = 0;
    std::string keep;
    std::string source;
    std::string out;
    std::vector<int> targets;
};

bool fail(const char* what) {
    fprintf(stderr, "seek_latency: %s\n", what);
    return false;
}

struct Latency {
    double seekMs = -1;   // negative on failure
    double startMs = -1;
};

Latency measure(const Options& o, int target) {
    Latency result;
    auto state = std::make_shared<State>();
    state->fd = open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (state->fd < 0) return fail("cannot open the output"), result;
    android::sp<android::MemoryDealer> dealer = new android::MemoryDealer(size_t{kBufferBytes} * kBufferCount);
    android::Vector<android::sp<android::IMemory> > buffers;
    for (int i = 0; i < kBufferCount; ++i) buffers.add(dealer->allocate(kBufferBytes));
    android::sp<android::Transcoder> t = new android::Transcoder();
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->transcoder = t;
        state->buffers = buffers;
    }
    bool ok = t->setInputMedia(o.source.c_str()) == 0 && t->setOutputMedia(buffers) == 0;
    for (int i = 0; ok && i < kBufferCount; ++i) ok = t->onBufferAvailable(i) == 0;
    ok = ok && t->setParameter(android::KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO, int32Parcel(1)) == 0 &&
         t->setParameter(android::KEY_PARAMETER_VIDEOTRACK_RESOLUTION, int32Parcel(o.size)) == 0 &&
         t->setParameter(android::KEY_PARAMETER_VIDEOTRACK_BITRATE, int32Parcel(o.bitrate)) == 0 &&
         t->setListener(new Listener(state)) == 0;
    const Clock::time_point started = Clock::now();
    ok = ok && t->start() == 0;
    double latency = -1;
    if (!ok) {
        fail("the transcoder refused a call");
    } else {
        std::unique_lock<std::mutex> lock(state->lock);
        if (!state->cond.wait_for(lock, kTimeout, [&] { return state->written >= o.warm || state->ended; }) ||
            state->ended) {
            fail("the stream ended before the seek");
        } else {
            state->seeking = true;
            if (ftruncate(state->fd, 0) != 0 || lseek(state->fd, 0, SEEK_SET) != 0) state->failed = true;
            const Clock::time_point began = Clock::now();
            lock.unlock();
            const int status = t->seekTo(target);
            lock.lock();
            if (status != 0) {
                fail("seekTo refused");
            } else if (!state->cond.wait_for(lock, kTimeout, [&] { return state->firstBlock || state->failed; }) ||
                       state->failed) {
                fail("no block after the seek");
            } else {
                latency = std::chrono::duration<double, std::milli>(state->firstBlockAt - began).count();
                result.startMs = std::chrono::duration<double, std::milli>(state->startFirstAt - started).count();
                state->cond.wait_for(lock, kTimeout, [&] {
                    return state->ended || (o.follow >= 0 && state->written >= 1 + o.follow);
                });
            }
        }
    }
    t->stop();
    t->reset();
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->transcoder.clear();
        if (state->failed) latency = -1;
    }
    close(state->fd);
    if (latency >= 0 && !o.keep.empty()) {
        const std::string copy = "cp '" + o.out + "' '" + o.keep + std::to_string(target) + ".ts'";
        if (system(copy.c_str()) != 0) latency = -1;
    }
    result.seekMs = latency;
    return result;
}

bool parse(int argc, char** argv, Options* o) {
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc) return false;
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--size") {
            o->size = atoi(value);
        } else if (name == "--bitrate") {
            o->bitrate = atoi(value);
        } else if (name == "--warm") {
            o->warm = atoi(value);
        } else if (name == "--follow") {
            o->follow = atoll(value);
        } else if (name == "--keep") {
            o->keep = value;
        } else {
            return false;
        }
    }
    if (argc - i < 3) return false;
    o->source = argv[i++];
    o->out = argv[i++];
    for (; i < argc; ++i) o->targets.push_back(atoi(argv[i]));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        fprintf(stderr,
                "usage: %s [--size CODE] [--bitrate BPS] [--warm N] [--follow N] [--keep PREFIX] "
                "SOURCE OUT TARGET_MS...\n",
                argv[0]);
        return 2;
    }
    __android_log_set_minimum_priority(ANDROID_LOG_WARN);
    for (int target : options.targets) {
        const Latency latency = measure(options, target);
        if (latency.seekMs < 0) return 1;
        printf("%d %.2f %.2f\n", target, latency.seekMs, latency.startMs);
        fflush(stdout);
    }
    return 0;
}
