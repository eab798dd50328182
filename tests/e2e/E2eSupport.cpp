/*
 * Runs ffmpeg and ffprobe as child processes, makes and measures clips with them, and reads back
 * what a test judges by: descriptors and threads from /proc, the packet layout of an output file,
 * and the log. The clip helpers go through runProgram and read the Outcome it fills. The resource
 * helpers build on resourcesNow: a baseline is taken first and later readings are compared with
 * it. The log part is process-wide state under one mutex, filled by a logger callback once
 * KeptLog::install has run.
 */
#include "E2eSupport.h"


#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <android/log.h>

#include <gtest/gtest.h>

#include "TestFiles.h"

extern char** environ;

namespace oku_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Programs ----

Outcome runProgram(const std::vector<std::string>& args, std::chrono::seconds timeout) {
    Outcome o;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the pipe ends themselves out of the child; the copies that dup2 makes on
    // 1 and 2 lose the flag and stay open there.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return o;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return o;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends: while it held them, read would never see the end of the
    // output and the loop below would run on to the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        // posix_spawnp returns the error number rather than setting errno, so strerror gets that
        // result.
        o.err = "cannot run " + args[0] + ": " + strerror(spawned);
        return o;
    }
    const auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&o.out, &o.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            o.timedOut = true;
            break;
        }
        // Waits a second at most, then the deadline is looked at again; the cap also keeps the
        // value within an int.
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file or a real error: poll skips a negative fd, and the loop ends once
                // both pipes are closed.
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, as by the SIGKILL at the timeout, has no exit code and gets -1.
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return o;
}

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The cut is by bytes, not by lines, and comes after trimming; a shortened text is `bytes` long
// plus the three dots.
std::string firstLines(const std::string& s, size_t bytes) {
    const std::string t = trimmed(s);
    return t.size() <= bytes ? t : t.substr(0, bytes) + "...";
}

Outcome decodeWithFfmpeg(const std::string& path) {
    return runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
}

std::string scratchRoot(const char* fallback) {
    const char* root = getenv("OKU_E2E_SCRATCH");
    const std::string folder = root != nullptr && *root != '\0' ? root : fallback;
    // A fresh build has none of the folders above a test's own.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

// ---- Clips ----

bool makeClip(Clip& clip, const std::string& folder, const std::string& name, int seconds, const char* size) {
    clip.name = name;
    clip.path = folder + "/" + name + ".mp4";
    // With 25 pictures a second, -g 25 puts key frames at most one second apart.
    const Outcome made = runProgram({"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     std::string("testsrc2=size=") + size + ":rate=25",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=440:sample_rate=48000",
                                     "-c:a",
                                     "aac",
                                     "-t",
                                     std::to_string(seconds),
                                     "-g",
                                     "25",
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-shortest",
                                     clip.path});
    if (made.status != 0) {
        ADD_FAILURE() << "making " << clip.path << ": " << firstLines(made.err);
        return false;
    }
    const Outcome probed =
        runProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", clip.path});
    // atof yields 0 for output that is no number, which makes the result false; "4.000000" becomes
    // 4000.
    clip.durationMs = static_cast<int>(atof(probed.out.c_str()) * 1000.0);
    return clip.durationMs > 0;
}


// The read interval makes ffprobe stop after one packet. `error` is written only on failure and
// must not be null.
std::optional<double> firstVideoPts(const std::string& path, std::string* error) {
    const Outcome o = runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "packet=pts_time", "-of", "csv=p=0", "-read_intervals", "%+#1", path});
    const std::string text = trimmed(o.out);
    if (o.status != 0 || text.empty()) {
        *error = "ffprobe found no video packet (exit " + std::to_string(o.status) + ") " + firstLines(o.err);
        return std::nullopt;
    }
    return atof(text.c_str());
}

// ---- Process resources ----

int threadCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A multiset, because several descriptors may lead to the same target and each must count.
std::multiset<std::string> descriptorTargets() {
    std::multiset<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return out;
    // Listing the folder takes a descriptor of its own, which is left out below.
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        out.insert(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    closedir(d);
    return out;
}

Resources resourcesNow() { return Resources{openDescriptors(), threadCount(), descriptorTargets()}; }

// Each reading is compared with the one before it, and a change sets the count back to 0. Three
// matches in a row end the loop, after about 150 ms at the earliest; after 3 s the last reading is
// returned, settled or not. Only the two counts are compared, not the targets.
Resources settledResources() {
    Resources last = resourcesNow();
    int same = 0;
    const auto until = Clock::now() + 3s;
    while (same < 3 && Clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        Resources now = resourcesNow();
        same = now.descriptors == last.descriptors && now.threads == last.threads ? same + 1 : 0;
        last = std::move(now);
    }
    return last;
}

Resources resourcesBackTo(const Resources& baseline, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    Resources now = resourcesNow();
    while ((now.descriptors > baseline.descriptors || now.threads > baseline.threads) && Clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        now = resourcesNow();
    }
    return now;
}

std::string openBeyond(const Resources& baseline, const Resources& now) {
    std::string extra;
    std::multiset<std::string> base = baseline.targets;
    for (const std::string& t : now.targets) {
        auto it = base.find(t);
        if (it != base.end()) {
            // Erasing by iterator takes out one copy: a target once in the baseline and twice now
            // is reported once. Erasing by value would drop every copy, and a target open twice in
            // both would then be reported.
            base.erase(it);
        } else {
            extra += "\n      " + t;
        }
    }
    return extra;
}

// ---- The output file ----

bool isMarker(const uint8_t* p) {
    // Looks for a transport stream null packet (sync byte 0x47, PID 0x1FFF) whose payload begins
    // with TC, 1, 0. The upper three bits of byte 1 and all of byte 3 are not looked at, so this
    // accepts more than exactMarker does, and shapeOf can flag the difference as a malformed
    // marker.
    return p[0] == 0x47 && (p[1] & 0x1F) == 0x1F && p[2] == 0xFF && memcmp(p + 4, "TC\x01\x00", 4) == 0;
}

int32_t markerStatus(const uint8_t* p) {
    // Little-endian: the bytes 86 E8 FF FF give 0xFFFFE886, which is -6010. Each byte is made
    // unsigned first, because shifting a promoted int by 24 could overflow.
    return static_cast<int32_t>(static_cast<uint32_t>(p[8]) | static_cast<uint32_t>(p[9]) << 8 |
                                static_cast<uint32_t>(p[10]) << 16 | static_cast<uint32_t>(p[11]) << 24);
}
std::string FileShape::describe() const {
    std::ostringstream s;
    if (!exists) return "no file";
    s << size << " bytes: " << streamBytes << " of stream, then " << tailMarkers << " marker packets";
    if (!tailStatuses.empty()) {
        s << " (status";
        for (int32_t st : tailStatuses) s << " " << st;
        s << ")";
    }
    if (markersElsewhere > 0)
        s << "; " << markersElsewhere << " more marker packets from byte " << firstMarkerElsewhere;
    if (!whole) s << "; not whole packets (first bad packet at byte " << firstBadPacket << ")";
    return s.str();
}

bool exactMarker(const uint8_t* p) {
    static const uint8_t head[] = {0x47, 0x1F, 0xFF, 0x10, 0x54, 0x43, 0x01, 0x00};
    if (memcmp(p, head, sizeof(head)) != 0) return false;
    // Bytes 8 to 11 hold the status and may be anything; from byte 12 to the packet's end all must
    // be 0xFF.
    for (int i = 12; i < kPacket; ++i) {
        if (p[i] != 0xFF) return false;
    }
    return true;
}

// Walks back from the end over the run of markers, then forward over what lies before it. For ten
// packets of which the last three are markers, end stops at 7: tailMarkers is 3 and streamBytes is
// 1316. A missing file leaves exists false and the other fields at their defaults.
FileShape shapeOf(const std::string& path) {
    FileShape f;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    const std::vector<uint8_t> data = readFile(path);
    f.size = static_cast<int64_t>(data.size());
    const int64_t packets = f.size / kPacket;
    // Bytes are left over after the last full packet: 400 bytes are two packets and 24 bytes, so
    // the offset is 376.
    if (f.size % kPacket != 0) {
        f.whole = false;
        f.firstBadPacket = packets * kPacket;
    }
    int64_t end = packets;
    while (end > 0 && isMarker(&data[static_cast<size_t>((end - 1) * kPacket)])) {
        const uint8_t* p = &data[static_cast<size_t>((end - 1) * kPacket)];
        f.tailStatuses.insert(markerStatus(p));
        if (!exactMarker(p)) f.malformedMarker = true;
        end--;
        f.tailMarkers++;
    }
    f.streamBytes = end * kPacket;
    for (int64_t i = 0; i < end; ++i) {
        const uint8_t* p = &data[static_cast<size_t>(i * kPacket)];
        if (p[0] != 0x47 && f.whole) {
            f.whole = false;
            f.firstBadPacket = i * kPacket;
        }
        if (isMarker(p)) {
            if (f.markersElsewhere++ == 0) f.firstMarkerElsewhere = i * kPacket;
        }
    }
    return f;
}

int64_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}
// ---- The library's log ----

