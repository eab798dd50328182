#ifndef OKU_TRANSCODER_DEFS_H
#define OKU_TRANSCODER_DEFS_H

namespace android {

// Notifications (msg of TranscoderListener::notify).
enum media_transcoder_event_type {
    MEDIA_TRANSCODER_STARTED = 1,
    MEDIA_TRANSCODER_BUFFERING_UPDATE = 2,
    MEDIA_TRANSCODER_COMPLETE = 3,
    MEDIA_TRANSCODER_SEEK_COMPLETE = 4,
    MEDIA_TRANSCODER_ERROR = 100,
    MEDIA_TRANSCODER_INFO = 200,
};

// Sub-codes (ext1) of MEDIA_TRANSCODER_ERROR.
enum media_transcoder_error_type {
    MEDIA_TRANSCODER_ERROR_UNKNOWN = 1,
    MEDIA_TRANSCODER_START_FAIL = 2,
    MEDIA_TRANSCODER_ERROR_SERVER_DIED = 100,
};

// Reasons, the int32 payload of MEDIA_TRANSCODER_ERROR.
enum media_transcoder_error_reason {
    MEDIA_TRANSCODER_ERROR_REASON_OK = 0,
    MEDIA_TRANSCODER_ERROR_REASON_CODEC_ALLOC = -4011,
    MEDIA_TRANSCODER_ERROR_REASON_DRM_PLAYING = -4012,
    MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED = -4013,
    MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR = -4100,
};

// Sub-codes (ext1) of MEDIA_TRANSCODER_INFO. MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER
// carries an int32 buffer index, then an int32 length in bytes.
enum media_transcoder_info_type {
    MEDIA_TRANSCODER_INFO_NOT_SEEKABLE = 2,
    MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER = 3,
    MEDIA_TRANSCODER_INFO_BUFFER_UNDERRUN = 4,
};

// Keys of Transcoder::setParameter; each value is one int32 in a Parcel.
enum transcoder_parameter_key {
    KEY_PARAMETER_VIDEOTRACK_RESOLUTION = 1003,
    KEY_PARAMETER_VIDEOTRACK_BITRATE = 1004,
    KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO = 1006,
};

}  // namespace android

#endif
