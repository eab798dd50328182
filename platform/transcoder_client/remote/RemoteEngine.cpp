#include "remote/RemoteEngine.h"
#include "remote/ServiceSettings.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include <android/log.h>
#include <utils/Errors.h>

#include <TranscoderDefs.h>

#include "Log.h"
#include "ShortSlice.h"
#include "SourceFile.h"

extern char** environ;

namespace android {
namespace transcoder_client {

namespace {

constexpr const char* kServiceName = "oku-transcoderd";
// Where the service finds its end of the socket pair.
constexpr int kServiceFd = 3;
std::atomic<long long> gCallBoundMs{10000};
std::atomic<long long> gStallBoundMs{30000};
constexpr uint32_t kTsPacketBytes = 188;
// Notifications the client's thread may have waiting: an honest service
// sends a buffer notice per buffer it holds, and few others.
constexpr size_t kQueuedPerBuffer = 4;
constexpr size_t kMinQueueBound = 40;
// What the service's log lines may be.
constexpr const char* kServiceLogTag = "OKU-TRANSCODERD";
constexpr size_t kMaxLogLineBytes = 1024;
constexpr int kLogLinesPerSecond = 200;
// What a refused call's name may be: a kernel's name for it.
constexpr size_t kMaxCallNameBytes = 32;
// The reader's end once the service has said its confinement stopped it.
constexpr int kStoppedByConfinement = 1;

std::mutex gStartFailureLock;
std::string gStartFailure;  // how the last service failed to start; empty when it started

void startFailed(const std::string& detail) {
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "transcoder service could not start: %s", detail.c_str());
    std::lock_guard<std::mutex> guard(gStartFailureLock);
    gStartFailure = detail;
}

void started() {
    std::lock_guard<std::mutex> guard(gStartFailureLock);
    gStartFailure.clear();
}

// "exited with status 127", "ended by signal 11 (Segmentation fault)".
std::string describeEnd(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        return "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// The service beside this library (the build tree), else where an
// installation puts it, relative to the library's folder. Empty when there
// is none, with what was looked for in *missing.
std::string servicePath(std::string* missing) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&servicePath), &info) == 0 || info.dli_fname == nullptr) {
        *missing = std::string(kServiceName) + ": this library's folder is unknown";
        return std::string();
    }
    std::string dir = info.dli_fname;
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    const std::string beside = dir + "/" + kServiceName;
#ifdef OKU_TRANSCODER_SERVICE_DIR
    // Named without "..", for the log, where the folder exists.
    std::string serviceDir = dir + "/" OKU_TRANSCODER_SERVICE_DIR;
    char* real = realpath(serviceDir.c_str(), nullptr);
    if (real != nullptr) {
        serviceDir = real;
        free(real);
    }
    const std::string installed = serviceDir + "/" + kServiceName;
#else
    const std::string installed = beside;
#endif
    // One that is there but cannot be run is started anyway, so that the
    // log names it and why.
    if (access(beside.c_str(), F_OK) == 0) return beside;
    if (access(installed.c_str(), F_OK) == 0) return installed;
    *missing = installed + ": " + describeErrno(ENOENT);
    if (installed != beside) *missing += " (nor " + beside + ")";
    return std::string();
}

// The service gets its end as descriptor 3, stdin and stdout on /dev/null,
// stderr as ours (where a crash says why), default signals and an empty
// mask whatever the calling thread had. Everything else we hold is
// close-on-exec or closed by the service as it starts.
int spawnService(const std::string& path, int childEnd, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -ENOMEM;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -ENOMEM;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int status = posix_spawn_file_actions_adddup2(&actions, childEnd, kServiceFd);
    if (status == 0) status = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (status == 0) status = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (status == 0) status = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (status == 0) status = posix_spawnattr_setsigmask(&attr, &none);
    if (status == 0) status = posix_spawnattr_setsigdefault(&attr, &all);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    try {
        environment = serviceEnvironment();
        for (std::string& entry : environment) envp.push_back(&entry[0]);
        envp.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        if (status == 0) status = ENOMEM;
    }
    if (status == 0) {
        char* argv[] = {const_cast<char*>(kServiceName), nullptr};
        status = posix_spawn(pid, path.c_str(), &actions, &attr, argv, envp.data());
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return -status;
}

// Makes the socket pair and starts the service with its end; 0 with our
// end in *fd, or a negative errno.
int startService(const std::string& path, pid_t* pid, int* fd) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -errno;
    // dup2 onto the same number would keep close-on-exec set.
    if (ends[1] == kServiceFd) {
        const int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, kServiceFd + 1);
        ::close(ends[1]);
        ends[1] = moved;
    }
    const int status = ends[1] < 0 ? -EMFILE : spawnService(path, ends[1], pid);
    if (ends[1] >= 0) ::close(ends[1]);
    if (status != 0) {
        ::close(ends[0]);
        return status;
    }
    *fd = ends[0];
    return 0;
}

