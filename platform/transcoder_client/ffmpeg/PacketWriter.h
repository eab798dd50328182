#ifndef OKU_FFMPEG_PACKET_WRITER_H
#define OKU_FFMPEG_PACKET_WRITER_H

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace android {
namespace transcoder_client {

enum class Track { Video = 0, Audio = 1 };

// Where the encoders put their packets: the muxer.
class PacketWriter {
public:
    virtual ~PacketWriter() = default;
    // Takes the packet's data (the packet is left blank); timestamps in tb.
    virtual int writePacket(AVPacket* packet, AVRational tb, Track track) = 0;
};

// Receives every packet the encoder has ready and writes each one.
int drainEncoder(AVCodecContext* encoder, AVPacket* packet, PacketWriter& out, Track track);

}  // namespace transcoder_client
}  // namespace android

#endif
