// One whole transcode through android::Transcoder with its default engine,
// from whichever libtranscoder_client.so the loader finds, so that one
// binary measures two builds (LD_LIBRARY_PATH): the service process of this
// tree and the in-process engine of an earlier one. service_whole.sh runs it.
//
//   bench_service_whole [--size CODE] [--bitrate BPS] SOURCE OUT
//
// The listener does what the session does: each buffer written to OUT with
// write(2) from the shared memory, then handed back. Prints, one per line,
// "name value": the library's path, then milliseconds since main began at
// the end of each phase (made: the Transcoder constructed; input:
// setInputMedia; ready: the other calls up to start; first: the first
// buffer written; complete: MEDIA_TRANSCODER_COMPLETE; stopped, reset: those
// calls returned; done: the last reference gone), the buffers and bytes
// written. A failure prints
// to stderr and exits non-zero.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <Transcoder.h>
#include <android/log.h>
#include <binder/MemoryDealer.h>

#include "Int32Parcel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBufferBytes = 26320;
constexpr int kBufferCount = 10;
constexpr auto kTimeout = std::chrono::seconds(300);

struct Run {
    std::mutex lock;
    std::condition_variable cond;
    android::Transcoder* transcoder = nullptr;  // under lock; cleared before the last reference goes
    android::Vector<android::sp<android::IMemory> > buffers;
    int fd = -1;
    long long buffersWritten = 0;
    long long bytes = 0;
    Clock::time_point first;
    bool ended = false;
    bool failed = false;
};

class Listener : public android::TranscoderListener {
public:
    explicit Listener(Run* run) : mRun(run) {}

    void notify(int msg, int ext1, const android::Parcel* obj) override {
        Run& r = *mRun;
        std::unique_lock<std::mutex> lock(r.lock);
        if (msg == android::MEDIA_TRANSCODER_INFO && ext1 == android::MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER &&
            obj != nullptr) {
            const int index = obj->readInt32();
            const int length = obj->readInt32();
            bool ok = index >= 0 && index < kBufferCount && length > 0 && length <= kBufferBytes;
            if (ok) {
                const char* data = static_cast<const char*>(r.buffers[index]->pointer());
                ok = write(r.fd, data, static_cast<size_t>(length)) == length;
            }
            if (ok && r.buffersWritten++ == 0) r.first = Clock::now();
            if (ok) r.bytes += length;
            if (ok && r.transcoder != nullptr) ok = r.transcoder->onBufferAvailable(static_cast<unsigned>(index)) == 0;
            if (!ok) r.failed = true;
        } else if (msg == android::MEDIA_TRANSCODER_COMPLETE || msg == android::MEDIA_TRANSCODER_ERROR) {
            r.ended = true;
            if (msg == android::MEDIA_TRANSCODER_ERROR) r.failed = true;
            lock.unlock();
            r.cond.notify_all();
        }
    }

private:
    Run* mRun;
};

int fail(const char* what) {
    fprintf(stderr, "service_whole: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point began = Clock::now();
    auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - began).count(); };
    int size = 7;  // 640x480
    int bitrate = 2000000;
    int i = 1;
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (strcmp(argv[i], "--size") == 0) {
            size = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--bitrate") == 0) {
            bitrate = atoi(argv[i + 1]);
        } else {
            break;
        }
    }
    if (argc - i != 2) {
        fprintf(stderr, "usage: %s [--size CODE] [--bitrate BPS] SOURCE OUT\n", argv[0]);
        return 2;
    }
    const char* source = argv[i];
    const char* out = argv[i + 1];
    __android_log_set_minimum_priority(ANDROID_LOG_WARN);

    // By a symbol both builds export (a member function's address cannot be
    // taken as a plain one).
    void* symbol = dlsym(RTLD_DEFAULT, "_ZN7android10Transcoder5startEv");
    Dl_info info;
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
        return fail("cannot tell which library holds the client");
    }
    printf("library %s\n", info.dli_fname);

    Run run;
    run.fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (run.fd < 0) return fail("cannot open the output");
    android::sp<android::MemoryDealer> dealer = new android::MemoryDealer(size_t{kBufferBytes} * kBufferCount);
    for (int b = 0; b < kBufferCount; ++b) run.buffers.add(dealer->allocate(kBufferBytes));

    android::sp<android::Transcoder> t = new android::Transcoder();
    const Clock::time_point made = Clock::now();
    {
        std::lock_guard<std::mutex> guard(run.lock);
        run.transcoder = t.get();
    }
    bool ok = t->setInputMedia(source) == 0;
    const Clock::time_point input = Clock::now();
    ok = ok && t->setOutputMedia(run.buffers) == 0;
    for (int b = 0; ok && b < kBufferCount; ++b) ok = t->onBufferAvailable(b) == 0;
    ok = ok && t->setParameter(android::KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO, int32Parcel(1)) == 0 &&
         t->setParameter(android::KEY_PARAMETER_VIDEOTRACK_RESOLUTION, int32Parcel(size)) == 0 &&
         t->setParameter(android::KEY_PARAMETER_VIDEOTRACK_BITRATE, int32Parcel(bitrate)) == 0 &&
         t->setListener(new Listener(&run)) == 0;
    const Clock::time_point ready = Clock::now();
    ok = ok && t->start() == 0;
    if (!ok) return fail("the transcoder refused a call");
    Clock::time_point complete;
    {
        std::unique_lock<std::mutex> lock(run.lock);
        if (!run.cond.wait_for(lock, kTimeout, [&] { return run.ended; }) || run.failed) {
            return fail("the transcode did not complete");
        }
        complete = Clock::now();
    }
    t->stop();
    const Clock::time_point stopped = Clock::now();
    t->reset();
    const Clock::time_point wasReset = Clock::now();
    {
        std::lock_guard<std::mutex> guard(run.lock);
        run.transcoder = nullptr;
    }
    t.clear();
    const Clock::time_point done = Clock::now();
    struct stat st;
    if (fstat(run.fd, &st) != 0 || st.st_size != run.bytes) return fail("the output does not hold the buffers");
    close(run.fd);
    printf("made %.2f\ninput %.2f\nready %.2f\nfirst %.2f\ncomplete %.2f\nstopped %.2f\nreset %.2f\ndone %.2f\n"
           "buffers %lld\nbytes %lld\n",
           ms(made), ms(input), ms(ready), ms(run.first), ms(complete), ms(stopped), ms(wasReset), ms(done),
           run.buffersWritten, run.bytes);
    // The client reaps a service it let go of on a thread of its own; the
    // run ends when the service has, so that its teardown and its CPU time
    // count against it (whichever thread reaps it, this process accounts it).
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    return 0;
}
