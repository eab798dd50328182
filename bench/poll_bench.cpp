// The three polls through their exported JNI functions, one call at a time,
// with the output idle and while another thread streams output buffers into
// the file as fast as the session takes them. Each benchmark times every
// call on its own (two steady_clock readings around it; polls/timer_only
// shows what the readings cost) and reports the median, the 99th and 99.9th
// percentile and the maximum in nanoseconds.
//
// For contrast, two polls that do wait for the writer: a model (a mutex
// that the streaming side holds across its fwrite + fflush, the way a lock
// around the file would be held) and MTRSInspector::read, which takes the
// session's own mLock, held by notify across each write.

#include <jni.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <binder/MemoryDealer.h>
#include <binder/Parcel.h>

#include "BenchCommon.h"
#include "BenchEngine.h"
#include "Inspector.h"
#include "MTRS.h"
#include "SessionRig.h"
#include "TranscoderJni.h"


namespace oku_bench {
namespace {

using android::kOutputBufferBytes;
using android::kOutputBufferCount;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000000;
constexpr int kLockedCalls = 20000;
constexpr uint32_t kSlowCallNs = 10000;
constexpr int kBuffersPerFile = 2000;  // the writer empties its file after 52.6 MB

ScratchDir* gDir = nullptr;

// A JNI environment with the two string functions setParam uses; a jstring
// here is the address of its modified UTF-8 characters.
const char* JNICALL getStringUTFChars(JNIEnv*, jstring string, jboolean* isCopy) {
    if (isCopy != nullptr) *isCopy = JNI_FALSE;
    return reinterpret_cast<const char*>(string);
}
void JNICALL releaseStringUTFChars(JNIEnv*, jstring, const char*) {}

class FakeJniEnv {
public:
    FakeJniEnv() : mFunctions() {
        mFunctions.GetStringUTFChars = &getStringUTFChars;
        mFunctions.ReleaseStringUTFChars = &releaseStringUTFChars;
        mEnv.functions = &mFunctions;
    }
    JNIEnv* env() { return &mEnv; }
    static jstring string(const std::string& s) { return reinterpret_cast<jstring>(const_cast<char*>(s.c_str())); }

private:
    JNINativeInterface_ mFunctions;
    JNIEnv mEnv;
};

// The session of the bridge, started through the exported functions, and the
// host through which its engine reports.
struct JniSession {
    android::transcoder_client::EngineHost* host = nullptr;
    std::string src;
    std::string dest;
    android::Parcel parcels[kOutputBufferCount];