// What the service would read of its settings: the whole environment, as
// it was when the service was started.
uint64_t environmentHash() {
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    std::vector<std::string> environment;
    try {
        environment = serviceEnvironment();
    } catch (const std::bad_alloc&) {
        return 0;  // matches no service started
    }
    for (const std::string& entry : environment) {
        for (const char* c = entry.c_str(); ; ++c) {
            hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
            if (*c == '\0') break;
        }
    }
    return hash;
}

// The service started ahead of the next launch.
struct PreparedService {
    pid_t pid = -1;
    int fd = -1;
    std::string path;
    uint64_t environment = 0;
};
std::mutex gPreparedLock;
PreparedService gPrepared;

const char* kindName(uint32_t kind) {
    switch (kind) {
        case wire::kSetInputMedia: return "setInputMedia";
        case wire::kSetOutputMedia: return "setOutputMedia";
        case wire::kOnBufferAvailable: return "onBufferAvailable";
        case wire::kSetParameter: return "setParameter";
        case wire::kSetListener: return "setListener";
        case wire::kGetEstimatedFileSize: return "getEstimatedFileSize";
        case wire::kStart: return "start";
        case wire::kSeekTo: return "seekTo";
        case wire::kStop: return "stop";
        case wire::kReset: return "reset";
        case wire::kProbe: return "probe";
        case wire::kSubtitles: return "subtitles";
        default: return "?";
    }
}

}  // namespace

void setServiceCallBound(std::chrono::milliseconds bound) { gCallBoundMs.store(bound.count()); }
void setServiceStallBound(std::chrono::milliseconds bound) { gStallBoundMs.store(bound.count()); }

std::string lastServiceStartFailure() {
    std::lock_guard<std::mutex> guard(gStartFailureLock);
    return gStartFailure;
}

std::unique_ptr<Engine> RemoteEngine::launch(EngineHost& host) { return launchFound(host, true); }

std::unique_ptr<Engine> RemoteEngine::launchUnprepared(EngineHost& host) { return launchFound(host, false); }

std::unique_ptr<Engine> RemoteEngine::launchFound(EngineHost& host, bool mayTakePrepared) {
    std::string missing;
    const std::string path = servicePath(&missing);
    if (path.empty()) {
        startFailed(missing);
        return nullptr;
    }
    return launch(host, path, mayTakePrepared);
}

std::unique_ptr<Engine> RemoteEngine::launch(EngineHost& host, const std::string& path) {
    return launch(host, path, true);
}

int RemoteEngine::prepare() {
    std::string missing;
    const std::string path = servicePath(&missing);
    if (path.empty()) return -ENOENT;
    if (access(path.c_str(), X_OK) != 0) return -errno;
    std::lock_guard<std::mutex> guard(gPreparedLock);
    if (gPrepared.pid > 0) return 0;
    PreparedService prepared;
    prepared.path = path;
    prepared.environment = environmentHash();
    const int status = startService(path, &prepared.pid, &prepared.fd);
    if (status == 0) gPrepared = prepared;
    return status;
}

pid_t RemoteEngine::preparedPid() {
    std::lock_guard<std::mutex> guard(gPreparedLock);
    return gPrepared.pid;
}

// The kept service, when it suits a launch from `path` now; one that does
// not is ended (its socket closed, it goes by itself) and reaped aside.
bool RemoteEngine::takePrepared(const std::string& path, pid_t* pid, int* fd) {
    PreparedService prepared;
    {
        std::lock_guard<std::mutex> guard(gPreparedLock);
        if (gPrepared.pid <= 0) return false;
        prepared = gPrepared;
        gPrepared = PreparedService();
    }
    if (prepared.path == path && prepared.environment == environmentHash()) {
        *pid = prepared.pid;
        *fd = prepared.fd;
        return true;
    }
    ::close(prepared.fd);
    try {
        std::thread([pid = prepared.pid] { reapService(pid, std::chrono::milliseconds(500), true); }).detach();
    } catch (const std::system_error&) {
        reapService(prepared.pid, std::chrono::milliseconds(500), true);
    }
    return false;
}

