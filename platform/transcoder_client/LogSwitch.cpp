// Where the process's Android log lines go on this machine. The library
// itself reads no configuration; our stand-in for the client library offers
// the switch instead, read once when it is loaded:
//   OKU_LOG_FILE=PATH   every line (time, pid, tid, priority, tag, text) is
//                       appended to PATH instead of going to stderr
//   OKU_LOG_LEVEL=L     the lowest priority written: verbose, debug, info,
//                       warn or error (liblog's default is info)

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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
