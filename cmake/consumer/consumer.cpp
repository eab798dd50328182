// Uses each installed library through its installed headers: the JNI
// library's exported functions, the client and the binder stand-in.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

#include <Transcoder.h>
#include <TranscoderDefs.h>
#include <TranscoderJni.h>
#include <TranscoderJniDefs.h>
#include <binder/Parcel.h>

using android::Parcel;
using android::sp;
using android::Transcoder;

static int failures = 0;

static void expect(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "consumer: FAILED: %s\n", what);
        ++failures;
    }
}

int main() {
    // No session exists yet: the polls answer -1 without touching the VM.
    expect(Java_com_oku_transcode_Transcoder_getTranscodingPercent(nullptr, nullptr) == -1,
           "getTranscodingPercent answers -1 before create");
    expect(Java_com_oku_transcode_Transcoder_getTranscodingBlockSize(nullptr, nullptr) > 0,
           "getTranscodingBlockSize is positive");
    // The VM finds the functions by name, so they must be dynamic symbols.
    expect(dlsym(RTLD_DEFAULT, "Java_com_oku_transcode_Transcoder_create") ==
               reinterpret_cast<void*>(&Java_com_oku_transcode_Transcoder_create),
           "Java_com_oku_transcode_Transcoder_create is exported");

    // The installed header's sizes are those the library takes: each passes
    // the size check, and the null source after it is what is refused.
    expect(Java_com_oku_transcode_Transcoder_create(nullptr, nullptr) == android::TC_OK, "create");
    for (const android::TranscoderFrameSize& size : android::kTranscoderFrameSizes) {
        expect(Java_com_oku_transcode_Transcoder_setParam(nullptr, nullptr, 0, size.width, size.height, 2000000,
                                                          nullptr, nullptr) == android::TC_ERROR_MEDIA,
               "setParam takes every size of kTranscoderFrameSizes");
    }
    expect(Java_com_oku_transcode_Transcoder_setParam(nullptr, nullptr, 0, 1920, 1080, 2000000, nullptr, nullptr) ==
               android::TC_ERROR_RESOLUTION,
           "setParam refuses 1920x1080 with TC_ERROR_RESOLUTION");
    expect(Java_com_oku_transcode_Transcoder_release(nullptr, nullptr) == android::TC_OK, "release");

    Parcel parcel;
    expect(parcel.writeInt32(android::KEY_PARAMETER_VIDEOTRACK_BITRATE) == 0, "Parcel::writeInt32");
    parcel.setDataPosition(0);
    expect(parcel.readInt32() == android::KEY_PARAMETER_VIDEOTRACK_BITRATE, "Parcel round trip");

    sp<Transcoder> transcoder = new Transcoder();
    expect(transcoder->getEstimatedFileSize(nullptr) == -EINVAL, "getEstimatedFileSize(nullptr) answers -EINVAL");
    transcoder.clear();

    if (failures != 0) return 1;
    printf("consumer: ok\n");
    return 0;
}