std::unique_ptr<Engine> RemoteEngine::launch(EngineHost& host, const std::string& path, bool mayTakePrepared) {
    pid_t pid = -1;
    int fd = -1;
    if (!mayTakePrepared || !takePrepared(path, &pid, &fd)) {
        // Asked first: where the spawn is emulated (qemu-user, valgrind), a
        // failed exec shows only as the child's exit 127, not as its cause.
        if (access(path.c_str(), X_OK) != 0) {
            startFailed(path + ": " + describeErrno(errno));
            return nullptr;
        }
        const int status = startService(path, &pid, &fd);
        if (status != 0) {
            startFailed(path + ": " + describeErrno(-status));
            return nullptr;
        }
    }
    std::unique_ptr<RemoteEngine> engine(new (std::nothrow) RemoteEngine(host, pid, fd, path));
    if (engine == nullptr) {
        ::close(fd);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return nullptr;
    }
    // Either way the destructor ends the service and joins the reader, which
    // has told how a service that went before it was ready ended.
    if (!engine->startReader() || !engine->waitUntilReady()) return nullptr;
    started();
    return engine;
}

std::unique_ptr<Engine> RemoteEngine::connect(EngineHost& host, int fd, std::thread localService) {
    std::unique_ptr<RemoteEngine> engine(new (std::nothrow) RemoteEngine(host, -1, fd, std::string()));
    if (engine == nullptr) {
        ::close(fd);
        if (localService.joinable()) localService.join();  // it sees the end of its socket
        return nullptr;
    }
    engine->mLocalService = std::move(localService);
    if (!engine->startReader()) return nullptr;
    return engine;
}

bool RemoteEngine::startReader() {
    try {
        mReader = std::thread([this] { readLoop(); });
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> guard(mLock);
        mClosing = true;
        return false;
    }
    return true;
}

bool RemoteEngine::waitUntilReady() {
    const long long boundMs = gCallBoundMs.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    std::unique_lock<std::mutex> lock(mLock);
    mCond.wait_until(lock, deadline, [this] { return mReady || mDead; });
    if (mReady) return true;
    if (mDead || mReaped) return false;  // the reader tells how it ended
    // Alive but silent: not waited for again.
    mClosing = true;
    end_l();
    lock.unlock();
    startFailed(mPath + " (pid " + std::to_string(mPid) + ") was not ready within " + std::to_string(boundMs) +
                " ms; ended");
    return false;
}

void RemoteEngine::end_l() {
    if (mPid > 0) {
        // Killed before any reaping, so that the pid is still our child's.
        if (!mReaped) kill(mPid, SIGKILL);
    } else {
        mChannel.shutdown();
    }
}

RemoteEngine::RemoteEngine(EngineHost& host, pid_t pid, int fd, const std::string& path)
    : mHost(host), mChannel(fd), mPid(pid), mPath(path) {
    mCalls.reserve(8);
    mReady = pid < 0;  // a service in this process needs no start
}

// May run on the client's thread; the reader never waits for it.
RemoteEngine::~RemoteEngine() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mClosing = true;
    }
    // The service reads the end of its socket as the end of its work.
    mChannel.shutdown();
    if (mReader.joinable()) mReader.join();
    if (mLocalService.joinable()) mLocalService.join();
    reapLater(std::chrono::milliseconds(500));
}

