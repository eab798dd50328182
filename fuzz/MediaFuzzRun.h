#ifndef OKU_FUZZ_MEDIA_FUZZ_RUN_H
#define OKU_FUZZ_MEDIA_FUZZ_RUN_H

#include <stddef.h>
#include <stdint.h>

// What one input made of the engine's reading path (media_engine_fuzzer.cpp):
// the fuzzer checks it, and the corpus replay test checks it again for every
// kept input.
struct MediaFuzzResult {
    bool opened = false;       // probed as media with a video stream
    long long pictures = 0;    // decoded pictures handed to the encoder
    long long videoBytes = 0;  // what the encoders made
    long long audioBytes = 0;
    // The most video a run of that many pictures may make: twice the
    // encoder's bitrate over the longest span it lets lie between two
    // pictures, for each, and a key frame's room. A broken timestamp span
    // (hours of filler) passes it by far.
    long long allowedVideoBytes = 0;
};

MediaFuzzResult runMediaInput(const uint8_t* data, size_t size);

// What one input may have FFmpeg allocate: the service runs within a memory
// limit (736 MiB on two processors), so a header asking for gigabytes meets
// a failed allocation there, and must here too, or the harness would judge
// an input the service cannot reach. The fuzzer (AddressSanitizer) fails
// any one allocation beyond it; the corpus replay limits its data to this
// much beyond what it holds when it starts.
constexpr size_t kMediaFuzzMemoryMiB = 1024;

#endif
