// libFuzzer target over the FFmpeg engine's reading path, where hostile
// bytes enter the service: one input is a media file, read from memory by
// the engine's Demuxer (probe, demux, decode), its pictures encoded by the
// engine's VideoEncoder at a tiny size and its sound by the AudioEncoder,
// then one seek into the middle and a little more. As in the service, the
// encoders are drained only at the source's end, a stream after the seek has
// encoders of its own, and nothing more is asked of a run that failed: what
// the fuzzer finds is what the service can meet. The encoders' packets are
// only counted: the muxer is not the reading path. First the same bytes go
// through the service's subtitles request (a subtitle file alone, or the
// first subtitle track of a source, to WebVTT), which parses them too.
//
// MEDIA_FUZZ_TRACE=1 keeps the engine's log lines (refused sources) on
// stderr; they are dropped otherwise.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <android/log.h>

#include <algorithm>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "AudioEncoder.h"
#include "Demuxer.h"
#include "MediaFuzzRun.h"
#include "SubtitleText.h"
#include "VideoEncoder.h"

namespace {

using namespace android::transcoder_client;

// Enough for a few seconds of a small clip, few enough to keep an
// execution short.
constexpr int kMaxPackets = 300;
constexpr int kMaxPacketsAfterSeek = 60;
constexpr AVRational kFallbackFrameRate = {30, 1};
constexpr double kMinFrameRate = 1.0;
constexpr double kMaxFrameRate = 60.0;
constexpr int kBitrate = 64000;
// Pictures x264 holds back before its first packet, and a key frame's room.
constexpr long long kEncoderDelayPictures = 64;
constexpr long long kSlackBytes = 65536;
constexpr double kMaxGapSeconds = 10.0;

class CountingWriter : public PacketWriter {
public:
    int writePacket(AVPacket* packet, AVRational, Track track) override {
        (track == Track::Video ? videoBytes : audioBytes) += packet->size;
        av_packet_unref(packet);
        return 0;
    }
    long long videoBytes = 0;
    long long audioBytes = 0;
};

class EncodingSink : public FrameSink {
public:
    int onVideoFrame(AVFrame* frame, int64_t positionUs) override {
        ++pictures;
        return video.encode(frame, positionUs, out);
    }
    int onAudioFrame(AVFrame* frame, int64_t positionUs) override {
        return hasAudio ? audio.encode(frame, positionUs, out) : 0;
    }

    VideoEncoder video;
    AudioEncoder audio;
    bool hasAudio = false;
    CountingWriter out;
    long long pictures = 0;
};

void quietLogger(const struct __android_logger_data*, const char*) {}

// The subtitles request reads a descriptor, as the service gets it.
void runSubtitlesRequest(const uint8_t* data, size_t size) {
    const int fd = memfd_create("fuzz-subtitles", MFD_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, data, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return;
    }
    std::string webVtt;
    subtitlesAsWebVtt(fd, "fuzz-input", 0, &webVtt);
}

}  // namespace

MediaFuzzResult runMediaInput(const uint8_t* data, size_t size) {
    MediaFuzzResult result;
    runSubtitlesRequest(data, size);
    Demuxer demuxer;
    if (demuxer.open(data, size, "fuzz-input") != 0) return result;
    result.opened = true;
    if (demuxer.openDecoders() < 0) return result;

    EncodingSink sink;
    VideoSettings settings;
    settings.width = 64;
    settings.height = 48;
    settings.bitrate = kBitrate;
    const AVRational rate = demuxer.frameRate();
    const bool usable = rate.num > 0 && rate.den > 0 && av_q2d(rate) >= kMinFrameRate && av_q2d(rate) <= kMaxFrameRate;
    settings.frameRate = usable ? rate : kFallbackFrameRate;
    settings.variableFrameRate = demuxer.variableFrameRate();
    settings.fieldOrder = demuxer.fieldOrder();
    settings.rotation = demuxer.rotation();
    settings.mirror = demuxer.mirrored();
    // One output stream: fresh encoders, packets until the end, a failure
    // or the limit; drained at the end only. Answers whether it failed.
    auto stream = [&](int packets) {
        // Sound alone has no video encoder, as in the service.
        if (demuxer.videoDecoder() != nullptr && sink.video.open(settings) < 0) return true;
        sink.hasAudio = demuxer.audioDecoder() != nullptr;
        if (sink.hasAudio && sink.audio.open(demuxer.audioDecoder(), "fuzz-input") < 0) return true;
        int status = 0;
        for (int i = 0; i < packets && status >= 0; ++i) status = demuxer.decodeNext(sink);
        if (status != AVERROR_EOF) return status < 0;
        status = demuxer.videoDecoder() != nullptr ? sink.video.encode(nullptr, -1, sink.out) : 0;
        if (status >= 0 && sink.hasAudio) status = sink.audio.encode(nullptr, -1, sink.out);
        return status < 0;
    };
    const bool failed = stream(kMaxPackets);
    const int64_t duration = demuxer.durationUs();
    if (!failed && demuxer.seekable() && duration > 0 && demuxer.seek(duration / 2) >= 0) {
        stream(kMaxPacketsAfterSeek);
    }

    result.pictures = sink.pictures;
    result.videoBytes = sink.out.videoBytes;
    result.audioBytes = sink.out.audioBytes;
    // The encoder lays a picture at most 10 s after the one before.
    result.allowedVideoBytes =
        kSlackBytes + static_cast<long long>(2.0 * kBitrate / 8.0 * (sink.pictures + kEncoderDelayPictures) *
                                             std::max(kMaxGapSeconds, 1.0 / av_q2d(settings.frameRate)));
    return result;
}

// As the service's memory limit does (MediaFuzzRun.h): an allocation beyond
// the bound fails, it does not end the run. Options given in ASAN_OPTIONS
// come on top.
static_assert(kMediaFuzzMemoryMiB == 1024, "the bound below");
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    const char* trace = getenv("MEDIA_FUZZ_TRACE");
    if (trace == nullptr || trace[0] != '1') __android_log_set_logger(&quietLogger);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const MediaFuzzResult result = runMediaInput(data, size);
    // Each picture costs the encoder a bounded number of bytes, whatever its
    // timestamp: a broken span is never filled.
    if (result.videoBytes > result.allowedVideoBytes) {
        fprintf(stderr, "\nmedia_engine_fuzzer: %lld video bytes for %lld pictures\n", result.videoBytes,
                result.pictures);
        abort();
    }
    return 0;
}