int RemoteEngine::call(uint32_t kind, int32_t arg, const void* payload, size_t payloadBytes, const int* fds,
                       size_t fdCount, int64_t* value, std::vector<uint8_t>* replyPayload, size_t replyRoom) {
    if (payloadBytes > wire::kMaxPayload) return -EMSGSIZE;
    Call call;
    if (replyPayload != nullptr) {
        // The reader copies into it with the lock held: no allocation there.
        call.payloadRoom = std::max(replyRoom, wire::kMaxPayload);
        try {
            replyPayload->reserve(call.payloadRoom);
        } catch (const std::bad_alloc&) {
            return -ENOMEM;
        }
        replyPayload->clear();
        call.payload = replyPayload;
    }
    wire::Header request;
    request.kind = kind;
    request.a0 = arg;
    request.payloadBytes = static_cast<uint32_t>(payloadBytes);
    const long long callBoundMs = gCallBoundMs.load();
    const auto began = std::chrono::steady_clock::now();
    long long boundMs;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mDead) return DEAD_OBJECT;
        if (!mBudgetStarted) {
            mBudgetStarted = true;
            mSlowBudgetMs = callBoundMs;
        } else {
            const long long sinceMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(began - mBudgetStamp).count();
            mSlowBudgetMs = std::min(callBoundMs, mSlowBudgetMs + sinceMs / 10);
        }
        mBudgetStamp = began;
        // The first tenth of the bound (a second) costs the budget nothing.
        boundMs = std::min(callBoundMs, callBoundMs / 10 + mSlowBudgetMs);
        call.seq = request.seq = mNextSeq++;
        call.kind = kind;
        try {
            mCalls.push_back(&call);
        } catch (const std::bad_alloc&) {
            return -ENOMEM;
        }
    }
    const int sent = mChannel.send(request, payload, fds, fdCount);
    // A FIFO's writer may keep the service waiting; that is not its slowness.
    const long long sourceMs = kind == wire::kSetInputMedia || kind == wire::kProbe || kind == wire::kSubtitles
                                   ? std::chrono::milliseconds(kSourceOpenBound).count()
                                   : 0;
    boundMs += sourceMs;
    const auto deadline = began + std::chrono::milliseconds(boundMs);
    std::unique_lock<std::mutex> lock(mLock);
    if (sent == 0) mCond.wait_until(lock, deadline, [&call] { return call.answered; });
    for (auto it = mCalls.begin(); it != mCalls.end(); ++it) {
        if (*it == &call) {
            mCalls.erase(it);
            break;
        }
    }
    if (!call.answered) {
        if (sent != 0) return mDead || sent == -EPIPE ? DEAD_OBJECT : sent;
        // A service that does not answer is not waited for again: ended, it
        // is met as a service that died.
        const bool end = !mDead;
        if (end) end_l();
        lock.unlock();
        if (end) {
            __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                                "transcoder service (pid %d) did not answer %s within %lld ms; ended",
                                static_cast<int>(mPid), kindName(kind), boundMs);
        }
        return -ETIMEDOUT;
    }
    const long long waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    // Calls that waited at once may spend more than there was: the budget
    // stops at 0, so the next call still gets its free tenth.
    mSlowBudgetMs = std::max(0LL, mSlowBudgetMs - std::max(0LL, waitedMs - callBoundMs / 10 - sourceMs));
    lock.unlock();
    if (value != nullptr) *value = call.value;
    if ((call.flags & wire::kWaitUntilDelivered) != 0 && !mHost.onClientThread()) mHost.waitUntilDelivered();
    if ((call.flags & wire::kWaitForInFlight) != 0 && !mHost.onClientThread()) mHost.waitForInFlight();
    return call.status;
}

int RemoteEngine::setInputMedia(const char* path) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mDead) return DEAD_OBJECT;
    }
    const size_t length = path != nullptr ? strlen(path) : 0;
    if (length >= wire::kMaxPayload) return refuseSource(path, -ENAMETOOLONG, describeErrno(ENAMETOOLONG).c_str());
    if (mPid < 0) return call(wire::kSetInputMedia, 0, path, length);
    const int fd = openSource(path);
    if (fd < 0) return fd;
    struct stat info;
    const bool fifo = fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
    {
        std::lock_guard<std::mutex> guard(mLock);
        mBlockingSource = fifo;
    }
    const int status = call(wire::kSetInputMedia, 0, path, length, &fd, 1);
    ::close(fd);
    return status;
}

int RemoteEngine::probe(const char* path, SourceInfo* info) {
    if (dead()) return DEAD_OBJECT;
    const size_t length = path != nullptr ? strlen(path) : 0;
    if (length >= wire::kMaxPayload) return refuseSource(path, -ENAMETOOLONG, describeErrno(ENAMETOOLONG).c_str());
    const int fd = openSource(path);
    if (fd < 0) return fd;
    std::vector<uint8_t> answer;
    const int status = call(wire::kProbe, 0, path, length, &fd, 1, nullptr, &answer);
    ::close(fd);
    if (status != 0) return status;
    if (decodeSourceInfo(answer.data(), answer.size(), info)) return 0;
    breach("a probe's answer that is not a description of a source");
    std::lock_guard<std::mutex> guard(mLock);
    end_l();
    return -EBADMSG;
}