    bool begin() {
        BenchEngineControl& control = BenchEngineControl::install(kEstimateBytes);
        if (Java_com_oku_transcode_Transcoder_create(nullptr, nullptr) != 0) return false;
        host = control.host();
        src = gDir->path("in.mp4");
        dest = gDir->path("jni.ts");
        FakeJniEnv jni;
        if (Java_com_oku_transcode_Transcoder_setParam(jni.env(), nullptr, 0, 640, 480, 2000000,
                                                       FakeJniEnv::string(src), FakeJniEnv::string(dest)) != 0) {
            return false;
        }
        if (Java_com_oku_transcode_Transcoder_start(nullptr, nullptr) != 0 || host == nullptr) return false;
        host->deliverNow(android::MEDIA_TRANSCODER_STARTED, 0, nullptr);
        const auto buffers = control.buffers();
        for (size_t i = 0; i < buffers.size(); i++) fillPattern(buffers[i]->pointer(), kOutputBufferBytes, static_cast<int>(i));
        for (int i = 0; i < kOutputBufferCount; i++) {
            parcels[i].writeInt32(i);
            parcels[i].writeInt32(kOutputBufferBytes);
        }
        return buffers.size() == static_cast<size_t>(kOutputBufferCount);
    }
    void deliver(int i) {
        host->deliverNow(android::MEDIA_TRANSCODER_INFO, android::MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER,
                         &parcels[i % kOutputBufferCount]);
    }
    void end() {
        Java_com_oku_transcode_Transcoder_stop(nullptr, nullptr);
        Java_com_oku_transcode_Transcoder_release(nullptr, nullptr);
        BenchEngineControl::uninstall();
    }
};

JniSession* gJni = nullptr;

// A thread that delivers output buffers back to back and empties the file
// every kBuffersPerFile buffers.
class Streamer {
public:
    Streamer(std::function<void(int)> deliver, std::function<void()> empty)
        : mDeliver(std::move(deliver)), mEmpty(std::move(empty)) {
        mStart = Clock::now();
        mThread = std::thread([this] {
            for (int i = 0; !mQuit.load(std::memory_order_relaxed); i++) {
                mDeliver(i);
                mBuffers.fetch_add(1, std::memory_order_relaxed);
                if (i % kBuffersPerFile == kBuffersPerFile - 1) mEmpty();
            }
        });
        // Running before the first poll is timed.
        while (mBuffers.load() < 10) std::this_thread::yield();
    }
    ~Streamer() { stop(); }
    void stop() {
        if (!mThread.joinable()) return;
        mQuit = true;
        mThread.join();
        mSeconds = std::chrono::duration<double>(Clock::now() - mStart).count();
    }
    double megabytesPerSecond() const {
        return static_cast<double>(mBuffers.load()) * kOutputBufferBytes / mSeconds / 1e6;
    }

private:
    std::function<void(int)> mDeliver;
    std::function<void()> mEmpty;
    std::atomic<bool> mQuit{false};
    std::atomic<uint64_t> mBuffers{0};
    Clock::time_point mStart;
    double mSeconds = 0;
    std::thread mThread;
};

// Times every call of `poll` on its own and reports the spread.
template <typename Poll>
void timeCalls(benchmark::State& state, Poll poll) {
    std::vector<uint32_t> ns;
    ns.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(poll());
        const auto t1 = Clock::now();
        ns.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return static_cast<double>(ns[std::min(ns.size() - 1, static_cast<size_t>(q * ns.size()))]); };
    state.counters["p50_ns"] = at(0.5);
    state.counters["p99_ns"] = at(0.99);
    state.counters["p999_ns"] = at(0.999);
    state.counters["max_ns"] = static_cast<double>(ns.back());
    // A call this long has waited for something: a 26320-byte write takes
    // about as long.
    const auto slow = std::count_if(ns.begin(), ns.end(), [](uint32_t t) { return t > kSlowCallNs; });
    state.counters["calls_over_10us"] = static_cast<double>(slow);
    double sum = 0;
    for (uint32_t t : ns) sum += t;
    state.counters["mean_ns"] = sum / static_cast<double>(ns.size());
}

enum class Load { Idle, Streaming };

std::unique_ptr<Streamer> jniStreamer(Load load) {
    if (load == Load::Idle) return nullptr;
    return std::unique_ptr<Streamer>(new Streamer([](int i) { gJni->deliver(i); },
                                                  [] { Java_com_oku_transcode_Transcoder_seek(nullptr, nullptr, 0, 0); }));
}

template <typename Poll>
void jniPoll(benchmark::State& state, Load load, Poll poll) {
    std::unique_ptr<Streamer> streamer = jniStreamer(load);
    timeCalls(state, poll);
    if (streamer != nullptr) {
        streamer->stop();
        state.counters["stream_MBps"] = streamer->megabytesPerSecond();
    }
}

// The model of a poll that shares the writer's lock.
void lockedModel(benchmark::State& state, Load load) {
    std::mutex lock;
    std::atomic<int64_t> written{0};
    const std::string path = gDir->path("model.ts");
    FILE* file = fopen(path.c_str(), "wb");
    android::sp<android::MemoryDealer> dealer = new android::MemoryDealer(android::kOutputPoolBytes, nullptr);
    android::sp<android::IMemory> block = dealer->allocate(kOutputBufferBytes);
    if (file == nullptr || block == nullptr) {
        state.SkipWithError("setup failed");
        return;
    }
    fillPattern(block->pointer(), kOutputBufferBytes, 0);
    std::unique_ptr<Streamer> streamer;
    if (load == Load::Streaming) {
        streamer.reset(new Streamer(
            [&](int) {
                std::lock_guard<std::mutex> guard(lock);
                fwrite(block->pointer(), 1, kOutputBufferBytes, file);
                fflush(file);
                written.store(written.load(std::memory_order_relaxed) + kOutputBufferBytes, std::memory_order_relaxed);
            },
            [&] {
                std::lock_guard<std::mutex> guard(lock);
                file = freopen(path.c_str(), "wb", file);
            }));
    }
    timeCalls(state, [&] {
        std::lock_guard<std::mutex> guard(lock);
        return written.load(std::memory_order_relaxed);
    });
    if (streamer != nullptr) {
        streamer->stop();
        state.counters["stream_MBps"] = streamer->megabytesPerSecond();
    }
    if (file != nullptr) fclose(file);
}

// Times `poll` on a session of its own, streamed (under load) by direct
// notify calls, each seek starting the file again.
template <typename Poll>
void pollRig(benchmark::State& state, Load load, const char* file, Poll poll) {
    SessionRig rig(EngineKind::Bench, gDir->path("in.mp4"), gDir->path(file));
    if (!rig.begin()) {
        state.SkipWithError("session did not start");
        return;
    }
    std::unique_ptr<Streamer> streamer;
    if (load == Load::Streaming) {
        streamer.reset(new Streamer([&](int i) { rig.deliver(i % kOutputBufferCount); },
                                    [&] { rig.session().seek(0, 0); }));
    }
    timeCalls(state, [&] { return poll(rig.session()); });
    if (streamer != nullptr) {
        streamer->stop();
        state.counters["stream_MBps"] = streamer->megabytesPerSecond();
    }
}

// A read of the session's fields under its own lock.
void inspectorRead(benchmark::State& state, Load load) {
    pollRig(state, load, "inspector.ts",
            [](android::MTRS& session) { return android::MTRSInspector::read(session).fileSizeCurrent; });
}

// The writer with nobody polling, to show the load the polls ran against.
void streamAlone(benchmark::State& state, bool jni) {
    std::unique_ptr<Streamer> streamer;
    for (auto _ : state) {
        streamer = jni ? jniStreamer(Load::Streaming) : nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (streamer != nullptr) streamer->stop();
    }
    if (streamer != nullptr) state.counters["stream_MBps"] = streamer->megabytesPerSecond();
}

// The same poll on a session of its own, called directly, streamed by
// direct notify calls: no strong-pointer copy on either side, unlike the
// bridge (one per poll) and the client's deliverNow (one per buffer).
void directPoll(benchmark::State& state, Load load) {
    pollRig(state, load, "direct.ts", [](android::MTRS& session) { return session.getCurOffset(); });
}

const char* loadName(Load load) { return load == Load::Idle ? "idle" : "streaming"; }

void registerAll() {
    auto reg = [](const std::string& name, std::function<void(benchmark::State&)> fn, int calls = kCalls) {
        benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& s) { fn(s); })->Iterations(calls);
    };
    benchmark::RegisterBenchmark("polls/stream_alone_jni", [](benchmark::State& s) { streamAlone(s, true); })
        ->Iterations(1)
        ->UseRealTime();
    reg("polls/timer_only", [](benchmark::State& s) { timeCalls(s, [] { return 0; }); });
    for (Load load : {Load::Idle, Load::Streaming}) {
        const std::string suffix = std::string("/") + loadName(load);
        reg("polls/jni_getTranscodingPercent" + suffix, [load](benchmark::State& s) {
            jniPoll(s, load, [] { return Java_com_oku_transcode_Transcoder_getTranscodingPercent(nullptr, nullptr); });
        });
        reg("polls/jni_getTranscodingTotalSize" + suffix, [load](benchmark::State& s) {
            jniPoll(s, load, [] { return Java_com_oku_transcode_Transcoder_getTranscodingTotalSize(nullptr, nullptr); });
        });
        reg("polls/jni_getTranscodingCurOffset" + suffix, [load](benchmark::State& s) {
            jniPoll(s, load, [] { return Java_com_oku_transcode_Transcoder_getTranscodingCurOffset(nullptr, nullptr); });
        });
        reg("polls/direct_getCurOffset_no_refcount" + suffix, [load](benchmark::State& s) { directPoll(s, load); });
        // Fewer: each call under load waits for writes.
        reg("polls/model_lock_held_across_fwrite" + suffix, [load](benchmark::State& s) { lockedModel(s, load); },
            kLockedCalls);
        reg("polls/inspector_read_under_session_mLock" + suffix, [load](benchmark::State& s) { inspectorRead(s, load); },
            kLockedCalls);
    }
}

