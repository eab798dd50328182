#ifndef OKU_FFMPEG_TS_MUXER_H
#define OKU_FFMPEG_TS_MUXER_H

extern "C" {
#include <libavformat/avformat.h>
}

#include "BufferRing.h"
#include "PacketWriter.h"

namespace android {
namespace transcoder_client {

// An MPEG transport stream written straight into the lent buffers. Each one
// is self-contained: PAT and PMT come first.
class TsMuxer : public PacketWriter {
public:
    TsMuxer() = default;
    ~TsMuxer() override { close(); }

    // The bytes of a stream of that length and those bitrates (audio 0: no
    // sound; video 0 and a rate of 0: no picture), transport overhead
    // included.
    static long long estimateBytes(int64_t durationUs, int videoBitrate, int audioBitrate,
                                   AVRational frameRate);

    // Either may be null, not both. An AVERROR.
    int open(BufferRing& ring, const AVCodecContext* video, const AVCodecContext* audio);
    int writePacket(AVPacket* packet, AVRational tb, Track track) override;
    // Writes what is held back and posts the last, shorter buffer.
    int finish();
    // Drops the stream where it is: nothing more reaches the buffers.
    void close();

private:
    TsMuxer(const TsMuxer&) = delete;
    TsMuxer& operator=(const TsMuxer&) = delete;

    static int writeToRing(void* opaque, uint8_t* data, int size);
    int addStream(const AVCodecContext* encoder);

    BufferRing* mRing = nullptr;
    AVFormatContext* mFormat = nullptr;
    AVIOContext* mIo = nullptr;
    AVStream* mStreams[2] = {nullptr, nullptr};
    int64_t mShiftUs = 0;  // added to every timestamp
};

}  // namespace transcoder_client
}  // namespace android

#endif