int RemoteEngine::subtitles(const char* path, int track, std::string* webVtt) {
    if (dead()) return DEAD_OBJECT;
    if (track < 0) return -ENOENT;
    const size_t length = path != nullptr ? strlen(path) : 0;
    if (length >= wire::kMaxPayload) return refuseSource(path, -ENAMETOOLONG, describeErrno(ENAMETOOLONG).c_str());
    const int fd = openSource(path);
    if (fd < 0) return fd;
    std::vector<uint8_t> answer;
    const int status = call(wire::kSubtitles, track, path, length, &fd, 1, nullptr, &answer, kMaxWebVttAnswerBytes);
    ::close(fd);
    if (status != 0) return status;
    try {
        webVtt->assign(answer.begin(), answer.end());
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return 0;
}

bool RemoteEngine::dead() {
    std::lock_guard<std::mutex> guard(mLock);
    return mDead;
}

int RemoteEngine::setOutputMedia(const Vector<sp<IMemory> >& buffers) {
    const size_t count = buffers.size();
    if (count == 0 || count > wire::kMaxBuffers) return -EINVAL;
    int pools[wire::kMaxFds];
    size_t poolCount = 0;
    std::vector<wire::BufferSpec> specs;
    try {
        specs.resize(count);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    for (size_t i = 0; i < count; i++) {
        const sp<IMemory>& buffer = buffers[i];
        const int fd = buffer != nullptr ? buffer->heapFd() : -1;
        if (fd < 0) return -EINVAL;  // memory the service cannot map
        size_t pool = 0;
        while (pool < poolCount && pools[pool] != fd) pool++;
        if (pool == poolCount) {
            if (poolCount == wire::kMaxFds) return -EINVAL;
            pools[poolCount++] = fd;
        }
        specs[i].pool = static_cast<uint32_t>(pool);
        specs[i].offset = buffer->offset();
        specs[i].size = buffer->size();
    }
    {
        // Lent before the service can fill any of them.
        std::lock_guard<std::mutex> guard(mLock);
        try {
            mBufferBytes.resize(count);
            mHeld.assign(count, true);
        } catch (const std::bad_alloc&) {
            return -ENOMEM;
        }
        for (size_t i = 0; i < count; i++) mBufferBytes[i] = specs[i].size;
    }
    return call(wire::kSetOutputMedia, static_cast<int32_t>(count), specs.data(), count * sizeof(wire::BufferSpec),
                pools, poolCount);
}

int RemoteEngine::onBufferAvailable(unsigned int index) {
    {
        // The service's from the moment it may see the request.
        std::lock_guard<std::mutex> guard(mLock);
        if (index < mHeld.size()) mHeld[index] = true;
        mLastActivity = std::chrono::steady_clock::now();
    }
    return call(wire::kOnBufferAvailable, static_cast<int32_t>(index));
}

int RemoteEngine::setParameter(int key, const Parcel& value) {
    return call(wire::kSetParameter, key, value.data(), value.dataSize());
}

int RemoteEngine::setListener(bool present) { return call(wire::kSetListener, present ? 1 : 0); }

int RemoteEngine::getEstimatedFileSize(long long* size) {
    int64_t value = 0;
    const int status = call(wire::kGetEstimatedFileSize, 0, nullptr, 0, nullptr, 0, &value);
    if (status == 0) *size = value;
    return status;
}

int RemoteEngine::start() { return call(wire::kStart, 0); }

int RemoteEngine::seekTo(int msec) { return call(wire::kSeekTo, msec); }

int RemoteEngine::stop() { return ending(wire::kStop); }
int RemoteEngine::reset() { return ending(wire::kReset); }

// While it runs, the service may withdraw what it queued and let the
// listener go.
int RemoteEngine::ending(uint32_t kind) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStarted = false;
        mEnding++;
    }
    const int status = call(kind, 0);
    std::lock_guard<std::mutex> guard(mLock);
    mEnding--;
    return status;
}

