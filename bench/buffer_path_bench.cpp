// The output buffer path against the bare write it wraps: MTRS::notify
// taking 26320-byte output buffers from shared memory into the output file,
// next to a plain fwrite + fflush loop of the same bytes from the same kind
// of memory into a file in the same folder.
//
// The two sides are timed in pairs within one benchmark: every iteration
// gives each side a fresh, empty file (off the clock) and then times one
// batch of each, the order alternating from pair to pair, so that page
// cache, writeback and clock speed weigh on both alike. The ratio reported
// is the median over the pairs of (raw time / session time), which is the
// session's throughput as a fraction of the raw loop's.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <binder/MemoryDealer.h>

#include "BenchCommon.h"
#include "MTRS.h"
#include "SessionRig.h"

namespace oku_bench {
namespace {

using android::kMarkerFillBytes;
using android::kMarkerFillPackets;
using android::kOutputBufferBytes;
using android::kOutputBufferCount;
using android::kTSPacketBytes;

constexpr int kBuffersPerBatch = 200;  // 5.3 MB per fresh file
constexpr int kFillsPerBatch = 50;     // 5.1 MB per fresh file
constexpr int kPairs = 300;

ScratchDir* gDir = nullptr;

// One side of a pair: a writer that can start over on an empty file and
// then write one batch.
class Side {
public:
    virtual ~Side() = default;
    virtual bool begin() = 0;
    virtual bool fresh() = 0;
    virtual void batch() = 0;
    virtual int64_t batchBytes() const = 0;
};

// The session, taking output buffers (or, after an error, writing a marker
// fill for each).
class SessionSide : public Side {
public:
    SessionSide(EngineKind kind, bool afterError, const std::string& name)
        : mRig(kind, gDir->path("in.mp4"), gDir->path(name)), mAfterError(afterError) {}
    bool begin() override { return mRig.begin(); }
    bool fresh() override {
        if (!mRig.restart()) return false;
        if (mAfterError) mRig.fail(android::MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED);
        return true;
    }
    void batch() override {
        const int n = mAfterError ? kFillsPerBatch : kBuffersPerBatch;
        for (int i = 0; i < n; i++) mRig.deliver(i % kOutputBufferCount);
    }
    int64_t batchBytes() const override {
        return mAfterError ? kFillsPerBatch * kMarkerFillBytes : int64_t{kBuffersPerBatch} * kOutputBufferBytes;
    }

private:
    SessionRig mRig;
    bool mAfterError;
};

enum class RawKind {
    Stdio,             // fwrite + fflush per buffer: the baseline
    StdioLargeBuffer,  // the same through a 128 KiB stdio buffer
    Syscall,           // one write(2) per buffer
    Fill,              // 543 fwrites of one packet + one fflush per fill
    FillLargeBuffer,   // the same through a 128 KiB stdio buffer
};

// The same ten blocks of shared memory as the session's pool, filled alike.
class RawSide : public Side {
public:
    RawSide(RawKind kind, const std::string& name)
        : mKind(kind), mPath(gDir->path(name)), mDealer(new android::MemoryDealer(android::kOutputPoolBytes, nullptr)),
          mLargeBuffer(128 * 1024) {}
    ~RawSide() override {
        if (mFile != nullptr) fclose(mFile);
    }
    bool begin() override {
        for (int i = 0; i < kOutputBufferCount; i++) {
            mBlocks[i] = mDealer->allocate(kOutputBufferBytes);
            if (mBlocks[i] == nullptr) return false;
            fillPattern(mBlocks[i]->pointer(), kOutputBufferBytes, i);
        }
        fillPattern(mPacket, sizeof(mPacket), 0);
        return true;
    }
    bool fresh() override {
        if (mFile != nullptr) fclose(mFile);
        mFile = fopen(mPath.c_str(), "wb");
        if (mFile == nullptr) return false;
        if (mKind == RawKind::StdioLargeBuffer || mKind == RawKind::FillLargeBuffer) setvbuf(mFile, mLargeBuffer.data(), _IOFBF, mLargeBuffer.size());
        return true;
    }
    void batch() override {
        switch (mKind) {
            case RawKind::Stdio:
            case RawKind::StdioLargeBuffer:
                for (int i = 0; i < kBuffersPerBatch; i++) {
                    fwrite(mBlocks[i % kOutputBufferCount]->pointer(), 1, kOutputBufferBytes, mFile);
                    fflush(mFile);
                }
                break;
            case RawKind::Syscall: {
                const int fd = fileno(mFile);
                for (int i = 0; i < kBuffersPerBatch; i++) {
                    benchmark::DoNotOptimize(write(fd, mBlocks[i % kOutputBufferCount]->pointer(), kOutputBufferBytes));
                }
                break;
            }
            case RawKind::Fill:
            case RawKind::FillLargeBuffer:
                for (int f = 0; f < kFillsPerBatch; f++) {
                    for (int i = 0; i < kMarkerFillPackets; i++) fwrite(mPacket, 1, sizeof(mPacket), mFile);
                    fflush(mFile);
                }
                break;
        }
    }
    int64_t batchBytes() const override {
        return mKind == RawKind::Fill || mKind == RawKind::FillLargeBuffer ? kFillsPerBatch * kMarkerFillBytes
                                      : int64_t{kBuffersPerBatch} * kOutputBufferBytes;
    }

private:
    RawKind mKind;
    std::string mPath;
    android::sp<android::MemoryDealer> mDealer;
    android::sp<android::IMemory> mBlocks[kOutputBufferCount];
    unsigned char mPacket[kTSPacketBytes];
    std::vector<char> mLargeBuffer;
    FILE* mFile = nullptr;
};

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Times `measured` against `baseline`, batch for batch.
void pair(benchmark::State& state, Side& measured, Side& baseline) {
    if (!measured.begin() || !baseline.begin()) {
        state.SkipWithError("setup failed");
        return;
    }
    std::vector<double> ratios;
    double measuredTotal = 0;
    double baselineTotal = 0;
    int64_t n = 0;
    for (auto _ : state) {
        if (!measured.fresh() || !baseline.fresh()) {
            state.SkipWithError("fresh file failed");
            return;
        }
        Side* order[2] = {&measured, &baseline};
        if (n % 2 == 1) std::swap(order[0], order[1]);
        double t[2];
        for (int k = 0; k < 2; k++) {
            const auto t0 = std::chrono::steady_clock::now();
            order[k]->batch();
            t[k] = seconds(std::chrono::steady_clock::now() - t0);
        }
        const double tm = order[0] == &measured ? t[0] : t[1];
        const double tb = order[0] == &measured ? t[1] : t[0];
        measuredTotal += tm;
        baselineTotal += tb;
        ratios.push_back(tb / tm);
        state.SetIterationTime(tm + tb);
        n++;
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio"] = ratios[ratios.size() / 2];
    state.counters["ratio_p10"] = ratios[ratios.size() / 10];
    state.counters["ratio_p90"] = ratios[ratios.size() * 9 / 10];
    state.counters["measured_MBps"] = static_cast<double>(n * measured.batchBytes()) / measuredTotal / 1e6;
    state.counters["baseline_MBps"] = static_cast<double>(n * baseline.batchBytes()) / baselineTotal / 1e6;
}

struct PairSpec {
    const char* name;
    std::function<std::unique_ptr<Side>()> measured;
    std::function<std::unique_ptr<Side>()> baseline;
};

std::vector<PairSpec> pairs() {
    auto session = [](EngineKind kind, bool afterError, const char* file) {
        return [=] { return std::unique_ptr<Side>(new SessionSide(kind, afterError, file)); };
    };
    auto raw = [](RawKind kind, const char* file) {
        return [=] { return std::unique_ptr<Side>(new RawSide(kind, file)); };
    };
    return {
        {"buffer_path/session_bench_engine_vs_raw", session(EngineKind::Bench, false, "a.ts"),
         raw(RawKind::Stdio, "b.ts")},
        {"buffer_path/session_scripted_engine_vs_raw", session(EngineKind::Scripted, false, "a.ts"),
         raw(RawKind::Stdio, "b.ts")},
        {"buffer_path/raw_128k_stdio_buffer_vs_raw", raw(RawKind::StdioLargeBuffer, "a.ts"),
         raw(RawKind::Stdio, "b.ts")},
        {"buffer_path/raw_write2_vs_raw", raw(RawKind::Syscall, "a.ts"), raw(RawKind::Stdio, "b.ts")},
        {"marker_fill/session_after_error_vs_raw_fill", session(EngineKind::Bench, true, "a.ts"),
         raw(RawKind::Fill, "b.ts")},
        {"marker_fill/raw_fill_128k_stdio_buffer_vs_raw_fill", raw(RawKind::FillLargeBuffer, "a.ts"),
         raw(RawKind::Fill, "b.ts")},
    };
}

void registerAll() {
    for (const PairSpec& spec : pairs()) {
        benchmark::RegisterBenchmark(spec.name,
                                     [spec](benchmark::State& s) {
                                         std::unique_ptr<Side> measured = spec.measured();
                                         std::unique_ptr<Side> baseline = spec.baseline();
                                         pair(s, *measured, *baseline);
                                     })
            ->UseManualTime()
            ->Iterations(kPairs)
            ->Unit(benchmark::kMillisecond);
    }
}

void printSummary(const KeepingReporter& r) {
    auto ratio = [&](const char* name) { return r.median(name, "ratio"); };
    auto mbps = [&](const char* name, const char* which) { return r.median(name, which); };
    const char* mine = "buffer_path/session_bench_engine_vs_raw";
    const char* scripted = "buffer_path/session_scripted_engine_vs_raw";
    const char* fill = "marker_fill/session_after_error_vs_raw_fill";
    std::vector<Row> rows = {
        {"(1) a/b: session notify (bench engine) / raw fwrite+fflush, throughput", fixed(ratio(mine), 3),
         ">= 0.97", verdict(ratio(mine), 0.97, true)},
        {"(1) a/b: session notify (scripted engine) / raw fwrite+fflush, throughput", fixed(ratio(scripted), 3),
         ">= 0.97", verdict(ratio(scripted), 0.97, true)},
        {"(1a) session notify, bench engine, MB/s", fixed(mbps(mine, "measured_MBps"), 0), "", ""},
        {"(1a) session notify, scripted engine, MB/s", fixed(mbps(scripted, "measured_MBps"), 0), "", ""},
        {"(1b) raw fwrite+fflush of 26320 B, MB/s", fixed(mbps(mine, "baseline_MBps"), 0), "", ""},
        {"raw fwrite+fflush through a 128 KiB stdio buffer / (1b)",
         fixed(ratio("buffer_path/raw_128k_stdio_buffer_vs_raw"), 3), "info", ""},
        {"raw write(2) of 26320 B / (1b)", fixed(ratio("buffer_path/raw_write2_vs_raw"), 3), "info", ""},
        {"marker fill after an error / raw 543 fwrites+fflush", fixed(ratio(fill), 3), "info", ""},
        {"marker fill after an error, MB/s", fixed(mbps(fill, "measured_MBps"), 0), "info", ""},
        {"raw marker fill through a 128 KiB stdio buffer / raw 543 fwrites+fflush",
         fixed(ratio("marker_fill/raw_fill_128k_stdio_buffer_vs_raw_fill"), 3), "info", ""},
    };
    printRows("buffer_path", rows);
}

}  // namespace
}  // namespace oku_bench

int main(int argc, char** argv) {
    return oku_bench::benchmarkMain(argc, argv, oku_bench::gDir, oku_bench::registerAll, oku_bench::printSummary);
}
