#include "Sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace android {
namespace transcoder_client {
namespace {

// What a child had before confining itself: made by the parent, as the
// service gets its socket and descriptors from its client.
struct Held {
    std::string dir;   // the parent's scratch folder
    std::string file;  // a file in it, with kFileText
    int pipe[2] = {-1, -1};
    int channel[2] = {-1, -1};  // a socketpair; [1] carries the memfd
    int memfd = -1;
};

constexpr char kFileText[] = "kept";
constexpr char kShared[] = "written from inside";
constexpr size_t kMemfdSize = 1 << 20;

// Exit codes of a child that did not get as far as its call.
constexpr int kNotConfined = 90;
constexpr int kFailed = 91;

enum class End { Exits0, KilledBySigsys };

struct Case {
    const char* name;
    End expected;
    int (*run)(const Held&);  // after confineService(); answers the exit code
    // Before confineService(), in the child; 0 to go on.
    int (*prepare)(const Held&) = nullptr;
    // In the parent, once the child has ended.
    void (*check)(const Held&) = nullptr;
};

// --- forbidden ------------------------------------------------------------

int openForWriting(const Held& held) {
    const std::string path = held.dir + "/x";
    return open(path.c_str(), O_WRONLY | O_CREAT, 0600) >= 0 ? 0 : kFailed;
}

void nothingCreated(const Held& held) {
    struct stat st;
    EXPECT_NE(0, stat((held.dir + "/x").c_str(), &st)) << "the file was made";
}

int openatReadOnly(const Held& held) { return openat(AT_FDCWD, held.file.c_str(), O_RDONLY) >= 0 ? 0 : kFailed; }

#ifdef SYS_open
int rawOpen(const Held& held) { return syscall(SYS_open, held.file.c_str(), O_RDONLY) >= 0 ? 0 : kFailed; }
#endif

int inetSocket(const Held&) { return socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 0 : kFailed; }

int unixSocketpair(const Held&) {
    int fds[2];
    return socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0 ? 0 : kFailed;
}

int forkProcess(const Held&) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    return pid > 0 && waitpid(pid, nullptr, 0) == pid ? 0 : kFailed;
}

int spawnTrue(const Held&) {
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return kFailed;
    return waitpid(pid, nullptr, 0) == pid ? 0 : kFailed;
}

int vforkProcess(const Held&) {
    const pid_t pid = vfork();
    if (pid == 0) _exit(0);
    return pid > 0 && waitpid(pid, nullptr, 0) == pid ? 0 : kFailed;
}

int execTrue(const Held&) {
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    execve("/bin/true", argv, environ);
    return kFailed;
}

int unlinkFile(const Held& held) { return unlink(held.file.c_str()) == 0 ? 0 : kFailed; }

void fileKept(const Held& held) {
    struct stat st;
    EXPECT_EQ(0, stat(held.file.c_str(), &st)) << held.file << " is gone";
}

// A thread started before the filter is confined as well, and its call ends
// the whole process.
std::thread earlier;
int releaseEarlier = -1;

int startEarlierThread(const Held& held) {
    int gate[2];
    if (pipe(gate) != 0) return kFailed;
    releaseEarlier = gate[1];
    const std::string path = held.file;
    earlier = std::thread([fd = gate[0], path] {
        char byte;
        if (read(fd, &byte, 1) == 1) (void)open(path.c_str(), O_RDONLY);
    });
    return 0;
}

int earlierThreadOpens(const Held&) {
    if (write(releaseEarlier, "g", 1) != 1) return kFailed;
    earlier.join();
    return 0;
}

// --- allowed --------------------------------------------------------------

int threads(const Held&) {
    std::atomic<int> ran{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < 8; ++i) pool.emplace_back([&ran] { ++ran; });
    for (auto& t : pool) t.join();
    return ran == 8 ? 0 : kFailed;
}

int largeBlocks(const Held&) {
    for (int round = 0; round < 4; ++round) {
        std::vector<void*> blocks;
        for (size_t size = 1 << 16; size <= (64u << 20); size <<= 2) {
            void* block = malloc(size);
            if (block == nullptr) return kFailed;
            memset(block, round, size);
            blocks.push_back(block);
        }
        for (void* block : blocks) free(block);
    }
    return 0;
}

// Decoder threads allocate and free a lot: glibc's per-thread arenas grow and
// shrink their heaps.
int threadsAllocating(const Held&) {
    std::vector<std::thread> pool;
    std::atomic<int> failed{0};
    for (int i = 0; i < 6; ++i) {
        pool.emplace_back([&failed] {
            for (int round = 0; round < 8; ++round) {
                std::vector<void*> blocks;
                for (int n = 0; n < 2000; ++n) {
                    void* block = malloc(4096 + 16 * (n % 64));
                    if (block == nullptr)
                        ++failed;
                    else
                        memset(block, n, 64);
                    blocks.push_back(block);
                }
                void* large = malloc(8 << 20);
                if (large == nullptr)
                    ++failed;
                else
                    memset(large, 1, 8 << 20);
                free(large);
                for (void* block : blocks) free(block);
            }
        });
    }
    for (auto& t : pool) t.join();
    return failed == 0 ? 0 : kFailed;
}

int anonymousMapping(const Held&) {
    const size_t size = 16 << 20;
    void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return kFailed;
    memset(region, 0x5a, size);
    return munmap(region, size) == 0 ? 0 : kFailed;
}

int pipeRoundTrip(const Held& held) {
    const char out[] = "through the pipe";
    char in[sizeof out] = {};
    if (write(held.pipe[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) return kFailed;
    if (read(held.pipe[0], in, sizeof in) != static_cast<ssize_t>(sizeof in)) return kFailed;
    return memcmp(in, out, sizeof out) == 0 ? 0 : kFailed;
}

int receivedMemfd(const Held& held) {
    char tag;
    iovec iov{&tag, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(held.channel[0], &msg, MSG_CMSG_CLOEXEC) != 1) return kFailed;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) return kFailed;
    int fd;
    memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    void* shared = mmap(nullptr, kMemfdSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (shared == MAP_FAILED) return kFailed;
    memcpy(shared, kShared, sizeof kShared);
    return munmap(shared, kMemfdSize) == 0 && close(fd) == 0 ? 0 : kFailed;
}

void sharedBytesSeen(const Held& held) {
    char seen[sizeof kShared] = {};
    ASSERT_EQ(static_cast<ssize_t>(sizeof seen), pread(held.memfd, seen, sizeof seen, 0));
    EXPECT_STREQ(kShared, seen);
}

int clockAffinityPoll(const Held& held) {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return kFailed;
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 1) return kFailed;
    if (write(held.pipe[1], "p", 1) != 1) return kFailed;
    pollfd ready{held.pipe[0], POLLIN, 0};
    return poll(&ready, 1, 1000) == 1 && (ready.revents & POLLIN) ? 0 : kFailed;
}

#ifdef SYS_clone3
// Refused as absent, so that the C library falls back to clone.
int clone3Refused(const Held&) { return syscall(SYS_clone3, nullptr, 0) == -1 && errno == ENOSYS ? 0 : kFailed; }
#endif

int localTime(const Held&) {
    const time_t now = time(nullptr);
    tm local;
    return localtime_r(&now, &local) != nullptr ? 0 : kFailed;
}

int nothing(const Held&) { return 0; }

const Case kCases[] = {
    {"OpenForWriting", End::KilledBySigsys, openForWriting, nullptr, nothingCreated},
    {"OpenatReadOnly", End::KilledBySigsys, openatReadOnly},
#ifdef SYS_open
    {"RawOpen", End::KilledBySigsys, rawOpen},
#endif
    {"InetSocket", End::KilledBySigsys, inetSocket},
    {"Socketpair", End::KilledBySigsys, unixSocketpair},
    {"Fork", End::KilledBySigsys, forkProcess},
    {"Vfork", End::KilledBySigsys, vforkProcess},
    {"PosixSpawn", End::KilledBySigsys, spawnTrue},
    {"Execve", End::KilledBySigsys, execTrue},
    {"Unlink", End::KilledBySigsys, unlinkFile, nullptr, fileKept},
    {"ThreadFromBefore", End::KilledBySigsys, earlierThreadOpens, startEarlierThread},
    {"Threads", End::Exits0, threads},
    {"LargeBlocks", End::Exits0, largeBlocks},
    {"ThreadsAllocating", End::Exits0, threadsAllocating},
    {"AnonymousMapping", End::Exits0, anonymousMapping},
    {"InheritedPipe", End::Exits0, pipeRoundTrip},
    {"ReceivedMemfd", End::Exits0, receivedMemfd, nullptr, sharedBytesSeen},
    {"ClockAffinityPoll", End::Exits0, clockAffinityPoll},
#ifdef SYS_clone3
    {"Clone3Refused", End::Exits0, clone3Refused},
#endif
    {"LocalTime", End::Exits0, localTime},
    {"Nothing", End::Exits0, nothing},
};

std::string describe(int status) {
    if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    return "status " + std::to_string(status);
}

class Confined : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        char dir[] = "/tmp/sandbox_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        held_.dir = dir;
        held_.file = held_.dir + "/kept";
        const int fd = open(held_.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(sizeof kFileText), write(fd, kFileText, sizeof kFileText));
        close(fd);
        ASSERT_EQ(0, pipe2(held_.pipe, O_CLOEXEC));
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, held_.channel));
        held_.memfd = memfd_create("sandbox_test", MFD_CLOEXEC);
        ASSERT_GE(held_.memfd, 0);
        ASSERT_EQ(0, ftruncate(held_.memfd, kMemfdSize));
        sendMemfd();
    }

    void TearDown() override {
        for (int fd : {held_.pipe[0], held_.pipe[1], held_.channel[0], held_.channel[1], held_.memfd}) {
            if (fd >= 0) close(fd);
        }
        unlink((held_.dir + "/x").c_str());
        unlink(held_.file.c_str());
        rmdir(held_.dir.c_str());
    }

    // Queued before the child starts, as a client hands the output over.
    void sendMemfd() {
        char tag = 'm';
        iovec iov{&tag, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cmsg), &held_.memfd, sizeof(int));
        ASSERT_EQ(1, sendmsg(held_.channel[1], &msg, 0));
    }

    Held held_;
};