void RemoteEngine::readLoop() {
    requestShortSlice();
    std::unique_ptr<Message> message(new (std::nothrow) Message);
    int status = message != nullptr ? 0 : -ENOMEM;
    while (status == 0) {
        const long long stallMs = gStallBoundMs.load();
        const int tickMs = static_cast<int>(std::max(1LL, std::min(1000LL, stallMs / 4)));
        struct pollfd readable = {mChannel.fd(), POLLIN, 0};
        const int ready = poll(&readable, 1, tickMs);
        if (ready < 0 && errno != EINTR) {
            status = -errno;
        } else if (ready <= 0) {
            if (stalled()) status = -ETIMEDOUT;
        } else {
            status = mChannel.receive(message.get());
            if (status == 0 && !handle(*message)) status = -EBADMSG;
            if (status == 0 && mConfinementStopped) status = kStoppedByConfinement;
        }
    }
    // Stopped by its confinement, the service is ending by itself: reaping
    // gives it the time to, so that its own end (SIGSYS) is what is logged.
    if (status != -EPIPE && (status != kStoppedByConfinement || mPid < 0)) {
        // A service we cannot follow any more is not left running.
        std::lock_guard<std::mutex> guard(mLock);
        end_l();
    }
    serviceGone();
}

bool RemoteEngine::stalled() {
    const long long stallMs = gStallBoundMs.load();
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mStarted || mBlockingSource || mDead || mClosing) return false;
        bool holds = false;
        for (bool held : mHeld) holds = holds || held;
        // Holding none, it waits for us, not we for it.
        if (!holds) return false;
        if (std::chrono::steady_clock::now() - mLastActivity < std::chrono::milliseconds(stallMs)) return false;
    }
    __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                        "transcoder service (pid %d) stalled: nothing of a started transcoding for %lld ms; ended",
                        static_cast<int>(mPid), stallMs);
    return true;
}

// The service's lines are its own: under its tag whatever it names, one
// line each with control characters escaped, at most kMaxLogLineBytes, and
// at most kLogLinesPerSecond (what is dropped is counted in a line of ours).
void RemoteEngine::logServiceLine(int priority, const char* text, size_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    int dropped = 0;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (now - mLogWindow >= std::chrono::seconds(1)) {
            dropped = mLogDropped;
            mLogDropped = 0;
            mLogLines = 0;
            mLogWindow = now;
        }
        if (mLogLines >= kLogLinesPerSecond) {
            mLogDropped++;
            return;
        }
        mLogLines++;
    }
    if (dropped > 0) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag,
                            "transcoder service (pid %d): %d of its log lines dropped (more than %d a second)",
                            static_cast<int>(mPid), dropped, kLogLinesPerSecond);
    }
    char line[kMaxLogLineBytes + 1];
    size_t out = 0;
    for (size_t i = 0; i < bytes && text[i] != '\0'; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool control = c < 0x20 || c == 0x7f;
        if (out + (control ? 4 : 1) > kMaxLogLineBytes - 3) {  // room for the "..."
            memcpy(line + out, "...", 3);
            out += 3;
            break;
        }
        if (control) {
            snprintf(line + out, 5, "\\x%02x", c);
            out += 4;
        } else {
            line[out++] = static_cast<char>(c);
        }
    }
    line[out] = '\0';
    if (priority < ANDROID_LOG_VERBOSE || priority > ANDROID_LOG_FATAL) priority = ANDROID_LOG_INFO;
    __android_log_write(priority, kServiceLogTag, line);
}

// What an honest engine withdraws from the client's queue: an earlier seek's
// completion (a newer seek replaces it), and, as it stops or resets (or once
// the run has ended), the output and the completion still queued. An error
// or a completion withdrawn from a running transcoding would leave the
// application waiting for an end that never comes.
bool RemoteEngine::mayDiscard(int msg, int ext1) {
    if (msg == MEDIA_TRANSCODER_SEEK_COMPLETE && ext1 == 0) return true;
    std::lock_guard<std::mutex> guard(mLock);
    const bool ending = mEnding > 0;
    if (msg == MEDIA_TRANSCODER_INFO && ext1 == MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER) return ending || !mStarted;
    if (msg == MEDIA_TRANSCODER_COMPLETE && ext1 == 0) return ending;
    return false;
}

// The name is the service's word, so it is taken only as a kernel's name
// for a call; anything else is told by its number.
void RemoteEngine::confinementStopped(const Message& message) {
    const size_t bytes = message.header.payloadBytes;
    bool named = bytes > 0 && bytes <= kMaxCallNameBytes;
    for (size_t i = 0; named && i < bytes; i++) {
        const char c = static_cast<char>(message.payload[i]);
        named = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    }
    char call[kMaxCallNameBytes + 32];
    if (named) {
        memcpy(call, message.payload, bytes);
        call[bytes] = '\0';
    } else {
        snprintf(call, sizeof(call), "system call %d", static_cast<int>(message.header.a0));
    }
    mConfinementStopped = true;
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "the transcoder service was stopped by its confinement at %s", call);
}

