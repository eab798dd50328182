// Where the process's Android log lines go on this machine. The library
// itself reads no configuration; our stand-in for the client library offers
// the switch instead, read once when it is loaded:
//   OKU_LOG_FILE=PATH   every line (time, pid, tid, priority, tag, text) is
//                       appended to PATH instead of going to stderr
//   OKU_LOG_LEVEL=L     the lowest priority written: verbose, debug, info,
//                       warn or error (liblog's default is info)
// and the same at run time for the command-line program, which cannot set
// its own environment before the library loads:
//   com.oku.transcode.cli.LibraryLog.switchTo0(path, level)

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <jni.h>

#include <mutex>

#include <android/log.h>

namespace android {
namespace transcoder_client {

namespace {

FILE* gLogFile = nullptr;
std::mutex gLogLock;

char priorityLetter(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE: return 'V';
        case ANDROID_LOG_DEBUG: return 'D';
        case ANDROID_LOG_INFO: return 'I';
        case ANDROID_LOG_WARN: return 'W';
        case ANDROID_LOG_ERROR: return 'E';
        case ANDROID_LOG_FATAL: return 'F';
        default: return '?';
    }
}

void writeToFile(const struct __android_logger_data* data, const char* message) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
    std::lock_guard<std::mutex> guard(gLogLock);
    fprintf(gLogFile, "%s.%03ld %5d %5ld %c %s: %s\n", stamp, now.tv_nsec / 1000000L, static_cast<int>(getpid()),
            static_cast<long>(syscall(SYS_gettid)), priorityLetter(data->priority),
            data->tag != nullptr ? data->tag : "", message != nullptr ? message : "");
    fflush(gLogFile);
}

int levelFromName(const char* name) {
    const struct {
        const char* name;
        int priority;
    } kLevels[] = {{"verbose", ANDROID_LOG_VERBOSE}, {"debug", ANDROID_LOG_DEBUG}, {"info", ANDROID_LOG_INFO},
                   {"warn", ANDROID_LOG_WARN},       {"error", ANDROID_LOG_ERROR}};
    for (const auto& level : kLevels) {
        if (strcasecmp(name, level.name) == 0) return level.priority;
    }
    return -1;
}

// Lines from now on to the end of `path` (appended), at `level` and above
// when given; false, with nothing changed, when the file cannot be opened
// or the level is not understood.
bool switchLogTo(const char* path, const char* level) {
    const int priority = level != nullptr ? levelFromName(level) : -1;
    if (level != nullptr && priority < 0) return false;
    FILE* file = fopen(path, "ae");
    if (file == nullptr) return false;
    if (level != nullptr) __android_log_set_minimum_priority(priority);
    FILE* before;
    {
        std::lock_guard<std::mutex> guard(gLogLock);
        before = gLogFile;
        gLogFile = file;
    }
    __android_log_set_logger(&writeToFile);
    if (before != nullptr) fclose(before);
    return true;
}

__attribute__((constructor)) void applyLogSwitch() {
    if (const char* level = getenv("OKU_LOG_LEVEL")) {
        const int priority = levelFromName(level);
        if (priority >= 0) {
            __android_log_set_minimum_priority(priority);
        } else {
            __android_log_print(ANDROID_LOG_WARN, "OKU-TRANSCODER", "OKU_LOG_LEVEL=\"%s\" not understood", level);
        }
    }
    if (const char* path = getenv("OKU_LOG_FILE")) {
        gLogFile = fopen(path, "ae");
        if (gLogFile != nullptr) {
            __android_log_set_logger(&writeToFile);
        } else {
            __android_log_print(ANDROID_LOG_WARN, "OKU-TRANSCODER", "OKU_LOG_FILE=\"%s\" cannot be opened", path);
        }
    }
}

}  // namespace

}  // namespace transcoder_client
}  // namespace android

extern "C" __attribute__((visibility("default"))) jboolean JNICALL
Java_com_oku_transcode_cli_LibraryLog_switchTo0(JNIEnv* env, jclass, jstring path, jstring level) {
    if (path == nullptr) return JNI_FALSE;
    const char* file = env->GetStringUTFChars(path, nullptr);
    const char* lowest = level != nullptr ? env->GetStringUTFChars(level, nullptr) : nullptr;
    bool switched = false;
    if (file != nullptr && (level == nullptr || lowest != nullptr)) {
        switched = android::transcoder_client::switchLogTo(file, lowest);
    }
    if (lowest != nullptr) env->ReleaseStringUTFChars(level, lowest);
    if (file != nullptr) env->ReleaseStringUTFChars(path, file);
    return switched ? JNI_TRUE : JNI_FALSE;
}
