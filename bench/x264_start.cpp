// The encoder's own start, the floor under the seek latency: the engine's
// VideoEncoder (libx264 with the engine's settings) opened afresh and fed
// decoded pictures that are already in memory, as fast as it takes them,
// timed from open() to its first packet. No pipeline could show the first
// picture of a new position sooner, whatever it did before the encoder.
//
//   bench_x264_start SOURCE TARGET_MS ROUNDS [WIDTHxHEIGHT BITRATE]
//
// The pictures are the source's from TARGET_MS on (decoded once, before any
// timing). Prints one line per round:
//   open_ms first_packet_ms pictures_in close_ms
// close_ms: closing the encoder right after its first packet, with the
// pictures it still holds (what a second seek then waits for).

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "VideoEncoder.h"

namespace {

using android::transcoder_client::PacketWriter;
using android::transcoder_client::Track;
using android::transcoder_client::VideoEncoder;
using android::transcoder_client::VideoSettings;
using Clock = std::chrono::steady_clock;

constexpr int kPictures = 80;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

class FirstPacket : public PacketWriter {
public:
    int writePacket(AVPacket* packet, AVRational, Track) override {
        got = true;
        av_packet_unref(packet);
        return 0;
    }
    bool got = false;
};

// The source's pictures from targetUs on, with their positions.
bool decodeFrom(const char* path, int64_t targetUs, std::vector<AVFrame*>* frames, std::vector<int64_t>* positions,
                AVRational* rate) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path, nullptr, nullptr) < 0) return false;
    bool ok = avformat_find_stream_info(format, nullptr) >= 0;
    const int index = ok ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    AVCodecContext* dec = nullptr;
    if (index >= 0) {
        const AVStream* stream = format->streams[index];
        *rate = stream->avg_frame_rate;
        dec = avcodec_alloc_context3(avcodec_find_decoder(stream->codecpar->codec_id));
        ok = dec != nullptr && avcodec_parameters_to_context(dec, stream->codecpar) >= 0 &&
             avcodec_open2(dec, dec->codec, nullptr) >= 0 &&
             avformat_seek_file(format, -1, INT64_MIN, targetUs, targetUs, 0) >= 0;
    } else {
        ok = false;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (ok && static_cast<int>(frames->size()) < kPictures && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(dec, packet) >= 0) {
            while (avcodec_receive_frame(dec, frame) >= 0) {
                const AVRational tb = format->streams[index]->time_base;
                const int64_t us = av_rescale_q(frame->best_effort_timestamp, tb, {1, 1000000});
                if (us >= targetUs && static_cast<int>(frames->size()) < kPictures) {
                    frames->push_back(av_frame_clone(frame));
                    positions->push_back(us);
                }
                av_frame_unref(frame);
            }
        }
        av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
    avformat_close_input(&format);
    return ok && static_cast<int>(frames->size()) == kPictures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        fprintf(stderr, "usage: %s SOURCE TARGET_MS ROUNDS [WIDTHxHEIGHT BITRATE]\n", argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    std::vector<AVFrame*> frames;
    std::vector<int64_t> positions;
    VideoSettings settings;
    settings.width = 1280;
    settings.height = 720;
    settings.bitrate = 4000000;
    if (argc == 6 && (sscanf(argv[4], "%dx%d", &settings.width, &settings.height) != 2 ||
                      (settings.bitrate = atoi(argv[5])) <= 0)) {
        fprintf(stderr, "bad size or bitrate\n");
        return 2;
    }
    if (!decodeFrom(argv[1], atoll(argv[2]) * 1000, &frames, &positions, &settings.frameRate)) {
        fprintf(stderr, "cannot decode %d pictures of %s from %s ms\n", kPictures, argv[1], argv[2]);
        return 1;
    }
    const int rounds = atoi(argv[3]);
    for (int round = 0; round < rounds; round++) {
        VideoEncoder encoder;
        FirstPacket out;
        const Clock::time_point began = Clock::now();
        if (encoder.open(settings) < 0) {
            fprintf(stderr, "the encoder did not open\n");
            return 1;
        }
        const double openMs = msSince(began);
        int in = 0;
        while (!out.got && in < kPictures) {
            if (encoder.encode(frames[in], positions[in] - positions[0], out) < 0) {
                fprintf(stderr, "encoding failed\n");
                return 1;
            }
            in++;
        }
        const double firstMs = msSince(began);
        if (!out.got) {
            fprintf(stderr, "no packet after %d pictures\n", kPictures);
            return 1;
        }
        const Clock::time_point closing = Clock::now();
        encoder.close();
        printf("%.2f %.2f %d %.2f\n", openMs, firstMs, in, msSince(closing));
    }
    for (AVFrame*& frame : frames) av_frame_free(&frame);
    return 0;
}
