#ifndef OKU_FFMPEG_AUDIO_ENCODER_H
#define OKU_FFMPEG_AUDIO_ENCODER_H

#include <stdint.h>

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
class AudioEncoder {
public:
    AudioEncoder() = default;
    ~AudioEncoder() { close(); }

    static int bitrateFor(int channels);

    // An AVERROR; the input's layout and rate are those of the decoder.
    int open(const AVCodecContext* decoder);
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
};

}  // namespace transcoder_client
}  // namespace android

#endif