// Runs body in a child, which confines itself first unless told not to; a
// child that hangs is killed and reported. Answers its wait status.
template <typename Body>
::testing::AssertionResult runChild(Body body, int* status) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
    if (pid == 0) {
        alarm(10);
        _exit(body());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid) return ::testing::AssertionSuccess();
        if (done < 0) return ::testing::AssertionFailure() << "waitpid: " << strerror(errno);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return ::testing::AssertionFailure() << "the child hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_P(Confined, EndsAsExpected) {
    const Case& c = GetParam();
    const Held& held = held_;
    int status = 0;
    ASSERT_TRUE(runChild(
        [&c, &held] {
            if (c.prepare != nullptr && c.prepare(held) != 0) return kFailed;
            if (confineService() != 0) return kNotConfined;
            return c.run(held);
        },
        &status));
    if (c.expected == End::KilledBySigsys) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << describe(status);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    }
    if (c.check != nullptr) c.check(held);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, Confined, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Sandbox, ConfineAnswersZero) {
    int status = 0;
    ASSERT_TRUE(runChild([] { return -confineService(); }, &status));
    ASSERT_TRUE(WIFEXITED(status)) << describe(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "confineService() answered -" << WEXITSTATUS(status) << " ("
                                      << strerror(WEXITSTATUS(status)) << ")";
}

}  // namespace
}  // namespace transcoder_client
}  // namespace android
