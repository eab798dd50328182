// Transcodes a file through the JNI library's functions, called from C++ as
// the JVM calls them, polls the progress until the stream ends, and prints
// how it ended: the status of the marker fill at the end of the output.
//
//   transcode_file SOURCE DESTINATION.ts [WIDTHxHEIGHT [BITRATE]]
//
// WIDTHxHEIGHT is one of the library's frame sizes (640x480 by default),
// BITRATE in bit/s (2000000). Built against an installed prefix with
//
//   export PKG_CONFIG_PATH=PREFIX/lib/pkgconfig
//   c++ -std=c++17 transcode_file.cpp $(pkg-config --cflags --libs rav27-transcoder-jni) -o transcode_file
//
// Exit status: 0 the stream ended with MARKER_STATUS_OK, 1 it ended with
// another status or none, 2 a wrong command line, 3 the library refused a
// call (a size it does not make, for one).
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <TranscoderJni.h>

#define JNI(name) Java_com_oku_transcode_Transcoder_##name

namespace {

constexpr int kPercentComplete = 101;
constexpr int kPercentFailed = -1;
constexpr long kPollNanoseconds = 100 * 1000 * 1000;
constexpr long kTsPacketBytes = 188;

// The library reads setParam's two paths through the JNIEnv and nothing
// else: here a jstring is the path's own C string.
const char* getStringUTFChars(JNIEnv*, jstring s, jboolean* isCopy) {
    if (isCopy != nullptr) *isCopy = JNI_FALSE;
    return reinterpret_cast<const char*>(s);
}

void releaseStringUTFChars(JNIEnv*, jstring, const char*) {}

jstring path(const char* chars) { return reinterpret_cast<jstring>(const_cast<char*>(chars)); }

const char* resultName(int result) {
    switch (result) {
        case android::TC_OK: return "TC_OK";
        case android::TC_ERROR: return "TC_ERROR";
        case android::TC_ERROR_RESOLUTION: return "TC_ERROR_RESOLUTION";
        case android::TC_ERROR_BITRATE: return "TC_ERROR_BITRATE";
        case android::TC_ERROR_MEDIA: return "TC_ERROR_MEDIA";
        case android::TC_ERROR_FILE: return "TC_ERROR_FILE";
        case android::TC_ERROR_NOT_STARTED: return "TC_ERROR_NOT_STARTED";
        case android::TC_ERROR_NOT_CREATED: return "TC_ERROR_NOT_CREATED";
        default: return "an unknown result";
    }
}

const char* markerStatusName(int status) {
    switch (status) {
        case android::MARKER_STATUS_OK: return "MARKER_STATUS_OK";
        case android::MARKER_STATUS_CODEC_ALLOC: return "MARKER_STATUS_CODEC_ALLOC";
        case android::MARKER_STATUS_DRM_PLAYING: return "MARKER_STATUS_DRM_PLAYING";
        case android::MARKER_STATUS_RESOURCE_DEPLETED: return "MARKER_STATUS_RESOURCE_DEPLETED";
        case android::MARKER_STATUS_UNKNOWN_ERROR: return "MARKER_STATUS_UNKNOWN_ERROR";
        default: return "an unknown status";
    }
}

void printSizes(FILE* out) {
    fprintf(out, "the sizes:");
    for (const android::TranscoderFrameSize& size : android::kTranscoderFrameSizes) {
        fprintf(out, " %dx%d", size.width, size.height);
    }
    fprintf(out, "\n");
}

// The status the last packet of the file carries, if it is a marker: the
// signature in bytes 4 to 7, the status in bytes 8 to 11, little-endian.
bool readEndStatus(const char* file, int* status) {
    FILE* f = fopen(file, "rb");
    if (f == nullptr) return false;
    unsigned char packet[kTsPacketBytes];
    const bool read = fseek(f, -kTsPacketBytes, SEEK_END) == 0 && fread(packet, 1, sizeof(packet), f) == sizeof(packet);
    fclose(f);
    static const unsigned char kSignature[] = {0x47, 0x1F, 0xFF, 0x10, 'T', 'C', 0x01, 0x00};
    if (!read || memcmp(packet, kSignature, sizeof(kSignature)) != 0) return false;
    const unsigned int bits = packet[8] | packet[9] << 8 | packet[10] << 16 | static_cast<unsigned int>(packet[11]) << 24;
    *status = static_cast<int>(bits);
    return true;
}

int refused(JNIEnv* env, const char* call, int result) {
    fprintf(stderr, "transcode_file: %s refused: %s (%d)\n", call, resultName(result), result);
    if (result == android::TC_ERROR_RESOLUTION) printSizes(stderr);
    JNI(release)(env, nullptr);
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    int width = 640, height = 480, bitrate = 2000000;
    if (argc < 3 || argc > 5 || (argc >= 4 && sscanf(argv[3], "%dx%d", &width, &height) != 2) ||
        (argc == 5 && sscanf(argv[4], "%d", &bitrate) != 1)) {
        fprintf(stderr, "usage: transcode_file SOURCE DESTINATION.ts [WIDTHxHEIGHT [BITRATE]]\n");
        printSizes(stderr);
        return 2;
    }
    const char* source = argv[1];
    const char* destination = argv[2];

    JNINativeInterface_ functions;
    memset(&functions, 0, sizeof(functions));
    functions.GetStringUTFChars = getStringUTFChars;
    functions.ReleaseStringUTFChars = releaseStringUTFChars;
    JNIEnv env;
    env.functions = &functions;

    int result = JNI(create)(&env, nullptr);
    if (result != android::TC_OK) return refused(&env, "create", result);
    // An unknown size is refused here (TC_ERROR_RESOLUTION), never made
    // as another.
    result = JNI(setParam)(&env, nullptr, 0, width, height, bitrate, path(source), path(destination));
    if (result != android::TC_OK) return refused(&env, "setParam", result);
    result = JNI(start)(&env, nullptr);
    if (result != android::TC_OK) return refused(&env, "start", result);

    // The library reports no end by itself: it is polled, as the JVM side
    // polls it. Each poll answers at once. The percent is shown when it
    // changes, 101 (complete) as 100.
    int percent = JNI(getTranscodingPercent)(&env, nullptr);
    int shown = -1;
    const struct timespec pause = {0, kPollNanoseconds};
    for (;;) {
        const int showing = percent == kPercentComplete ? 100 : percent;
        if (showing != shown && showing >= 0) {
            printf("transcode_file: %3d%%, %lld bytes\n", showing,
                   static_cast<long long>(JNI(getTranscodingCurOffset)(&env, nullptr)));
            fflush(stdout);
            shown = showing;
        }
        if (percent == kPercentComplete || percent == kPercentFailed) break;
        nanosleep(&pause, nullptr);
        percent = JNI(getTranscodingPercent)(&env, nullptr);
    }
    const long long bytes = static_cast<long long>(JNI(getTranscodingCurOffset)(&env, nullptr));
    JNI(stop)(&env, nullptr);
    JNI(release)(&env, nullptr);

    int status = 0;
    if (!readEndStatus(destination, &status)) {
        printf("transcode_file: %s, %lld bytes, no marker fill at the end\n",
               percent == kPercentComplete ? "complete" : "failed", bytes);
        return 1;
    }
    printf("transcode_file: %s, %lld bytes, %s (%d)\n", percent == kPercentComplete ? "complete" : "failed", bytes,
           markerStatusName(status), status);
    return status == android::MARKER_STATUS_OK ? 0 : 1;
}
