#ifndef OKU_TEST_E2E_SUPPORT_H
#define OKU_TEST_E2E_SUPPORT_H

// What the end-to-end binaries that drive the exported functions share:
// programs run with a bound (ffmpeg, ffprobe), clips, the shape of an output
// file, the process's resources, bounded calls and the library's log.

#include <stdint.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Watchdog.h"

#define JNI(name) Java_com_oku_transcode_Transcoder_##name

namespace oku_test {

constexpr int kPacket = 188;
constexpr int kBlock = 26320;
constexpr int kFillPackets = 543;
constexpr int32_t kStatusOk = -6010;
constexpr int32_t kStatusUnknownError = -6100;

constexpr std::chrono::seconds kProgramTimeout{60};  // ffmpeg and ffprobe

// ---- Programs ----

struct Outcome {
    int status = -1;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a program with an argument vector, so that no name is ever parsed by
// a shell; killed when it outlives the timeout.
Outcome runProgram(const std::vector<std::string>& args, std::chrono::seconds timeout = kProgramTimeout);
// ffmpeg -v error decoding the whole file to nothing.
Outcome decodeWithFfmpeg(const std::string& path);

std::string trimmed(const std::string& s);
std::string firstLines(const std::string& s, size_t bytes = 300);

// The folder named by OKU_E2E_SCRATCH, else `fallback`.
std::string scratchRoot(const char* fallback);

// ---- Clips ----

struct Clip {
    std::string name;
    std::string path;
    int durationMs = 0;
    std::optional<double> basePts;  // first video timestamp of a seek-free run
};

// A clip with picture and sound, made with ffmpeg; a failure is reported.
bool makeClip(Clip& clip, const std::string& folder, const std::string& name, int seconds, const char* size);
// The pts of the first video packet, when ffprobe finds one.
std::optional<double> firstVideoPts(const std::string& path, std::string* error);

// ---- Process resources ----

int threadCount();
std::multiset<std::string> descriptorTargets();

struct Resources {
    int descriptors = 0;
    int threads = 0;
    std::multiset<std::string> targets;
};

Resources resourcesNow();
// Samples until three readings 50 ms apart agree.
Resources settledResources();
// Samples until descriptors and threads are at most the baseline's, or the
// wait is over; answers the last reading.
Resources resourcesBackTo(const Resources& baseline, std::chrono::milliseconds wait);
// The descriptor targets open now and not in the baseline, one a line.
std::string openBeyond(const Resources& baseline, const Resources& now);

// ---- The output file ----

bool isMarker(const uint8_t* p);
int32_t markerStatus(const uint8_t* p);
// The 188-byte fill packet, byte for byte.
bool exactMarker(const uint8_t* p);

struct FileShape {
    bool exists = false;
    int64_t size = 0;
    bool whole = true;  // a multiple of 188 bytes, every packet with its sync byte
    int64_t firstBadPacket = -1;
    int tailMarkers = 0;  // marker packets in the run at the very end
    int64_t markersElsewhere = 0;
    int64_t firstMarkerElsewhere = -1;  // its byte offset
    bool malformedMarker = false;       // not the exact 188-byte form
    std::set<int32_t> tailStatuses;
    int64_t streamBytes = 0;  // before the tail run
    std::string describe() const;
};

FileShape shapeOf(const std::string& path);
int64_t fileSize(const std::string& path);

// ---- The application's side ----

// Output sizes an application picks from.
struct Size {
    int width;
    int height;
};
const std::vector<Size> kSizes = {{320, 240}, {424, 240}, {640, 480}};

// How long one exported function may take before the test calls it hung.
constexpr std::chrono::seconds kCallTimeout{10};

// Calls fn, failing the test if it does not return within kCallTimeout; its
// result, widened.
template <typename F>
long long boundedCall(const std::string& what, F fn) {
    long long result = 0;
    returnsInTime(
        what, [&] { result = static_cast<long long>(fn()); }, kCallTimeout);
    return result;
}

// The library's warnings and errors, of every tag and from any thread (the
// client's lines about its service come under tags of their own): the last
// `kept` lines, each "E tag: text" or "W tag: text".
class KeptLog {
public:
    static void install(size_t kept);
    static void clear();
    // The lines kept, and how many older ones were let go.
    static std::vector<std::string> lines(size_t* dropped);
    static size_t count(const std::string& piece);
    // The last `shown` lines, for a failure message.
    static std::string tail(size_t shown);
};

}  // namespace oku_test

#endif