namespace {
// Never destroyed: a session that outlives the test may still log.
std::mutex& gLogLock = *new std::mutex;
std::vector<std::string>& gLogLines = *new std::vector<std::string>;
// The most lines kept; while it is 0, keepLine discards lines without counting them as dropped.
size_t gLogKept = 0;
size_t gLogDropped = 0;

void keepLine(const struct __android_logger_data* data, const char* message) {
    std::lock_guard<std::mutex> guard(gLogLock);
    if (gLogKept == 0) return;
    if (gLogLines.size() >= gLogKept) {
        gLogLines.erase(gLogLines.begin());
        gLogDropped++;
    }
    gLogLines.push_back(std::string(data->priority >= ANDROID_LOG_ERROR ? "E " : "W ") +
                        (data->tag != nullptr ? data->tag : "?") + ": " + message);
}
}  // namespace

void KeptLog::install(size_t kept) {
    {
        std::lock_guard<std::mutex> guard(gLogLock);
        // Set before the logger goes in, since keepLine discards lines as long as the limit is 0.
        gLogKept = kept;
    }
    __android_log_set_logger(&keepLine);
    __android_log_set_minimum_priority(ANDROID_LOG_WARN);
}

void KeptLog::clear() {
    std::lock_guard<std::mutex> guard(gLogLock);
    gLogLines.clear();
    gLogDropped = 0;
}

std::vector<std::string> KeptLog::lines(size_t* dropped) {
    std::lock_guard<std::mutex> guard(gLogLock);
    *dropped = gLogDropped;
    return gLogLines;
}

size_t KeptLog::count(const std::string& piece) {
    std::lock_guard<std::mutex> guard(gLogLock);
    size_t n = 0;
    for (const std::string& l : gLogLines) n += l.find(piece) != std::string::npos;
    return n;
}

std::string KeptLog::tail(size_t shown) {
    std::lock_guard<std::mutex> guard(gLogLock);
    std::string out = "\n  the library's log:";
    // The comparison keeps the unsigned subtraction from wrapping: with shown at 3, five lines
    // start at index 2 and two lines at 0.
    const size_t from = gLogLines.size() > shown ? gLogLines.size() - shown : 0;
    for (size_t i = from; i < gLogLines.size(); ++i) out += "\n    " + gLogLines[i];
    return out;
}

}  // namespace oku_test
