// Uses each installed library through its installed headers: the JNI
// library's exported functions, the client and the binder stand-in.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

#include <Transcoder.h>
#include <TranscoderDefs.h>
#include <TranscoderJni.h>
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
