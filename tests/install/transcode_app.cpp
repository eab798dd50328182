// A program an integrator builds against an installed prefix with nothing
// but pkg-config's line: it drives the JNI library's exported functions as
// the JVM would, with a JNI environment of its own that has the two string
// functions the library uses, and transcodes SOURCE into DESTINATION.
//   transcode_app SOURCE DESTINATION
// Prints "transcode_app: percent P, N bytes" and exits 0 when the stream
// ended with success (percent 101), 1 otherwise.
#include <jni.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <TranscoderJni.h>

#define JNI(name) Java_com_oku_transcode_Transcoder_##name

namespace {

// A jstring here is the path's own C string.
const char* getStringUTFChars(JNIEnv*, jstring s, jboolean* isCopy) {
    if (isCopy != nullptr) *isCopy = JNI_FALSE;
    return reinterpret_cast<const char*>(s);
}

void releaseStringUTFChars(JNIEnv*, jstring, const char*) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: transcode_app SOURCE DESTINATION\n");
        return 2;
    }
    JNINativeInterface_ functions;
    memset(&functions, 0, sizeof(functions));
    functions.GetStringUTFChars = getStringUTFChars;
    functions.ReleaseStringUTFChars = releaseStringUTFChars;
    JNIEnv env;
    env.functions = &functions;
    jstring source = reinterpret_cast<jstring>(argv[1]);
    jstring destination = reinterpret_cast<jstring>(argv[2]);

    int result = JNI(create)(&env, nullptr);
    if (result == 0) result = JNI(setParam)(&env, nullptr, 0, 320, 240, 1000000, source, destination);
    if (result == 0) result = JNI(start)(&env, nullptr);
    if (result != 0) {
        fprintf(stderr, "transcode_app: refused with %d\n", result);
        JNI(release)(&env, nullptr);
        return 1;
    }
    // Polled until the stream ends; the bound only guards against a hang.
    const struct timespec pause = {0, 10 * 1000 * 1000};
    int percent = 0;
    for (int polls = 0; polls < 60 * 100; polls++) {
        percent = JNI(getTranscodingPercent)(&env, nullptr);
        if (percent == 101 || percent == -1) break;
        nanosleep(&pause, nullptr);
    }
    const long long bytes = static_cast<long long>(JNI(getTranscodingCurOffset)(&env, nullptr));
    JNI(stop)(&env, nullptr);
    JNI(release)(&env, nullptr);
    printf("transcode_app: percent %d, %lld bytes\n", percent, bytes);
    return percent == 101 ? 0 : 1;
}
