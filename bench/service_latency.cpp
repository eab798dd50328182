// Per output buffer, the time from the transcoder service's send to the
// client's delivery to the listener, read through the client's delivery
// probe: a Transcoder with its default engine (the service process)
// transcodes a 10 s clip, and a listener that does what the session does
// (writes the buffer to a file, hands it back) is told of every buffer.
//
// The baseline, in the same run: one SOCK_SEQPACKET packet of the same size
// from a forked child that echoes to this process, blocked in recv as the
// client's reader is, at the transcode's own pace; the kernel's floor for
// that hop. A second floor adds what the client's structure adds: the
// packet received on one thread and handed to another through a mutex and a
// condition variable, as the reader hands a notification to the delivery
// thread.
//
// The clip is made with ffmpeg under the scratch folder, or taken from (or
// made at) $OKU_BENCH_CLIP.

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Transcoder.h>
#include <benchmark/benchmark.h>
#include <binder/MemoryDealer.h>

#include "BenchCommon.h"
#include "Int32Parcel.h"
#include "engine/Engine.h"
#include "remote/Protocol.h"

extern char** environ;

namespace oku_bench {
namespace {

constexpr int kTranscodes = 10;
constexpr int kEchoPackets = 1000;
constexpr int kBufferBytes = 26320;
constexpr int kBufferCount = 10;
constexpr int kResolution640x480 = 7;
constexpr int kBitrate = 2000000;
constexpr auto kTimeout = std::chrono::seconds(120);
// A notification with its two-int parcel, as the service sends it.
constexpr size_t kPacketBytes = sizeof(android::transcoder_client::wire::Header) + 2 * sizeof(int32_t);

ScratchDir* gDir = nullptr;

int64_t nowNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int cores() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

// Nearest rank, of values in ns; in us.
double percentileUs(std::vector<int64_t> values, double p) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size()) + 0.999999);
    rank = std::min(std::max<size_t>(rank, 1), values.size());
    return static_cast<double>(values[rank - 1]) / 1000.0;
}

struct Spread {
    double p50, p99, max;
};
Spread spread(const std::vector<int64_t>& v) { return {percentileUs(v, 50), percentileUs(v, 99), percentileUs(v, 100)}; }
std::string us(const Spread& s) { return fixed(s.p50, 1) + " / " + fixed(s.p99, 1) + " / " + fixed(s.max, 1); }

bool runFfmpeg(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// 1280x720, 30 fps, 10 s, H.264 (x264 fast, a key frame every 2 s) with grain
// so that the encoder works, AAC stereo: the sources of the transcode table.
std::string clip() {
    const char* given = getenv("OKU_BENCH_CLIP");
    const std::string path = given != nullptr && *given != '\0' ? given : gDir->path("clip_1280x720_10s.mp4");
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && info.st_size > 0) return path;
    const std::string partial = path + ".part.mp4";
    const bool made = runFfmpeg({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=size=1280x720:rate=30,noise=alls=8:allf=t", "-f", "lavfi", "-i",
                                 "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000", "-t", "10", "-c:v",
                                 "libx264", "-preset", "fast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "4M",
                                 "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2", partial});
    if (!made || rename(partial.c_str(), path.c_str()) != 0) return std::string();
    return path;
}

// Everything measured on the client's delivery thread, kept over all
// transcodes; grown before each one so that recording allocates nothing.
struct Samples {
    std::vector<int64_t> latency;   // send to delivery, per output buffer
    std::vector<int64_t> waited;    // of that, behind the previous delivery (sent while it ran)
    std::vector<int64_t> idle;      // latency of the buffers that found the delivery thread free
    std::vector<int64_t> handBack;  // onBufferAvailable, the round trip to the service
    std::vector<int64_t> write;     // write(2) of the buffer
    std::vector<int64_t> sent;      // the service's stamps, for the pace
    void reserve(size_t more) {
        for (auto* v : {&latency, &waited, &idle, &handBack, &write, &sent}) v->reserve(v->size() + more);
    }
    void clear() {
        for (auto* v : {&latency, &waited, &idle, &handBack, &write, &sent}) v->clear();
    }
};
Samples gSamples;
int gSampleCores = 0;
double gMeanGapNs = 0;  // between output buffers sent, over the transcodes

struct Run {
    std::mutex lock;
    std::condition_variable cond;
    // Used under lock only; cleared before the last reference goes, so that
    // the Transcoder is never destroyed on the delivery thread.
    android::Transcoder* transcoder = nullptr;
    android::Vector<android::sp<android::IMemory> > buffers;
    int fd = -1;
    long long bytes = 0;
    long long notes = 0;
    bool ended = false;
    bool failed = false;
    // The delivery thread's own: the probe and the listener run on it.
    int64_t lastEndNs = 0;
    int64_t probeNs = 0;
    bool probed = false;
};

