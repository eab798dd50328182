// oku-transcoderd: the transcoder service. Started by the client library with
// its end of a socket pair as descriptor 3; answers that client alone, and
// ends when the client's end goes. Everything it works on comes over the
// socket (the source's descriptor, the output pool's memory file), so it
// confines itself before it reads any media: unprivileged, allowed only the
// calls its work needs on what it was handed, and within a memory limit.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <new>

#include <android/log.h>

#include "Log.h"
#include "MemoryLimit.h"
#include "Sandbox.h"
#include "remote/ServiceHost.h"
#include "ffmpeg/FfmpegEngine.h"
#include "ffmpeg/SourceProbe.h"
#include "ffmpeg/SubtitleBurner.h"
#include "ffmpeg/SubtitleText.h"

namespace {

constexpr int kClientFd = 3;

// Whatever the starting process left open without close-on-exec.
void closeInherited() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, kClientFd + 1, ~0U, 0) == 0) return;
#endif
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        const int fd = atoi(entry->d_name);
        if (fd > kClientFd && fd != own) close(fd);
    }
    closedir(dir);
}

// Ctrl-C and Ctrl-\ at a terminal signal its whole foreground process group,
// and so us too; they are meant for the application, which ends us as it
// goes (our socket's end closes). Dying of them first would be reported as a
// crash of ours while the application is still stopping in order.
void ignoreTerminalKeys() {
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
}

// The transport stream demuxer converts DVB text (service and programme
// names) with iconv, whose converters are shared objects loaded on first
// use. Loaded now and kept: once confined, loading one would end us.
void loadTextConverters() {
    static const char* const kCharsets[] = {
        "ISO6937",     "ISO-8859-1",  "ISO-8859-2",  "ISO-8859-3",  "ISO-8859-4",  "ISO-8859-5",
        "ISO-8859-6",  "ISO-8859-7",  "ISO-8859-8",  "ISO-8859-9",  "ISO-8859-10", "ISO-8859-11",
        "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "UCS-2BE",     "KSC_5601",    "GB2312",
        "BIG5",        "UTF-16BE",
    };
    for (const char* charset : kCharsets) {
        iconv_t converter = iconv_open("UTF-8", charset);
        (void)converter;  // kept open for good, on purpose
    }
}

// What the service says goes over the socket once its logs are forwarded;
// the application's stdio is not the service's to write, truncate or mode.
int leaveStdio() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return -errno;
    int rc = 0;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO && rc == 0; ++fd) {
        if (dup2(null, fd) < 0) rc = -errno;
    }
    close(null);
    return rc;
}

}  // namespace

int main() {
    using android::transcoder_client::FfmpegEngine;
    using android::transcoder_client::ServiceHost;
    struct stat info;
    if (fstat(kClientFd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        fprintf(stderr, "oku-transcoderd: started by the transcoder client only\n");
        return 2;
    }
    closeInherited();
    ignoreTerminalKeys();
    loadTextConverters();
    auto host = std::make_shared<ServiceHost>(kClientFd);
    host->setProber(&android::transcoder_client::probeSource);
    host->setSubtitler(&android::transcoder_client::subtitlesAsWebVtt);
    // Subtitles are drawn with these alone: the confinement refuses the
    // opens a font lookup would make later.
    android::transcoder_client::preloadSubtitleFonts();
    host->forwardLogs();
    const int quiet = leaveStdio();
    if (quiet != 0) {
        __android_log_print(ANDROID_LOG_ERROR, android::transcoder_client::kLogTag,
                            "transcoder service could not leave its stdio (%d): not started", quiet);
        return 3;
    }
    // Before the filter, which refuses setrlimit. A limit that cannot be set
    // leaves the service as it was before there was one, still confined: a
    // hostile file could then take memory until the kernel ends us, which the
    // application meets as our death; refusing to start would fail every
    // transcoding on a system that refuses the call to us.
    const int limited = android::transcoder_client::limitServiceMemory();
    if (limited < 0) {
        __android_log_print(ANDROID_LOG_WARN, android::transcoder_client::kLogTag,
                            "transcoder service runs without a memory limit (%d)", limited);
    }
    std::unique_ptr<FfmpegEngine> engine(new (std::nothrow) FfmpegEngine(*host));
    if (engine == nullptr) return 3;
    const int confined = android::transcoder_client::confineService(kClientFd);
    if (confined != 0) {
        __android_log_print(ANDROID_LOG_ERROR, android::transcoder_client::kLogTag,
                            "transcoder service not confined (%d): not started", confined);
        return 3;
    }
    // The client's end is gone, and so is our reason to be: the engine's
    // worker may be mid-stream, but nothing it holds needs an orderly end.
    _exit(host->serve(*engine) == 0 ? 0 : 4);
}
