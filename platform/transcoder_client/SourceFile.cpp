#include "SourceFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android/log.h>

#include "Log.h"

namespace android {
namespace transcoder_client {

namespace {

// strerror_r is the GNU or the XSI one depending on the C library.
[[maybe_unused]] const char* errorText(int, const char* buffer) { return buffer; }
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }

const char* kindOf(mode_t mode) {
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown kind";
}

bool readable(mode_t mode) { return S_ISREG(mode) || S_ISFIFO(mode); }

}  // namespace

std::string describeErrno(int error) {
    char buffer[128] = "";
    return errorText(strerror_r(error, buffer, sizeof(buffer)), buffer);
}

int refuseSource(const char* path, int status, const char* cause) {
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "source \"%s\" refused: %s", path, cause);
    return status;
}

int openSource(const char* path) {
    if (path == nullptr) return refuseSource("", -EINVAL, "no path");
    // Looked at before opening: opening a device can have effects of its own.
    struct stat info;
    if (stat(path, &info) != 0) {
        const int error = errno;
        return refuseSource(path, -error, describeErrno(error).c_str());
    }
    if (S_ISDIR(info.st_mode)) return refuseSource(path, -EISDIR, describeErrno(EISDIR).c_str());
    if (!readable(info.st_mode)) {
        const std::string cause = std::string(kindOf(info.st_mode)) + ", not a regular file or FIFO";
        return refuseSource(path, -ENODEV, cause.c_str());
    }
    // Without O_NONBLOCK a FIFO's open waits for a writer for as long as it
    // takes; reads wait in poll instead.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return refuseSource(path, -error, describeErrno(error).c_str());
    }
    // The path may have been replaced since the stat.
    if (fstat(fd, &info) != 0 || !readable(info.st_mode)) {
        ::close(fd);
        return refuseSource(path, -ENODEV, "not a regular file or FIFO");
    }
    return fd;
}

}  // namespace transcoder_client
}  // namespace android
