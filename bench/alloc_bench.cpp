// Heap allocations per output buffer notification and per marker fill, once
// the session is running. malloc and its relatives are replaced in this
// binary (operator new reaches them too) and counted only on the thread that
// delivers the notifications, only while a count is open. The first
// notification after each start is counted apart, so that what is done once
// per file shows there and not per notification. The time per notification
// is printed too, but these files are not recreated as often as in
// bench_buffer_path: read the counts.
//
// The client's path is counted too: this thread plays the engine's and hands
// each buffer over through the client's host (post), the client's
// notification thread delivers it to the session; both threads are counted.

#include <sched.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <android/log.h>

#include "BenchCommon.h"
#include "BenchEngine.h"
#include "MTRS.h"
#include "SessionRig.h"
#include "ffmpeg/BufferRing.h"

extern "C" {
// The C library's own allocator, under names the replacements below do not take over. They must
// forward here: a call to malloc from inside malloc would enter the replacement again without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

// Each thread has its own copy, so plain integers do. The totals only grow and are not reset; a
// Count reads them as a difference.
thread_local bool tCounting = false;
thread_local uint64_t tAllocs = 0;
thread_local uint64_t tFrees = 0;
// Every other thread (the client's notification thread), while a count that
// takes them in is open.
std::atomic<bool> gCountingOthers{false};
// Several threads may add to these at once, hence atomics. Relaxed order is enough for the
// additions, as they are only sums and guard no other data.
std::atomic<uint64_t> gOtherAllocs{0};
std::atomic<uint64_t> gOtherFrees{0};

// Runs inside malloc, so it must not allocate itself. The thread that holds the count takes the
// first branch even while the others are counted too, so a call lands in one total and not in
// both. It counts calls, not bytes, and does so before the outcome is known: a failed request
// counts as well.
inline void countAlloc() {
    if (tCounting) {
        tAllocs++;
    } else if (gCountingOthers.load(std::memory_order_relaxed)) {
        gOtherAllocs.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    countAlloc();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    countAlloc();
    return __libc_calloc(count, size);
}

// Counts as one allocation whether the block grows in place, moves or is new, and never as a free.
// Allocations and frees of code that reallocates therefore need not balance.
void* realloc(void* p, size_t size) {
    countAlloc();
    return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
    countAlloc();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    countAlloc();
    return __libc_memalign(alignment, size);
}

// Reports failure through the return value and leaves *out untouched then, as POSIX callers
// expect.
int posix_memalign(void** out, size_t alignment, size_t size) {
    countAlloc();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}

void free(void* p) {
    // Freeing null releases nothing, so it is not counted, but the call is still passed on.
    if (p != nullptr) {
        if (tCounting) {
            tFrees++;
        } else if (gCountingOthers.load(std::memory_order_relaxed)) {
            gOtherFrees.fetch_add(1, std::memory_order_relaxed);
        }
    }
    __libc_free(p);
}

}  // extern "C"

namespace oku_bench {
namespace {

using android::kOutputBufferBytes;
using android::kOutputBufferCount;

// One batch is one benchmark iteration, so a run averages over 50 * 200 = 10000 notifications; a
// single stray allocation adds 0.0001 to the result.
constexpr int kNotificationsPerBatch = 200;
constexpr int kBatches = 50;

// Null until benchmarkMain, which main hands it to, has set it. The benchmarks use it without a
// check, so none may run earlier.
ScratchDir* gDir = nullptr;

enum class Threads { This, All };

// Counts what this thread (and, with Threads::All, every other one, apart)
// allocates while it is open.
class Count {
public:
    // The starting totals are taken before either flag is raised. With tAllocs at 40 here and at
    // 43 later, allocs() gives 3.
    explicit Count(Threads threads = Threads::This)
        : mAllocs(tAllocs), mFrees(tFrees), mOtherAllocs(gOtherAllocs.load()), mOtherFrees(gOtherFrees.load()) {
        tCounting = true;
        if (threads == Threads::All) gCountingOthers.store(true);
    }
    // Lowers both flags outright instead of restoring what they were. Counts must therefore not
    // overlap: an inner one would end the counting of the outer one. This is why the benchmarks
    // give each count a block of its own.
    ~Count() {
        gCountingOthers.store(false);
        tCounting = false;
    }
    uint64_t allocs() const { return tAllocs - mAllocs; }
    uint64_t frees() const { return tFrees - mFrees; }
    // Takes in every other thread of the process, not just the client's. The work handed to those
    // threads has to be finished before this is read, or part of it is missed.
    uint64_t otherAllocs() const { return gOtherAllocs.load() - mOtherAllocs; }
    uint64_t otherFrees() const { return gOtherFrees.load() - mOtherFrees; }

private:
    uint64_t mAllocs;
    uint64_t mFrees;
    uint64_t mOtherAllocs;
    uint64_t mOtherFrees;
};

void noLogger(const struct __android_logger_data*, const char*) {}

enum class Log { Silent, Formatted };

// Each iteration restarts the session, optionally reports an error so that the deliveries after it
// cause marker fills, delivers one buffer apart and then counts a batch of 200. The sums are
// divided only after the loop.
void outputBuffers(benchmark::State& state, EngineKind kind, bool afterError, Log log) {
    if (log == Log::Formatted) {
        // Every line formatted and handed to a logger that drops it.
        __android_log_set_logger(&noLogger);
        // Lowers the threshold so that verbose lines are formatted as well and their cost shows in
        // the counts.
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    }
    SessionRig rig(kind, gDir->path("in.mp4"), gDir->path("allocs.ts"));
    if (!rig.begin()) {
        state.SkipWithError("session did not start");
        return;
    }
    uint64_t allocs = 0;
    uint64_t frees = 0;
    uint64_t restartAllocs = 0;
    uint64_t errorAllocs = 0;
    uint64_t firstAllocs = 0;
    for (auto _ : state) {
        // Stops only the clock. The restart, the error report and the first delivery are still
        // counted, each into its own sum.
        state.PauseTiming();
        {
            Count count;
            rig.restart();
            restartAllocs += count.allocs();
        }
        if (afterError) {
            Count count;
            rig.fail(android::MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED);
            errorAllocs += count.allocs();
        }
        {
            Count count;
            rig.deliver(0);
            firstAllocs += count.allocs();
        }
        state.ResumeTiming();
        Count count;
        // Starts at 1 because buffer 0 was delivered just above. With ten buffers the indexes run
        // 1 to 9, then 0, and so on; i = 200 ends on buffer 0, and each buffer is delivered 20
        // times.
        for (int i = 1; i <= kNotificationsPerBatch; i++) rig.deliver(i % kOutputBufferCount);
        allocs += count.allocs();
        frees += count.frees();
    }
    const double notifications = static_cast<double>(state.iterations()) * kNotificationsPerBatch;
    state.counters["allocs_per_notification"] = static_cast<double>(allocs) / notifications;
    state.counters["frees_per_notification"] = static_cast<double>(frees) / notifications;
    // Restarts and first notifications happen once per batch, so these sums are divided by the
    // iterations and not by the notifications.
    state.counters["allocs_per_restart"] = static_cast<double>(restartAllocs) / static_cast<double>(state.iterations());
    state.counters["allocs_first_notification"] =
        static_cast<double>(firstAllocs) / static_cast<double>(state.iterations());
    if (afterError) {
        state.counters["allocs_per_error_report"] =
            static_cast<double>(errorAllocs) / static_cast<double>(state.iterations());
    }
    // The session ends while the dropping logger is still set, so lines logged on the way out go
    // there too. The logger holds for the whole process and is put back before another benchmark
    // runs.
    rig.end();
    if (log == Log::Formatted) {
        __android_log_set_logger(&__android_log_stderr_logger);
        silenceLog();
    }
}

enum class Handover {
    Post,  // the buffer's notification posted to the client's host, as an engine does
    Ring,  // the FFmpeg engine's buffer ring: a block written into it fills a buffer and posts it
};

// Adapts the member function to the plain function and untyped argument that setHandBack takes.
// The argument must be the ring registered together with it.
void ringGiveBack(void* ring, unsigned int index) {
    static_cast<android::transcoder_client::BufferRing*>(ring)->giveBack(index);
}

// One buffer through the client: this thread hands it over, at most ten
// outstanding as with the pool, and the client's thread delivers it.
void clientPath(benchmark::State& state, Handover how) {
    SessionRig rig(EngineKind::Bench, gDir->path("in.mp4"), gDir->path("client.ts"));
    if (!rig.begin()) {
        state.SkipWithError("session did not start");
        return;
    }
    BenchEngineControl& control = *rig.control();
    // Exactly one output buffer long, so that one write into the ring makes one posted buffer and
    // the tally in handOver holds for both ways.
    std::vector<unsigned char> block(kOutputBufferBytes);
    fillPattern(block.data(), block.size(), 0);
    uint64_t engineAllocs = 0;
    uint64_t engineFrees = 0;
    uint64_t clientAllocs = 0;
    uint64_t clientFrees = 0;
    bool handedOver = true;
    bool warmed = false;
    uint64_t warmAllocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rig.restart();
        android::transcoder_client::EngineHost* host = control.host();
        std::unique_ptr<android::transcoder_client::BufferRing> ring;
        if (how == Handover::Ring) {
            ring.reset(new android::transcoder_client::BufferRing(*host));
            ring->assign(control.buffers());
            // Gives every buffer to the ring before the first write, by the same call that later
            // returns them after delivery.
            for (int i = 0; i < kOutputBufferCount; i++) ring->giveBack(static_cast<unsigned int>(i));
            control.setHandBack(&ringGiveBack, ring.get());
        }
        uint64_t posted = 0;
        // The engine's tally of returned buffers is read as a difference from here, so it need not
        // start at zero after a restart.
        const uint64_t base = control.handedBack();
        // The running number lives outside the lambda and carries on from call to call: the first
        // call posts buffer 0, the next one starts at buffer 1.
        auto handOver = [&](int n) {
            for (int i = 0; i < n; i++, posted++) {
                if (how == Handover::Ring) {
                    // The write stands left of the && so that it still runs after an earlier
                    // failure, while the flag, once false, stays false.
                    handedOver = ring->write(block.data(), block.size()) && handedOver;
                    continue;
                }
                while (posted - (control.handedBack() - base) >= uint64_t{kOutputBufferCount}) sched_yield();
                // The wait above keeps fewer than ten buffers outstanding before each post. With
                // 23 posted and 13 returned it yields; once 14 are back, buffer 23 % 10 = 3 goes
                // out again.
                host->post(android::MEDIA_TRANSCODER_INFO, android::MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER,
                           &rig.parcel(static_cast<int>(posted % uint64_t{kOutputBufferCount})));
            }
            // Without this wait a Count could close while the client's thread is still delivering,
            // and its allocations would be lost from the batch.
            host->waitUntilDelivered();
        };
        // Keeps the first notification after the restart out of both the warm-up and the measured
        // count.
        handOver(1);
        if (!warmed) {
            // The client's queue grows once, to the depth the engine keeps
            // it at; that is once per client, not per buffer.
            Count count(Threads::All);
            handOver(kNotificationsPerBatch);
            warmAllocs = count.allocs() + count.otherAllocs();
            warmed = true;
        }
        state.ResumeTiming();
        {
            // Closes at the end of this block, so that neither the check nor the teardown of the
            // ring below is counted.
            Count count(Threads::All);
            handOver(kNotificationsPerBatch);
            engineAllocs += count.allocs();
            engineFrees += count.frees();
            clientAllocs += count.otherAllocs();
            clientFrees += count.otherFrees();
        }
        state.PauseTiming();
        // All that was posted must be back: 1 + 200 + 200 = 401 buffers in the first iteration,
        // which includes the warm-up, and 201 in later ones. One mismatch fails the whole run.
        handedOver = control.handedBack() - base == posted && handedOver;
        // Must come before the ring is destroyed, or the engine would keep a pointer to a ring
        // that is gone.
        control.setHandBack(nullptr, nullptr);
        ring.reset();
        // The next iteration begins with PauseTiming, which needs a running clock.
        state.ResumeTiming();
    }
    rig.end();
    if (!handedOver) {
        state.SkipWithError("a buffer was not delivered and handed back");
        return;
    }
    // Covers the measured batches only; the first buffer of each iteration and the warm-up are in
    // neither the sums nor this divisor.
    const double buffers = static_cast<double>(state.iterations()) * kNotificationsPerBatch;
    state.counters["allocs_per_buffer"] = static_cast<double>(engineAllocs + clientAllocs) / buffers;
    state.counters["engine_thread_allocs"] = static_cast<double>(engineAllocs) / buffers;
    state.counters["engine_thread_frees"] = static_cast<double>(engineFrees) / buffers;
    state.counters["client_thread_allocs"] = static_cast<double>(clientAllocs) / buffers;
    state.counters["client_thread_frees"] = static_cast<double>(clientFrees) / buffers;
    // A plain total for one batch of 200, not divided by anything.
    state.counters["warm_up_allocs"] = static_cast<double>(warmAllocs);
}

// The three polls, called on the session itself.
void polls(benchmark::State& state) {
    SessionRig rig(EngineKind::Bench, gDir->path("in.mp4"), gDir->path("polls.ts"));
    if (!rig.begin()) {
        state.SkipWithError("session did not start");
        return;
    }
    // Gets the first notification's once-per-file work done before the polls are counted.
    rig.deliver(0);
    uint64_t allocs = 0;
    for (auto _ : state) {
        Count count;
        benchmark::DoNotOptimize(rig.session().getProgress());
        benchmark::DoNotOptimize(rig.session().getTotalSize());
        benchmark::DoNotOptimize(rig.session().getCurOffset());
        allocs += count.allocs();
    }
    // Three polls per iteration: 100000 iterations make 300000 polls.
    state.counters["allocs_per_poll"] = static_cast<double>(allocs) / (3.0 * static_cast<double>(state.iterations()));
}

// The counting itself: one new and one delete per iteration must show.
void selfCheck(benchmark::State& state) {
    uint64_t allocs = 0;
    for (auto _ : state) {
        Count count;
        int* p = new int(1);
        // Lets the pointer escape. The compiler may otherwise drop the new and delete pair
        // altogether, and the check would read 0 instead of 1.
        benchmark::DoNotOptimize(p);
        delete p;
        allocs += count.allocs();
    }
    state.counters["allocs_per_iteration"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void registerAll() {
    auto batches = [](const char* name, EngineKind kind, bool afterError, Log log) {
        // Captures by value, since the benchmark runs long after this lambda's arguments are gone.
        benchmark::RegisterBenchmark(name, [=](benchmark::State& s) { outputBuffers(s, kind, afterError, log); })
            ->Iterations(kBatches)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    benchmark::RegisterBenchmark("allocs/self_check_new_delete", selfCheck)->Iterations(1000);
    batches("allocs/output_buffer/bench_engine", EngineKind::Bench, false, Log::Silent);
    batches("allocs/output_buffer/scripted_engine", EngineKind::Scripted, false, Log::Silent);
    batches("allocs/marker_fill/bench_engine", EngineKind::Bench, true, Log::Silent);
    batches("allocs/marker_fill/scripted_engine", EngineKind::Scripted, true, Log::Silent);
    batches("allocs/output_buffer/bench_engine_log_formatted", EngineKind::Bench, false, Log::Formatted);
    batches("allocs/marker_fill/bench_engine_log_formatted", EngineKind::Bench, true, Log::Formatted);
    benchmark::RegisterBenchmark("allocs/polls", polls)->Iterations(100000);
    auto client = [](const char* name, Handover how) {
        benchmark::RegisterBenchmark(name, [=](benchmark::State& s) { clientPath(s, how); })
            ->Iterations(kBatches)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    client("allocs/client_path/post", Handover::Post);
    client("allocs/client_path/ffmpeg_buffer_ring", Handover::Ring);
}

// Looks results up by the names given in registerAll, so a benchmark renamed there has to be
// renamed here too.
void printSummary(const KeepingReporter& r) {
    auto per = [&](const char* name) { return r.median(name, "allocs_per_notification"); };
    const double self = r.median("allocs/self_check_new_delete", "allocs_per_iteration");
    const double buffers = per("allocs/output_buffer/bench_engine");
    const double fills = per("allocs/marker_fill/bench_engine");
    auto client = [&](const char* counter) { return r.median("allocs/client_path/post", counter); };
    auto ring = [&](const char* counter) { return r.median("allocs/client_path/ffmpeg_buffer_ring", counter); };
    // Only the rows with a target carry a verdict: the two notification counts, the client path's
    // total per buffer and the self-check. The others are for information and leave it empty.
    std::vector<Row> rows = {
        {"(2) allocations per output buffer notification (session frames, bench engine)", fixed(buffers, 3),
         "0", verdict(buffers, 0, false)},
        {"(2) allocations per marker-fill notification after an error (bench engine)", fixed(fills, 3), "0",
         verdict(fills, 0, false)},
        {"(2) allocations per output buffer through the client: engine's thread posts, client's thread delivers "
         "(bench engine)",
         fixed(client("allocs_per_buffer"), 3), "0", verdict(client("allocs_per_buffer"), 0, false)},
        {"client path: allocations / frees per buffer on the engine's thread (post)",
         fixed(client("engine_thread_allocs"), 3) + " / " + fixed(client("engine_thread_frees"), 3), "info", ""},
        {"client path: allocations / frees per buffer on the client's thread (delivery, session included)",
         fixed(client("client_thread_allocs"), 3) + " / " + fixed(client("client_thread_frees"), 3), "info", ""},
        {"client path: allocations while the client's queue first grows to the engine's depth (one batch, once "
         "per client, off the count above)",
         fixed(client("warm_up_allocs"), 0), "info", ""},
        {"client path with the FFmpeg engine's buffer ring handing over: allocations per buffer, total "
         "(engine's thread / client's thread)",
         fixed(ring("allocs_per_buffer"), 3) + " (" + fixed(ring("engine_thread_allocs"), 3) + " / " +
             fixed(ring("client_thread_allocs"), 3) + ")",
         "info", ""},
        {"allocations per output buffer notification, scripted engine (its recording included)",
         fixed(per("allocs/output_buffer/scripted_engine"), 3), "info", ""},
        {"allocations per marker-fill notification, scripted engine",
         fixed(per("allocs/marker_fill/scripted_engine"), 3), "info", ""},
        {"allocations per output buffer notification, every log line formatted",
         fixed(per("allocs/output_buffer/bench_engine_log_formatted"), 3), "info", ""},
        {"allocations per marker-fill notification, every log line formatted",
         fixed(per("allocs/marker_fill/bench_engine_log_formatted"), 3), "info", ""},
        {"allocations per poll (getProgress/getTotalSize/getCurOffset)",
         fixed(r.median("allocs/polls", "allocs_per_poll"), 3), "info", ""},
        {"allocations per restart (stop + start, off the count above)",
         fixed(r.median("allocs/output_buffer/bench_engine", "allocs_per_restart"), 1), "info", ""},
        {"allocations on the first output buffer / marker-fill notification after a start (off the count above)",
         fixed(r.median("allocs/output_buffer/bench_engine", "allocs_first_notification"), 1) + " / " +
             fixed(r.median("allocs/marker_fill/bench_engine", "allocs_first_notification"), 1),
         "info", ""},
        {"counter self-check: allocations per new+delete", fixed(self, 3), "1", verdict(self, 1, true)},
    };
    printRows("allocations", rows);
}

}  // namespace
}  // namespace oku_bench

int main(int argc, char** argv) {
    return oku_bench::benchmarkMain(argc, argv, oku_bench::gDir, oku_bench::registerAll, oku_bench::printSummary);
}