void probe(int64_t sentNs, int msg, int ext1, void* cookie) {
    const int64_t now = nowNs();
    Run& run = *static_cast<Run*>(cookie);
    if (msg != android::MEDIA_TRANSCODER_INFO || ext1 != android::MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER) return;
    const int64_t latency = now - sentNs;
    const int64_t waited = sentNs < run.lastEndNs ? run.lastEndNs - sentNs : 0;
    gSamples.latency.push_back(latency);
    gSamples.waited.push_back(waited);
    if (waited == 0) gSamples.idle.push_back(latency);
    gSamples.sent.push_back(sentNs);
    run.probeNs = now;
    run.probed = true;
}

class Listener : public android::TranscoderListener {
public:
    explicit Listener(Run* run) : mRun(run) {}

    void notify(int msg, int ext1, const android::Parcel* obj) override {
        Run& r = *mRun;
        if (msg == android::MEDIA_TRANSCODER_INFO && ext1 == android::MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER &&
            obj != nullptr) {
            const int index = obj->readInt32();
            const int length = obj->readInt32();
            bool ok = r.probed && index >= 0 && index < kBufferCount && length > 0 && length <= kBufferBytes;
            r.probed = false;
            std::lock_guard<std::mutex> guard(r.lock);
            ++r.notes;
            const int64_t t0 = nowNs();
            if (ok) {
                const char* data = static_cast<const char*>(r.buffers[index]->pointer());
                ok = ::write(r.fd, data, static_cast<size_t>(length)) == length;
            }
            const int64_t t1 = nowNs();
            if (ok && r.transcoder != nullptr) ok = r.transcoder->onBufferAvailable(static_cast<unsigned>(index)) == 0;
            const int64_t t2 = nowNs();
            gSamples.write.push_back(t1 - t0);
            gSamples.handBack.push_back(t2 - t1);
            if (ok) r.bytes += length;
            if (!ok) r.failed = true;
        } else if (msg == android::MEDIA_TRANSCODER_COMPLETE || msg == android::MEDIA_TRANSCODER_ERROR) {
            {
                std::lock_guard<std::mutex> guard(r.lock);
                r.ended = true;
                if (msg == android::MEDIA_TRANSCODER_ERROR) r.failed = true;
            }
            r.cond.notify_all();
        }
        r.lastEndNs = nowNs();
    }

private:
    Run* mRun;
};

// One whole transcode through the service; false on any failure.
bool transcodeOnce(const std::string& source, const std::string& out, std::string* why) {
    Run run;
    run.fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (run.fd < 0) return *why = "cannot open the output", false;
    android::sp<android::MemoryDealer> dealer = new android::MemoryDealer(size_t{kBufferBytes} * kBufferCount);
    for (int i = 0; i < kBufferCount; ++i) run.buffers.add(dealer->allocate(kBufferBytes));
    gSamples.reserve(4096);
    android::sp<android::Transcoder> t = new android::Transcoder();
    {
        std::lock_guard<std::mutex> guard(run.lock);
        run.transcoder = t.get();
    }
    android::transcoder_client::setDeliveryProbe(&probe, &run);
    bool ok = t->setInputMedia(source.c_str()) == 0 && t->setOutputMedia(run.buffers) == 0;
    for (int i = 0; ok && i < kBufferCount; ++i) ok = t->onBufferAvailable(i) == 0;
    ok = ok && t->setParameter(android::KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO, int32Parcel(1)) == 0 &&
         t->setParameter(android::KEY_PARAMETER_VIDEOTRACK_RESOLUTION, int32Parcel(kResolution640x480)) == 0 &&
         t->setParameter(android::KEY_PARAMETER_VIDEOTRACK_BITRATE, int32Parcel(kBitrate)) == 0 &&
         t->setListener(new Listener(&run)) == 0 && t->start() == 0;
    if (!ok) {
        *why = "the transcoder refused a call";
    } else {
        std::unique_lock<std::mutex> lock(run.lock);
        if (!run.cond.wait_for(lock, kTimeout, [&] { return run.ended; }) || run.failed) {
            *why = "the transcode did not complete";
            ok = false;
        }
    }
    t->stop();
    t->reset();
    {
        std::lock_guard<std::mutex> guard(run.lock);
        run.transcoder = nullptr;
    }
    t.clear();  // the service is ended and reaped here
    android::transcoder_client::setDeliveryProbe(nullptr, nullptr);
    struct stat info;
    if (ok && (fstat(run.fd, &info) != 0 || info.st_size != run.bytes || run.notes == 0)) {
        *why = "the output file does not hold the buffers delivered";
        ok = false;
    }
    close(run.fd);
    return ok;
}

