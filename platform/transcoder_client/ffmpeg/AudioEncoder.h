#ifndef OKU_FFMPEG_AUDIO_ENCODER_H
#define OKU_FFMPEG_AUDIO_ENCODER_H

#include <stdint.h>

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include "PacketWriter.h"

namespace android {
namespace transcoder_client {

// Resamples decoded sound to what the AAC encoder takes and encodes it in
// whole encoder frames; mono stays mono, anything else becomes stereo.
// What reaches the encoder stays within full scale: a damaged stream may
// decode to samples far beyond it, on which the encoder spins for minutes.
class AudioEncoder {
public:
    // Sound beyond these is no real source's (and would have the resampler
    // ask for gigabytes): it is refused.
    static constexpr int kMaxSourceRate = 384000;
    static constexpr int kMaxSourceChannels = 64;

    AudioEncoder() = default;
    ~AudioEncoder() { close(); }

    // The output's rate and bitrate for a source of that rate (0: not
    // known) and that many channels.
    static int rateFor(int sourceRate);
    static int bitrateFor(int channels, int sourceRate);

    // An AVERROR; the input's layout and rate are those of the decoder.
    // name serves the log lines.
    int open(const AVCodecContext* decoder, const char* name = "");
    void close();
    const AVCodecContext* context() const { return mEncoder; }

    // Encodes one decoded frame heard at positionUs; a null frame drains.
    int encode(const AVFrame* frame, int64_t positionUs, PacketWriter& out);

private:
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    int configureResampler(const AVFrame* frame);
    void forgetResampler();
    int resampleIntoFifo(const AVFrame* frame);
    void clipToFullScale(uint8_t** planes, int samples);
    int encodeFifo(bool all, PacketWriter& out);

    AVCodecContext* mEncoder = nullptr;
    SwrContext* mResampler = nullptr;
    AVAudioFifo* mFifo = nullptr;
    AVFrame* mFrame = nullptr;      // one encoder frame
    AVPacket* mPacket = nullptr;
    AVChannelLayout mInLayout = {};
    int mInRate = 0;
    int mInFormat = -1;
    int64_t mNextPts = AV_NOPTS_VALUE;  // in samples at the output rate
    long long mClippedSamples = 0;  // beyond full scale, or not a number
    std::string mName;
};

}  // namespace transcoder_client
}  // namespace android

#endif
