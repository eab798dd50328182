// The marker packet and the marker fill that end the output.

#include <errno.h>
#include <string.h>

#include "MTRS.h"
#include "SessionLog.h"

namespace android {

namespace {

struct MarkerStatus {
    int reason;
    int status;
    int priority;
    const char* text;
};

constexpr MarkerStatus kMarkerStatuses[] = {
    {MEDIA_TRANSCODER_ERROR_REASON_OK, MARKER_STATUS_OK, ANDROID_LOG_VERBOSE,
     "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_OK"},
    {MEDIA_TRANSCODER_ERROR_REASON_CODEC_ALLOC, MARKER_STATUS_CODEC_ALLOC, ANDROID_LOG_ERROR,
     "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_CODEC_ALLOC"},
    {MEDIA_TRANSCODER_ERROR_REASON_DRM_PLAYING, MARKER_STATUS_DRM_PLAYING, ANDROID_LOG_ERROR,
     "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_DRM_PLAYING"},
    {MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED, MARKER_STATUS_RESOURCE_DEPLETED, ANDROID_LOG_ERROR,
     "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED"},
    {MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR, MARKER_STATUS_UNKNOWN_ERROR, ANDROID_LOG_ERROR,
     "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR"},
};

// A null packet (PID 0x1FFF, payload only, continuity 0) signed "TC\x01\x00".
constexpr unsigned char kMarkerHeader[] = {0x47, 0x1F, 0xFF, 0x10, 0x54, 0x43, 0x01, 0x00};
constexpr size_t kStatusOffset = sizeof(kMarkerHeader);

int markerStatus(int reason) {
    for (const MarkerStatus& m : kMarkerStatuses) {
        if (m.reason == reason) {
            __android_log_print(m.priority, OKU_LOG_TAG, "%s", m.text);
            return m.status;
        }
    }
    LOGE("[TS NULL PKT] Unknown Error(%d)", MARKER_STATUS_UNKNOWN_ERROR);
    return MARKER_STATUS_UNKNOWN_ERROR;
}

}  // namespace

void MTRS::makeTSFileHeader(int reason, unsigned char* packet) {
    if (packet == nullptr) return;
    memset(packet, 0xFF, kTSPacketBytes);
    memcpy(packet, kMarkerHeader, sizeof(kMarkerHeader));
    const uint32_t status = static_cast<uint32_t>(markerStatus(reason));
    for (size_t i = 0; i < sizeof(status); i++) {
        packet[kStatusOffset + i] = static_cast<unsigned char>(status >> (8 * i));
    }
}

// The fill goes out as one write of the whole run, which is rebuilt only
// when its status changes. mLock held; mFile open.
void MTRS::writeMarkerFill(int reason) {
    if (mFillFailed) return;
    unsigned char packet[kTSPacketBytes];
    makeTSFileHeader(reason, packet);
    if (memcmp(mFillRun, packet, sizeof(packet)) != 0) {
        for (int i = 0; i < kMarkerFillPackets; i++) memcpy(mFillRun + i * kTSPacketBytes, packet, sizeof(packet));
    }
    const bool written = fwrite(mFillRun, 1, sizeof(mFillRun), mFile) == sizeof(mFillRun);
    if (fflush(mFile) != 0 || !written) {
        // As for a buffer: nothing of a fill that failed is counted.
        LOGE("Unable to write the marker fill (%lld bytes) to %s: %s", static_cast<long long>(kMarkerFillBytes),
             mDestFile, strerror(errno));
        failOutput_l(MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED);
        cutBack_l();
        mFillFailed = true;
        LOGE("No marker fill is tried again on %s", mDestFile);
        return;
    }
    mWriteOffset += kMarkerFillBytes;
    mFileSizeCurrent = mWriteOffset;
}

}  // namespace android