void serviceTranscode(benchmark::State& state) {
    const std::string source = clip();
    if (source.empty()) {
        state.SkipWithError("no clip: ffmpeg failed");
        return;
    }
    gSamples.clear();
    gSampleCores = cores();
    const std::string out = gDir->path("service_latency.ts");
    int64_t gaps = 0;
    size_t gapCount = 0;
    for (auto _ : state) {
        const size_t first = gSamples.sent.size();
        std::string why;
        if (!transcodeOnce(source, out, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        const size_t last = gSamples.sent.size();
        if (last - first >= 2) {
            gaps += gSamples.sent[last - 1] - gSamples.sent[first];
            gapCount += last - first - 1;
        }
    }
    gMeanGapNs = gapCount > 0 ? static_cast<double>(gaps) / static_cast<double>(gapCount) : 0;
    const Spread s = spread(gSamples.latency);
    state.counters["buffers"] = static_cast<double>(gSamples.latency.size());
    state.counters["p50_us"] = s.p50;
    state.counters["p99_us"] = s.p99;
    state.counters["max_us"] = s.max;
}

// The floors. The child answers each packet at once with its own send
// time in it; this process waits for the answer in recv, on the calling
// thread or (handOff) on a reader thread that passes it to the calling one.
struct Packet {
    int64_t childSentNs;
    int64_t pad[(kPacketBytes - sizeof(int64_t) + sizeof(int64_t) - 1) / sizeof(int64_t)];
};
static_assert(sizeof(Packet) >= kPacketBytes, "one notification's bytes");

[[noreturn]] void echoChild(int fd) {
    Packet p;
    for (;;) {
        const ssize_t n = recv(fd, &p, sizeof(p), 0);
        if (n <= 0) _exit(0);
        p.childSentNs = nowNs();
        if (send(fd, &p, static_cast<size_t>(n), MSG_NOSIGNAL) != n) _exit(1);
    }
}

struct HandOff {
    std::mutex lock;
    std::condition_variable cond;
    std::deque<int64_t> queue;  // the child's send times, as received
    bool quit = false;
};

void seqpacketFloor(benchmark::State& state, bool handOff) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const pid_t child = fork();
    if (child < 0) {
        state.SkipWithError("fork failed");
        return;
    }
    if (child == 0) {
        close(ends[0]);
        echoChild(ends[1]);
    }
    close(ends[1]);
    const int fd = ends[0];
    // The transcode's mean gap between buffers, so that both sides sleep
    // between packets as the client's threads do; 5 ms without it.
    const int64_t paceNs = std::min<int64_t>(
        std::max<int64_t>(gMeanGapNs > 0 ? static_cast<int64_t>(gMeanGapNs) : 5000000, 200000), 20000000);
    HandOff hand;
    std::thread reader;
    if (handOff) {
        reader = std::thread([&] {
            Packet p;
            while (recv(fd, &p, sizeof(p), 0) > 0) {
                {
                    std::lock_guard<std::mutex> guard(hand.lock);
                    hand.queue.push_back(p.childSentNs);
                }
                hand.cond.notify_all();
            }
            std::lock_guard<std::mutex> guard(hand.lock);
            hand.quit = true;
            hand.cond.notify_all();
        });
    }
    std::vector<int64_t> oneWay, roundTrip;
    oneWay.reserve(static_cast<size_t>(state.max_iterations));
    roundTrip.reserve(static_cast<size_t>(state.max_iterations));
    Packet p;
    memset(&p, 0, sizeof(p));
    bool ok = true;
    for (auto _ : state) {
        const struct timespec pace = {0, static_cast<long>(paceNs)};
        nanosleep(&pace, nullptr);
        const int64_t t0 = nowNs();
        if (send(fd, &p, kPacketBytes, MSG_NOSIGNAL) != static_cast<ssize_t>(kPacketBytes)) {
            ok = false;
            break;
        }
        int64_t childSent = 0;
        if (handOff) {
            std::unique_lock<std::mutex> lock(hand.lock);
            hand.cond.wait(lock, [&] { return hand.quit || !hand.queue.empty(); });
            if (hand.queue.empty()) {
                ok = false;
                break;
            }
            childSent = hand.queue.front();
            hand.queue.pop_front();
        } else {
            Packet answer;
            if (recv(fd, &answer, sizeof(answer), 0) != static_cast<ssize_t>(kPacketBytes)) {
                ok = false;
                break;
            }
            childSent = answer.childSentNs;
        }
        const int64_t t2 = nowNs();
        oneWay.push_back(t2 - childSent);
        roundTrip.push_back(t2 - t0);
        state.SetIterationTime(static_cast<double>(t2 - t0) / 1e9);
    }
    shutdown(fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
    close(fd);
    int status;
    waitpid(child, &status, 0);
    if (!ok) {
        state.SkipWithError("the echo failed");
        return;
    }
    const Spread o = spread(oneWay);
    const Spread r = spread(roundTrip);
    state.counters["pace_us"] = static_cast<double>(paceNs) / 1000.0;
    state.counters["p50_us"] = o.p50;
    state.counters["p99_us"] = o.p99;
    state.counters["max_us"] = o.max;
    state.counters["rtt_p50_us"] = r.p50;
    state.counters["rtt_p99_us"] = r.p99;
    state.counters["rtt_max_us"] = r.max;
}

void registerAll() {
    benchmark::RegisterBenchmark("service_latency/transcode", serviceTranscode)
        ->Iterations(kTranscodes)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("service_latency/floor_seqpacket",
                                 [](benchmark::State& s) { seqpacketFloor(s, false); })
        ->Iterations(kEchoPackets)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("service_latency/floor_seqpacket_thread_handoff",
                                 [](benchmark::State& s) { seqpacketFloor(s, true); })
        ->Iterations(kEchoPackets)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

void printSummary(const KeepingReporter& r) {
    const std::string n = std::to_string(gSampleCores) + " cores";
    const char* floorName = "service_latency/floor_seqpacket";
    const char* handName = "service_latency/floor_seqpacket_thread_handoff";
    const Spread s = spread(gSamples.latency);
    const Spread f = {r.median(floorName, "p50_us"), r.median(floorName, "p99_us"), r.median(floorName, "max_us")};
    const Spread h = {r.median(handName, "p50_us"), r.median(handName, "p99_us"), r.median(handName, "max_us")};
    const Spread rtt = {r.median(floorName, "rtt_p50_us"), r.median(floorName, "rtt_p99_us"),
                        r.median(floorName, "rtt_max_us")};
    std::vector<int64_t> waited;
    for (int64_t w : gSamples.waited) {
        if (w > 0) waited.push_back(w);
    }
    const size_t total = gSamples.latency.size();
    const std::string pace = fixed(r.median(floorName, "pace_us") / 1000.0, 2);
    std::vector<Row> rows = {
        {"(10) " + n + ", service's send to the listener, per output buffer: p99 us (" + std::to_string(total) +
             " buffers, " + std::to_string(kTranscodes) + " transcodes of a 10 s clip)",
         fixed(s.p99, 1), "< 100", std::isnan(s.p99) ? "not measured" : (s.p99 < 100 ? "met" : "MISSED")},
        {"(10) " + n + ", the same: p50 / p99 / max us", us(s), "", ""},
        {"(10) " + n + ", floor: one SOCK_SEQPACKET packet of " + std::to_string(kPacketBytes) +
             " B, forked child to this process, one every " + pace + " ms: p50 / p99 / max us",
         us(f), "", ""},
        {"(10) " + n + ", service / floor: p50, p99", fixed(s.p50 / f.p50, 1) + ", " + fixed(s.p99 / f.p99, 1), "",
         ""},
        {n + ", floor with the client's hand-off (received on one thread, taken on another through a mutex and a "
             "condition): p50 / p99 / max us",
         us(h), "info", ""},
        {n + ", floor's round trip (send, echo, receive): p50 / p99 / max us", us(rtt), "info", ""},
        {n + ", buffers sent while the delivery thread was still on the previous notification: count; their wait "
             "behind it p50 / p99 / max us",
         std::to_string(waited.size()) + " of " + std::to_string(total) + "; " + us(spread(waited)), "info", ""},
        {n + ", buffers that found the delivery thread free: send to the listener p50 / p99 / max us",
         us(spread(gSamples.idle)), "info", ""},
        {n + ", the listener's hand-back (onBufferAvailable, a round trip to the service): p50 / p99 / max us",
         us(spread(gSamples.handBack)), "info", ""},
        {n + ", the listener's write(2) of the buffer: p50 / p99 / max us", us(spread(gSamples.write)), "info",
         ""},
        {n + ", one transcode (start of the service to its end), median ms",
         fixed(r.median("service_latency/transcode", "real_time"), 0), "info", ""},
    };
    printRows("service_latency", rows);
}

}  // namespace
}  // namespace oku_bench

int main(int argc, char** argv) {
    return oku_bench::benchmarkMain(argc, argv, oku_bench::gDir, oku_bench::registerAll, oku_bench::printSummary);
}
