// The client library's log switch, as a user sets it: run with OKU_LOG_FILE
// and OKU_LOG_LEVEL in the environment, before the library loads. Logs one
// line of each priority and reads the file back. Exits 0 when the file holds
// exactly the lines at or above the level, in order, and nothing reached
// stderr.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <Transcoder.h>
#include <android/log.h>

int main(int, char** argv) {
    const char* path = getenv("OKU_LOG_FILE");
    const char* level = getenv("OKU_LOG_LEVEL");
    if (path == nullptr || level == nullptr || strcmp(level, "debug") != 0) {
        // Started without the environment (by a runner that does not pass
        // ctest's): again with it, since the switch is read at load time.
        const std::string file = "/tmp/log_switch_check." + std::to_string(getpid()) + ".log";
        setenv("OKU_LOG_FILE", file.c_str(), 1);
        setenv("OKU_LOG_LEVEL", "debug", 1);
        setenv("OKU_LOG_SWITCH_TEMPORARY", "1", 1);
        // By its own name: under valgrind /proc/self/exe is valgrind's tool.
        const char* self = strchr(argv[0], '/') != nullptr ? argv[0] : "/proc/self/exe";
        execv(self, argv);
        perror(self);
        return 2;
    }
    // The file is opened for appending: what an earlier run left goes first.
    if (truncate(path, 0) != 0) {
        perror(path);
        return 2;
    }
    // The switch lives in the client library: make sure it is loaded.
    android::sp<android::Transcoder> client = new android::Transcoder();
    client.clear();
    __android_log_print(ANDROID_LOG_VERBOSE, "OKU-JNI", "a verbose line");
    __android_log_print(ANDROID_LOG_DEBUG, "OKU-JNI", "a debug line");
    __android_log_print(ANDROID_LOG_WARN, "OKU-JNI", "a warning %d", 5);
    __android_log_print(ANDROID_LOG_ERROR, "OKU-JNI", "an error");

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::vector<std::string> endings = {" D OKU-JNI: a debug line", " W OKU-JNI: a warning 5",
                                              " E OKU-JNI: an error"};
    bool ok = lines.size() == endings.size();
    for (size_t i = 0; ok && i < lines.size(); i++) {
        const std::string& l = lines[i];
        ok = l.size() > endings[i].size() && l.compare(l.size() - endings[i].size(), endings[i].size(), endings[i]) == 0;
    }
    if (!ok) {
        fprintf(stderr, "unexpected log file content (%zu lines):\n", lines.size());
        for (const auto& l : lines) fprintf(stderr, "  %s\n", l.c_str());
        return 1;
    }
    printf("ok: %zu lines at debug and above went to %s\n", lines.size(), path);
    if (getenv("OKU_LOG_SWITCH_TEMPORARY") != nullptr) unlink(path);
    return 0;
}