bool RemoteEngine::breach(const char* what) {
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "transcoder service (pid %d) broke the protocol: %s; ended",
                        static_cast<int>(mPid), what);
    return false;
}

bool RemoteEngine::takeBufferNotice(const Parcel* obj) {
    if (obj == nullptr || obj->dataAvail() < 2 * sizeof(int32_t)) {
        return breach("a buffer notice without its index and length");
    }
    const int32_t index = obj->readInt32();
    const int32_t length = obj->readInt32();
    obj->setDataPosition(0);
    char what[160];
    {
        std::lock_guard<std::mutex> guard(mLock);
        const size_t count = mHeld.size();
        if (index < 0 || static_cast<size_t>(index) >= count) {
            snprintf(what, sizeof(what), "a notice of buffer %d, of %zu lent", static_cast<int>(index), count);
        } else if (!mHeld[index]) {
            snprintf(what, sizeof(what), "a notice of buffer %d, which it does not hold", static_cast<int>(index));
        } else if (length < 0 || static_cast<uint64_t>(length) > mBufferBytes[index] ||
                   static_cast<uint32_t>(length) % kTsPacketBytes != 0) {
            snprintf(what, sizeof(what), "a notice of %d bytes in buffer %d of %llu bytes (not whole %u-byte packets within it)",
                     static_cast<int>(length), static_cast<int>(index),
                     static_cast<unsigned long long>(mBufferBytes[index]), kTsPacketBytes);
        } else {
            mHeld[index] = false;
            return true;
        }
    }
    return breach(what);
}

bool RemoteEngine::handle(Message& message) {
    const wire::Header& header = message.header;
    switch (header.kind) {
        case wire::kReply:
            return answer(message);
        case wire::kReplyPart:
            return answerPart(message);
        case wire::kNotify: {
            Parcel& obj = mNoteObj;
            if (header.a2 != 0 && obj.setData(message.payload, header.payloadBytes) != 0) return true;
            const Parcel* payload = header.a2 != 0 ? &obj : nullptr;
            if (header.a0 == MEDIA_TRANSCODER_INFO && header.a1 == MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER &&
                !takeBufferNotice(payload)) {
                return false;
            }
            size_t bound;
            {
                std::lock_guard<std::mutex> guard(mLock);
                mLastActivity = std::chrono::steady_clock::now();
                if (header.a0 == MEDIA_TRANSCODER_COMPLETE || header.a0 == MEDIA_TRANSCODER_ERROR) mStarted = false;
                bound = std::max(kMinQueueBound, kQueuedPerBuffer * mHeld.size());
            }
            if (mHost.queued() >= bound) return breach("more notifications than the client's thread has room for");
            mHost.postSent(header.a0, header.a1, payload, header.stampNs);
            return true;
        }
        case wire::kDiscardQueued:
            if (!mayDiscard(header.a0, header.a1)) {
                char what[96];
                snprintf(what, sizeof(what), "notifications (%d, %d) withdrawn while the transcoding runs",
                         static_cast<int>(header.a0), static_cast<int>(header.a1));
                return breach(what);
            }
            mHost.discardQueued(header.a0, header.a1);
            return true;
        case wire::kReleaseListener: {
            bool running;
            {
                std::lock_guard<std::mutex> guard(mLock);
                running = mStarted && mEnding == 0;
            }
            // The listener goes with a reset, not from under a running
            // transcoding, which would then never be heard of again.
            if (running) return breach("the listener withdrawn while the transcoding runs");
            mHost.releaseListener();
            return true;
        }
        case wire::kReady: {
            {
                std::lock_guard<std::mutex> guard(mLock);
                mReady = true;
            }
            mCond.notify_all();
            return true;
        }
        case wire::kConfinementStop:
            confinementStopped(message);
            return true;
        case wire::kLog: {
            const char* tag = reinterpret_cast<const char*>(message.payload);
            const size_t tagBytes = strnlen(tag, header.payloadBytes);
            if (tagBytes >= header.payloadBytes) return true;
            logServiceLine(header.a0, tag + tagBytes + 1, header.payloadBytes - tagBytes - 1);
            return true;
        }
        default:
            return false;
    }
}

