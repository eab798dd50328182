#ifndef OKU_TRANSCODER_JNI_DEFS_H
#define OKU_TRANSCODER_JNI_DEFS_H

// What the JNI library's functions (TranscoderJni.h) take and answer, in
// one place for the session that implements them and for applications: the
// results, the output frame sizes with the client's code for each, and the
// statuses of the marker fill that ends the output.

namespace android {

// Results of create, setParam, start, stop, seek and release.
enum {
    TC_OK = 0,
    TC_ERROR = 1,
    TC_ERROR_RESOLUTION = 2,
    TC_ERROR_BITRATE = 3,
    TC_ERROR_MEDIA = 4,
    TC_ERROR_FILE = 6,
    TC_ERROR_NOT_STARTED = 8,
    TC_ERROR_NOT_CREATED = -1,  // from the JNI bridge: no session
};

// The output frame sizes, named by their size. setParam takes one as its
// width and height and refuses any other with TC_ERROR_RESOLUTION; the code
// is the value of the client's KEY_PARAMETER_VIDEOTRACK_RESOLUTION, which
// the session sends for it.
enum transcoder_resolution {
    TC_RESOLUTION_1280X720 = 2,
    TC_RESOLUTION_854X480 = 4,
    TC_RESOLUTION_800X480 = 5,
    TC_RESOLUTION_720X480 = 6,
    TC_RESOLUTION_640X480 = 7,
    TC_RESOLUTION_320X240 = 9,
    TC_RESOLUTION_424X240 = 11,
};

struct TranscoderFrameSize {
    int width;
    int height;
    transcoder_resolution code;
};

// Every size setParam takes, largest first.
constexpr TranscoderFrameSize kTranscoderFrameSizes[] = {
    {1280, 720, TC_RESOLUTION_1280X720}, {854, 480, TC_RESOLUTION_854X480}, {800, 480, TC_RESOLUTION_800X480},
    {720, 480, TC_RESOLUTION_720X480},   {640, 480, TC_RESOLUTION_640X480}, {424, 240, TC_RESOLUTION_424X240},
    {320, 240, TC_RESOLUTION_320X240},
};

// The output ends with the marker fill, a run of 188-byte null packets (PID
// 0x1FFF) signed "TC\x01\x00" in their bytes 4 to 7, each carrying in its
// bytes 8 to 11, little-endian, how the transcoding ended: one of these.
enum {
    MARKER_STATUS_OK = -6010,
    MARKER_STATUS_CODEC_ALLOC = -6011,
    MARKER_STATUS_DRM_PLAYING = -6012,
    MARKER_STATUS_RESOURCE_DEPLETED = -6013,
    MARKER_STATUS_UNKNOWN_ERROR = -6100,
};

}  // namespace android

#endif
