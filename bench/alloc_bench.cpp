// Heap allocations per output buffer notification and per marker fill, once
// the session is running. malloc and its relatives are replaced in this
// binary (operator new reaches them too) and counted only on the thread that
// delivers the notifications, only while a count is open. The first
// notification after each start is not counted: the output stream gets its
// stdio buffer there. The time per notification is printed too, but these
// files are not recreated as often as in bench_buffer_path: read the counts.

#include <stddef.h>
#include <stdint.h>

#include <benchmark/benchmark.h>

#include <android/log.h>

#include "BenchCommon.h"
#include "MTRS.h"
#include "SessionRig.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

thread_local bool tCounting = false;
thread_local uint64_t tAllocs = 0;
thread_local uint64_t tFrees = 0;

inline void countAlloc() {
    if (tCounting) tAllocs++;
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

int posix_memalign(void** out, size_t alignment, size_t size) {
    countAlloc();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}

void free(void* p) {
    if (tCounting && p != nullptr) tFrees++;
    __libc_free(p);
}

}  // extern "C"

namespace oku_bench {
namespace {

using android::kOutputBufferCount;

constexpr int kNotificationsPerBatch = 200;
constexpr int kBatches = 50;

ScratchDir* gDir = nullptr;

// Counts what this thread allocates while it is open.
class Count {
public:
    Count() : mAllocs(tAllocs), mFrees(tFrees) { tCounting = true; }
    ~Count() { tCounting = false; }
    uint64_t allocs() const { return tAllocs - mAllocs; }
    uint64_t frees() const { return tFrees - mFrees; }

private:
    uint64_t mAllocs;
    uint64_t mFrees;
};

void noLogger(const struct __android_logger_data*, const char*) {}

enum class Log { Silent, Formatted };

void outputBuffers(benchmark::State& state, EngineKind kind, bool afterError, Log log) {
    if (log == Log::Formatted) {
        // Every line formatted and handed to a logger that drops it.
        __android_log_set_logger(&noLogger);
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
    for (auto _ : state) {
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
        rig.deliver(0);
        state.ResumeTiming();
        Count count;
        for (int i = 1; i <= kNotificationsPerBatch; i++) rig.deliver(i % kOutputBufferCount);
        allocs += count.allocs();
        frees += count.frees();
    }
    const double notifications = static_cast<double>(state.iterations()) * kNotificationsPerBatch;
    state.counters["allocs_per_notification"] = static_cast<double>(allocs) / notifications;
    state.counters["frees_per_notification"] = static_cast<double>(frees) / notifications;
    state.counters["allocs_per_restart"] = static_cast<double>(restartAllocs) / static_cast<double>(state.iterations());
    if (afterError) {
        state.counters["allocs_per_error_report"] =
            static_cast<double>(errorAllocs) / static_cast<double>(state.iterations());
    }
    rig.end();
    if (log == Log::Formatted) {
        __android_log_set_logger(&__android_log_stderr_logger);
        silenceLog();
    }
}

// The three polls, called on the session itself.
void polls(benchmark::State& state) {
    SessionRig rig(EngineKind::Bench, gDir->path("in.mp4"), gDir->path("polls.ts"));
    if (!rig.begin()) {
        state.SkipWithError("session did not start");
        return;
    }
    rig.deliver(0);
    uint64_t allocs = 0;
    for (auto _ : state) {
        Count count;
        benchmark::DoNotOptimize(rig.session().getProgress());
        benchmark::DoNotOptimize(rig.session().getTotalSize());
        benchmark::DoNotOptimize(rig.session().getCurOffset());
        allocs += count.allocs();
    }
    state.counters["allocs_per_poll"] = static_cast<double>(allocs) / (3.0 * static_cast<double>(state.iterations()));
}

// The counting itself: one new and one delete per iteration must show.
void selfCheck(benchmark::State& state) {
    uint64_t allocs = 0;
    for (auto _ : state) {
        Count count;
        int* p = new int(1);
        benchmark::DoNotOptimize(p);
        delete p;
        allocs += count.allocs();
    }
    state.counters["allocs_per_iteration"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void registerAll() {
    auto batches = [](const char* name, EngineKind kind, bool afterError, Log log) {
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
}

void printSummary(const KeepingReporter& r) {
    auto per = [&](const char* name) { return r.median(name, "allocs_per_notification"); };
    const double self = r.median("allocs/self_check_new_delete", "allocs_per_iteration");
    const double buffers = per("allocs/output_buffer/bench_engine");
    const double fills = per("allocs/marker_fill/bench_engine");
    std::vector<Row> rows = {
        {"(2) allocations per output buffer notification (session frames, bench engine)", fixed(buffers, 3),
         "0", verdict(buffers, 0, false)},
        {"(2) allocations per marker-fill notification after an error (bench engine)", fixed(fills, 3), "0",
         verdict(fills, 0, false)},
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
        {"counter self-check: allocations per new+delete", fixed(self, 3), "1", verdict(self, 1, true)},
    };
    printRows("allocations", rows);
}

}  // namespace
}  // namespace oku_bench

int main(int argc, char** argv) {
    return oku_bench::benchmarkMain(argc, argv, oku_bench::gDir, oku_bench::registerAll, oku_bench::printSummary);
}