bool RemoteEngine::answer(const Message& message) {
    const wire::Header& reply = message.header;
    bool awaited = false;
    bool stray = false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        for (Call* call : mCalls) {
            if (call->seq != reply.seq || call->answered) continue;
            if (call->payload != nullptr && call->payload->size() + reply.payloadBytes <= call->payloadRoom) {
                call->payload->insert(call->payload->end(), message.payload, message.payload + reply.payloadBytes);
            } else if (reply.payloadBytes != 0) {
                stray = true;
                break;
            }
            call->answered = true;
            call->status = reply.a0;
            call->value = reply.value;
            call->flags = reply.flags;
            awaited = true;
            // Running from the reply on: what the service sends after it is
            // read as sent to a running transcoding.
            if (call->kind == wire::kStart && reply.a0 == 0) mStarted = true;
            break;
        }
        mLastActivity = std::chrono::steady_clock::now();
    }
    if (stray) return breach("a reply with a payload to a call that takes none");
    if (!awaited) {
        char what[64];
        snprintf(what, sizeof(what), "a reply to no call awaited (seq %u)", static_cast<unsigned>(reply.seq));
        return breach(what);
    }
    mCond.notify_all();
    return true;
}

// A piece of a long answer: only to a call that takes one, within the room
// it made.
bool RemoteEngine::answerPart(const Message& message) {
    const wire::Header& part = message.header;
    {
        std::lock_guard<std::mutex> guard(mLock);
        for (Call* call : mCalls) {
            if (call->seq != part.seq || call->answered) continue;
            if (call->kind != wire::kSubtitles || call->payload == nullptr ||
                call->payload->size() + part.payloadBytes > call->payloadRoom) {
                break;
            }
            call->payload->insert(call->payload->end(), message.payload, message.payload + part.payloadBytes);
            mLastActivity = std::chrono::steady_clock::now();
            return true;
        }
    }
    return breach("a piece of an answer to no call that takes one, or beyond its room");
}

void RemoteEngine::serviceGone() {
    bool notStarted;
    {
        std::lock_guard<std::mutex> guard(mLock);
        notStarted = !mReady && !mClosing && !mReaped;
        if (notStarted) mReaped = true;
    }
    // Told before launch hears of it, so that the failure is on record by
    // the time the application's call answers.
    int status = 0;
    if (notStarted && waitService(mPid, std::chrono::milliseconds(1000), &status)) {
        startFailed(mPath + " (pid " + std::to_string(mPid) + ") " + describeEnd(status));
    }
    bool closing;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mDead = true;
        closing = mClosing;
        // A call answered before the end keeps its answer.
        for (Call* call : mCalls) {
            if (call->answered) continue;
            call->answered = true;
            call->status = DEAD_OBJECT;
        }
    }
    mCond.notify_all();
    if (closing || notStarted) return;
    // The end of the socket came first; the process follows at once, or is
    // ended (it may have closed its end and lived on).
    reap(std::chrono::milliseconds(1000));
    Parcel reason;
    reason.writeInt32(MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR);
    mHost.post(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED, &reason);
}

void RemoteEngine::reap(std::chrono::milliseconds grace) {
    if (mPid < 0) return;
    bool closing;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mReaped) return;
        mReaped = true;
        closing = mClosing;
    }
    reapService(mPid, grace, closing);
}

void RemoteEngine::reapLater(std::chrono::milliseconds grace) {
    if (mPid < 0) return;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mReaped) return;
        mReaped = true;
    }
    // The service is already on its way out; the kernel's teardown of it
    // need not hold whoever let go of the client.
    try {
        std::thread([pid = mPid, grace] { reapService(pid, grace, true); }).detach();
    } catch (const std::system_error&) {
        reapService(mPid, grace, true);
    }
}

bool RemoteEngine::waitService(pid_t pid, std::chrono::milliseconds grace, int* status) {
    pid_t got;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while ((got = waitpid(pid, status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (got == 0) {
        kill(pid, SIGKILL);
        do {
            got = waitpid(pid, status, 0);
        } while (got < 0 && errno == EINTR);
    }
    return got == pid;  // else reaped elsewhere (SIGCHLD ignored): nothing to tell
}

void RemoteEngine::reapService(pid_t pid, std::chrono::milliseconds grace, bool expected) {
    int status = 0;
    if (!waitService(pid, grace, &status)) return;
    // Ended on purpose and in order: nothing to tell.
    if (expected && ((WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)))
        return;
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "transcoder service (pid %d) %s", static_cast<int>(pid),
                        describeEnd(status).c_str());
}

}  // namespace transcoder_client
}  // namespace android
