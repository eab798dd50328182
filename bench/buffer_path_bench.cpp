// The output buffer path against the bare write it wraps: MTRS::notify
// taking 26320-byte output buffers from shared memory into the output file,
// next to a loop of one write(2) per buffer of the same bytes from the same
// kind of memory (a MemoryDealer's memfd pool) into a file in the same
// folder. After an error, the session's marker fill against one write(2) of
// the same 102084 bytes.
//
// The two sides are timed in pairs within one benchmark: every iteration
// gives each side a fresh, empty file (off the clock) and then times one
// batch of each, the order alternating from pair to pair, so that page
// cache, writeback and clock speed weigh on both alike. The ratio reported
// is the median over the pairs of (baseline time / measured time), which is
// the measured side's throughput as a fraction of the baseline's. After the
// last pair the two files are compared byte for byte.

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
constexpr int kFailReason = android::MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED;

ScratchDir* gDir = nullptr;

// The marker packet as the output format defines it for kFailReason: a null
// packet signed "TC\x01\x00", the status little-endian, 0xFF after. Built
// here, not taken from the session, so that the byte check means something.
void formatFillPacket(unsigned char* packet) {
    static const unsigned char kHeader[] = {0x47, 0x1F, 0xFF, 0x10, 0x54, 0x43, 0x01, 0x00};
    memset(packet, 0xFF, kTSPacketBytes);
    memcpy(packet, kHeader, sizeof(kHeader));
    const uint32_t status = static_cast<uint32_t>(android::MARKER_STATUS_RESOURCE_DEPLETED);
    for (size_t i = 0; i < sizeof(status); i++) {
        packet[sizeof(kHeader) + i] = static_cast<unsigned char>(status >> (8 * i));
    }
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sameFiles(const std::string& a, const std::string& b) {
    FILE* fa = fopen(a.c_str(), "rb");
    FILE* fb = fopen(b.c_str(), "rb");
    bool same = fa != nullptr && fb != nullptr;
    std::vector<char> ba(1 << 16);
    std::vector<char> bb(1 << 16);
    while (same) {
        const size_t na = fread(ba.data(), 1, ba.size(), fa);
        const size_t nb = fread(bb.data(), 1, bb.size(), fb);
        same = na == nb && memcmp(ba.data(), bb.data(), na) == 0;
        if (na == 0) break;
    }
    if (fa != nullptr) fclose(fa);
    if (fb != nullptr) fclose(fb);
    return same;
}

// One side of a pair: a writer that can start over on an empty file and
// then write one batch.
class Side {
public:
    virtual ~Side() = default;
    virtual bool begin() = 0;
    virtual bool fresh() = 0;
    virtual bool batch() = 0;
    virtual int64_t batchBytes() const = 0;
    virtual const std::string& file() const = 0;
};

// The session, taking output buffers (or, after an error, writing a marker
// fill for each).
class SessionSide : public Side {
public:
    SessionSide(EngineKind kind, bool afterError, const std::string& name)
        : mRig(kind, gDir->path("in.mp4"), gDir->path(name)), mFile(gDir->path(name)), mAfterError(afterError) {}
    bool begin() override { return mRig.begin(); }
    // The error report writes one fill of its own, off the clock.
    bool fresh() override {
        if (!mRig.restart()) return false;
        if (mAfterError) mRig.fail(kFailReason);
        return true;
    }
    bool batch() override {
        const int n = mAfterError ? kFillsPerBatch : kBuffersPerBatch;
        for (int i = 0; i < n; i++) mRig.deliver(i % kOutputBufferCount);
        return true;
    }
    int64_t batchBytes() const override {
        return mAfterError ? kFillsPerBatch * kMarkerFillBytes : int64_t{kBuffersPerBatch} * kOutputBufferBytes;
    }
    const std::string& file() const override { return mFile; }

private:
    SessionRig mRig;
    std::string mFile;
    bool mAfterError;
};

enum class RawKind {
    Write,             // one write(2) per buffer: the baseline
    Stdio,             // fwrite + fflush per buffer, default stdio buffer
    StdioLargeBuffer,  // the same through a 128 KiB stdio buffer
    FillWrite,         // one write(2) of the 102084-byte run per fill: the baseline
    FillStdio,         // 543 fwrites of one packet + one fflush per fill
    FillLargeBuffer,   // the same through a 128 KiB stdio buffer
};

bool isFill(RawKind kind) {
    return kind == RawKind::FillWrite || kind == RawKind::FillStdio || kind == RawKind::FillLargeBuffer;
}

// Ten blocks of a MemoryDealer like the session's pool, filled alike; for a
// fill, the format's packet and a run of 543 of them.
class RawSide : public Side {
public:
    RawSide(RawKind kind, const std::string& name)
        : mKind(kind), mPath(gDir->path(name)), mDealer(new android::MemoryDealer(android::kOutputPoolBytes, nullptr)),
          mLargeBuffer(128 * 1024), mFillRun(kMarkerFillBytes) {}
    ~RawSide() override { closeFile(); }
    bool begin() override {
        for (int i = 0; i < kOutputBufferCount; i++) {
            mBlocks[i] = mDealer->allocate(kOutputBufferBytes);
            if (mBlocks[i] == nullptr) return false;
            fillPattern(mBlocks[i]->pointer(), kOutputBufferBytes, i);
        }
        formatFillPacket(mPacket);
        for (int i = 0; i < kMarkerFillPackets; i++) {
            memcpy(&mFillRun[size_t{kTSPacketBytes} * i], mPacket, sizeof(mPacket));
        }
        return true;
    }
    bool fresh() override {
        closeFile();
        if (mKind == RawKind::Write || mKind == RawKind::FillWrite) {
            mFd = open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (mFd < 0) return false;
        } else {
            mFile = fopen(mPath.c_str(), "wb");
            if (mFile == nullptr) return false;
            if (mKind == RawKind::StdioLargeBuffer || mKind == RawKind::FillLargeBuffer) {
                setvbuf(mFile, mLargeBuffer.data(), _IOFBF, mLargeBuffer.size());
            }
        }
        // As the session's error report: one fill before the batch.
        return isFill(mKind) ? fill() : true;
    }
    bool batch() override {
        bool ok = true;
        if (isFill(mKind)) {
            for (int f = 0; f < kFillsPerBatch; f++) ok = fill() && ok;
            return ok;
        }
        for (int i = 0; i < kBuffersPerBatch; i++) {
            const void* data = mBlocks[i % kOutputBufferCount]->pointer();
            if (mKind == RawKind::Write) {
                ok = writeAll(mFd, data, kOutputBufferBytes) && ok;
            } else {
                ok = fwrite(data, 1, kOutputBufferBytes, mFile) == size_t{kOutputBufferBytes} && ok;
                ok = fflush(mFile) == 0 && ok;
            }
        }
        return ok;
    }
    int64_t batchBytes() const override {
        return isFill(mKind) ? kFillsPerBatch * kMarkerFillBytes : int64_t{kBuffersPerBatch} * kOutputBufferBytes;
    }
    const std::string& file() const override { return mPath; }

private:
    bool fill() {
        if (mKind == RawKind::FillWrite) return writeAll(mFd, mFillRun.data(), mFillRun.size());
        bool ok = true;
        for (int i = 0; i < kMarkerFillPackets; i++) {
            ok = fwrite(mPacket, 1, sizeof(mPacket), mFile) == sizeof(mPacket) && ok;
        }
        return fflush(mFile) == 0 && ok;
    }
    void closeFile() {
        if (mFile != nullptr) fclose(mFile);
        if (mFd >= 0) close(mFd);
        mFile = nullptr;
        mFd = -1;
    }

    RawKind mKind;
    std::string mPath;
    android::sp<android::MemoryDealer> mDealer;
    android::sp<android::IMemory> mBlocks[kOutputBufferCount];
    unsigned char mPacket[kTSPacketBytes];
    std::vector<char> mLargeBuffer;
    std::vector<unsigned char> mFillRun;
    FILE* mFile = nullptr;
    int mFd = -1;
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
    bool written = true;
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
            written = order[k]->batch() && written;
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
    if (!written) {
        state.SkipWithError("a write failed");
        return;
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio"] = ratios[ratios.size() / 2];
    state.counters["ratio_p10"] = ratios[ratios.size() / 10];
    state.counters["ratio_p90"] = ratios[ratios.size() * 9 / 10];
    state.counters["measured_MBps"] = static_cast<double>(n * measured.batchBytes()) / measuredTotal / 1e6;
    state.counters["baseline_MBps"] = static_cast<double>(n * baseline.batchBytes()) / baselineTotal / 1e6;
    // Both files hold the last pair's batch (and, for fills, the fill of the
    // error report before it).
    state.counters["same_bytes"] = sameFiles(measured.file(), baseline.file()) ? 1 : 0;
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
        {"buffer_path/session_bench_engine_vs_write2", session(EngineKind::Bench, false, "a.ts"),
         raw(RawKind::Write, "b.ts")},
        {"buffer_path/session_scripted_engine_vs_write2", session(EngineKind::Scripted, false, "a.ts"),
         raw(RawKind::Write, "b.ts")},
        {"buffer_path/raw_fwrite_fflush_vs_write2", raw(RawKind::Stdio, "a.ts"), raw(RawKind::Write, "b.ts")},
        {"buffer_path/write2_vs_write2", raw(RawKind::Write, "a.ts"), raw(RawKind::Write, "b.ts")},
        {"buffer_path/raw_128k_stdio_buffer_vs_write2", raw(RawKind::StdioLargeBuffer, "a.ts"),
         raw(RawKind::Write, "b.ts")},
        {"marker_fill/session_after_error_vs_write2", session(EngineKind::Bench, true, "a.ts"),
         raw(RawKind::FillWrite, "b.ts")},
        {"marker_fill/raw_543_fwrites_fflush_vs_write2", raw(RawKind::FillStdio, "a.ts"),
         raw(RawKind::FillWrite, "b.ts")},
        {"marker_fill/raw_fill_128k_stdio_buffer_vs_write2", raw(RawKind::FillLargeBuffer, "a.ts"),
         raw(RawKind::FillWrite, "b.ts")},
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
    auto counter = [&](const char* name, const char* which) { return r.median(name, which); };
    // Every repetition's files must match, not just the median's.
    auto sameBytes = [&](const char* name) {
        const double worst = r.minimum(name, "same_bytes");
        return std::isnan(worst) ? std::string("n/a") : worst == 1 ? std::string("yes") : std::string("NO");
    };
    auto sameVerdict = [&](const char* name) {
        const std::string s = sameBytes(name);
        return s == "yes" ? std::string("met") : s == "n/a" ? std::string("not measured") : std::string("MISSED");
    };
    const char* mine = "buffer_path/session_bench_engine_vs_write2";
    const char* scripted = "buffer_path/session_scripted_engine_vs_write2";
    const char* fill = "marker_fill/session_after_error_vs_write2";
    const std::string fs = gDir->fileSystem();
    // "(1) tmpfs, buffer path: ...": the file system leads every row.
    auto m = [&](const std::string& text) {
        return text.compare(0, 4, "(1) ") == 0 ? "(1) " + fs + ", " + text.substr(4) : fs + ", " + text;
    };
    std::vector<Row> rows = {
        {m("(1) buffer path: session notify (bench engine) / bare write(2) per buffer, throughput"),
         fixed(ratio(mine), 3), ">= 0.97", verdict(ratio(mine), 0.97, true)},
        {m("(1) marker fill after an error: session / one write(2) of 102084 B, throughput"), fixed(ratio(fill), 3),
         ">= 0.9", verdict(ratio(fill), 0.9, true)},
        {m("(1) marker fill: the session's file byte for byte the format's fills"), sameBytes(fill), "yes",
         sameVerdict(fill)},
        // The tests' engine records every call (a lock, a node inserted and
        // erased, an allocation): its own cost, not the session's.
        {m("buffer path: session notify with the tests' scripted engine behind the client (its recording "
           "included) / bare write(2) per buffer, throughput"),
         fixed(ratio(scripted), 3), "info", ""},
        {m("buffer path: the session's file byte for byte the bare loop's (bench / scripted engine)"),
         sameBytes(mine) + " / " + sameBytes(scripted), "info", ""},
        {m("buffer path: session notify (bench engine), p10 / p90 of the pairs"),
         fixed(counter(mine, "ratio_p10"), 3) + " / " + fixed(counter(mine, "ratio_p90"), 3), "info", ""},
        {m("buffer path: session notify, bench / scripted engine, MB/s"),
         fixed(counter(mine, "measured_MBps"), 0) + " / " + fixed(counter(scripted, "measured_MBps"), 0), "info", ""},
        {m("buffer path: bare write(2) of 26320 B, MB/s"), fixed(counter(mine, "baseline_MBps"), 0), "info", ""},
        {m("buffer path: bare write(2) / bare write(2), the pairing's own bias (A/A)"),
         fixed(ratio("buffer_path/write2_vs_write2"), 3), "info", ""},
        {m("buffer path: fwrite+fflush per buffer (default stdio buffer) / bare write(2)"),
         fixed(ratio("buffer_path/raw_fwrite_fflush_vs_write2"), 3), "info", ""},
        {m("buffer path: fwrite+fflush through a 128 KiB stdio buffer / bare write(2)"),
         fixed(ratio("buffer_path/raw_128k_stdio_buffer_vs_write2"), 3), "info", ""},
        {m("marker fill: session, p10 / p90 of the pairs"),
         fixed(counter(fill, "ratio_p10"), 3) + " / " + fixed(counter(fill, "ratio_p90"), 3), "info", ""},
        {m("marker fill: session / one write(2), MB/s"),
         fixed(counter(fill, "measured_MBps"), 0) + " / " + fixed(counter(fill, "baseline_MBps"), 0), "info", ""},
        {m("marker fill: 543 fwrites of a packet + fflush (default stdio buffer) / one write(2)"),
         fixed(ratio("marker_fill/raw_543_fwrites_fflush_vs_write2"), 3), "info", ""},
        {m("marker fill: the same through a 128 KiB stdio buffer / one write(2)"),
         fixed(ratio("marker_fill/raw_fill_128k_stdio_buffer_vs_write2"), 3), "info", ""},
    };
    printRows("buffer_path " + fs, rows);
}

}  // namespace
}  // namespace oku_bench

int main(int argc, char** argv) {
    return oku_bench::benchmarkMain(argc, argv, oku_bench::gDir, oku_bench::registerAll, oku_bench::printSummary);
}