void printSummary(const KeepingReporter& r) {
    std::vector<Row> rows;
    auto get = [&](const std::string& name, const char* counter) { return r.median(name, counter); };
    auto spread = [&](const std::string& name) {
        return fixed(get(name, "p50_ns"), 0) + " / " + fixed(get(name, "p99_ns"), 0) + " / " +
               fixed(get(name, "p999_ns"), 0) + " / " + fixed(get(name, "max_ns"), 0);
    };
    for (const char* fn : {"getTranscodingPercent", "getTranscodingTotalSize", "getTranscodingCurOffset"}) {
        const std::string idle = std::string("polls/jni_") + fn + "/idle";
        const std::string load = std::string("polls/jni_") + fn + "/streaming";
        const double ratio = get(load, "p99_ns") / get(idle, "p99_ns");
        rows.push_back({std::string("(3) ") + fn + ": p99 streaming / p99 idle", fixed(ratio, 2), "<= 2",
                        verdict(ratio, 2, false)});
    }
    for (const char* fn : {"getTranscodingPercent", "getTranscodingTotalSize", "getTranscodingCurOffset"}) {
        for (const char* load : {"idle", "streaming"}) {
            const std::string name = std::string("polls/jni_") + fn + "/" + load;
            rows.push_back({std::string(fn) + " " + load + ": p50 / p99 / p99.9 / max ns; calls > 10 us",
                            spread(name) + "; " + fixed(get(name, "calls_over_10us"), 0) + " of " +
                                std::to_string(kCalls),
                            "", ""});
        }
    }
    {
        const std::string idle = "polls/direct_getCurOffset_no_refcount/idle";
        const std::string load = "polls/direct_getCurOffset_no_refcount/streaming";
        rows.push_back({"getCurOffset called on the session, no strong-pointer copies: p99 streaming / p99 idle",
                        fixed(get(load, "p99_ns") / get(idle, "p99_ns"), 2), "info", ""});
        rows.push_back({"the same, streaming: p50 / p99 / p99.9 / max ns", spread(load), "info", ""});
    }
    for (const char* model : {"model_lock_held_across_fwrite", "inspector_read_under_session_mLock"}) {
        const std::string idle = std::string("polls/") + model + "/idle";
        const std::string load = std::string("polls/") + model + "/streaming";
        rows.push_back({std::string("contrast, ") + model + ": p99 streaming / p99 idle",
                        fixed(get(load, "p99_ns") / get(idle, "p99_ns"), 1), "info", ""});
        rows.push_back({std::string("contrast, ") + model +
                            " streaming: p50 / p99 / p99.9 / max ns; calls > 10 us; mean ns",
                        spread(load) + "; " + fixed(get(load, "calls_over_10us"), 0) + " of " +
                            std::to_string(kLockedCalls) + "; " + fixed(get(load, "mean_ns"), 0),
                        "info", ""});
    }
    rows.push_back({"streaming thread alone (no polls), MB/s",
                    fixed(get("polls/stream_alone_jni", "stream_MBps"), 0), "info", ""});
    rows.push_back({"streaming thread during the JNI polls, MB/s",
                    fixed(get("polls/jni_getTranscodingCurOffset/streaming", "stream_MBps"), 0), "info", ""});
    rows.push_back({"timer only: p50 / p99 ns", fixed(get("polls/timer_only", "p50_ns"), 0) + " / " +
                                                    fixed(get("polls/timer_only", "p99_ns"), 0), "info", ""});
    printRows("polls", rows);
}

}  // namespace
}  // namespace oku_bench

int main(int argc, char** argv) {
    oku_bench::silenceLog();
    oku_bench::ScratchDir dir;
    oku_bench::gDir = &dir;
    oku_bench::JniSession jni;
    if (!jni.begin()) {
        fprintf(stderr, "the JNI session did not start\n");
        return 1;
    }
    oku_bench::gJni = &jni;
    oku_bench::registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    oku_bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    oku_bench::printSummary(reporter);
    jni.end();
    benchmark::Shutdown();
    return 0;
}
