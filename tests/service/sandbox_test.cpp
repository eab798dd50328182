/*
 * Checks what a process can still do after confineService(): each case forks a child that may
 * prepare something, confines itself and then makes its calls, and the parent judges how the child
 * ended. A refused call must end the child with SIGSYS and, unless SIGSYS was blocked, leave
 * exactly one packet naming the call on the socket; an allowed one must exit 0 or abort as usual
 * and leave no packet. The fixture builds the descriptors, files and bystander process in the
 * parent before the fork, so that the parent can look afterwards whether a refused call had any
 * effect. Separate tests compare the call names with libseccomp's and read the identity of a
 * confined child from /proc.
 */
#include "Sandbox.h"

#include "CallNames.h"
#include "remote/Protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn and execve below are handed it.
extern char** environ;

namespace android {
namespace transcoder_client {
namespace {

// What a child had before confining itself: made by the parent, as the
// service gets its socket and descriptors from its client.
// The channel comes first, so that the others lie above it, where the
// confinement looks for what its client handed over.
struct Held {
    std::string dir;   // the parent's scratch folder (0700)
    std::string file;  // a file in it, with kFileText (0600: only root opens it)
    std::string log;   // another, with kFileText, the child's stderr where a case asks
    // The child confines itself around [0]. The parent reads the reports from [1], which the child
    // also inherits and so can misuse in a case.
    int channel[2] = {-1, -1};  // a socketpair; [1] carries the memfd
    int source = -1;            // file, opened read-only by the parent
    // Both ends are non-blocking, so that looking into an empty pipe answers -1 at once and does
    // not wait.
    int pipe[2] = {-1, -1};
    int memfd = -1;
    pid_t victim = -1;  // another process, waiting to be killed at the end
    pid_t parent = -1;  // the test, noted before the child confines itself (getppid is refused)
};

// The sizes taken with sizeof count the terminating zero: the file holds 5 bytes, not 4.
constexpr char kFileText[] = "kept";
constexpr char kShared[] = "written from inside";
constexpr size_t kMemfdSize = 1 << 20;

// Exit codes of a child that did not get as far as its call.
constexpr int kNotConfined = 90;
// Also the answer when a call came back with an error. For a forbidden case that is a failure too:
// an ordinary error is not enough, the call has to end the process.
constexpr int kFailed = 91;

// How a child has to end. An exit with kNotConfined or kFailed matches none of these, so a child
// that broke down early cannot pass for one that was refused.
enum class End { Exits0, KilledBySigsys, KilledBySigabrt };

// The call a case is refused at, as the report names it: the kernel's name
// for what the C library calls on this architecture.
struct Refused {
    long nr;
    const char* name;
};
// Pastes and quotes the same word, so number and name cannot drift apart: OKU_REFUSED(openat)
// gives {__NR_openat, "openat"}. It does not compile for a call the architecture lacks, hence the
// conditions around some uses.
#define OKU_REFUSED(call) Refused{__NR_##call, #call}
// No call has a negative number, so -1 can stand for "no report is expected"; EndsAsExpected
// compares the number only.
constexpr Refused kUnreported = {-1, nullptr};
// Where the C library has a choice of calls, the one it makes here.
#ifdef __NR_unlink
constexpr Refused kUnlinkCall = OKU_REFUSED(unlink);
#else
constexpr Refused kUnlinkCall = OKU_REFUSED(unlinkat);
#endif
#ifdef __NR_readlink
constexpr Refused kReadlinkCall = OKU_REFUSED(readlink);
#else
constexpr Refused kReadlinkCall = OKU_REFUSED(readlinkat);
#endif
#ifdef __NR_vfork
constexpr Refused kVforkCall = OKU_REFUSED(vfork);
#else
constexpr Refused kVforkCall = OKU_REFUSED(clone);
#endif

// One row of the table. The functions are plain pointers without captures; whatever prepare leaves
// for run has to go through globals, and only prepare and run share a process. Allowed cases leave
// out the trailing fields.
struct Case {
    const char* name;
    End expected;
    int (*run)(const Held&);  // after confineService(); answers the exit code
    // Before confineService(), in the child; 0 to go on.
    int (*prepare)(const Held&) = nullptr;
    // In the parent, once the child has ended.
    void (*check)(const Held&) = nullptr;
        // What the report names, for a case ended by SIGSYS; kUnreported for a
    // call made with SIGSYS blocked, which the kernel then ends at once.
    Refused refused = {-1, nullptr};
};

// --- forbidden ------------------------------------------------------------

int openForWriting(const Held& held) {
    const std::string path = held.dir + "/x";
    // The C library's open() makes the openat call, which is why the table expects that name here.
    // Answering 0 on success makes a call that got through show up as "exited 0".
    return open(path.c_str(), O_WRONLY | O_CREAT, 0600) >= 0 ? 0 : kFailed;
}

void nothingCreated(const Held& held) {
    struct stat st;
    EXPECT_NE(0, stat((held.dir + "/x").c_str(), &st)) << "the file was made";
}

int openatReadOnly(const Held& held) { return openat(AT_FDCWD, held.file.c_str(), O_RDONLY) >= 0 ? 0 : kFailed; }

#ifdef SYS_open
// Goes around the C library, which would turn this into openat. Architectures without the old call
// skip the case.
int rawOpen(const Held& held) { return syscall(SYS_open, held.file.c_str(), O_RDONLY) >= 0 ? 0 : kFailed; }
#endif

int inetSocket(const Held&) { return socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 0 : kFailed; }

int unixSocketpair(const Held&) {
    int fds[2];
    return socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0 ? 0 : kFailed;
}

int forkProcess(const Held&) {
    // The C library forks through clone, the call that also starts threads. This case and Threads
    // together show that the two uses are told apart.
    const pid_t pid = fork();
    // Were the fork let through, the grandchild must not run on into the test's code; it leaves at
    // once and is reaped below.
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
    // A vfork child borrows its parent's memory and stack, so it may do nothing here but _exit.
    if (pid == 0) _exit(0);
    return pid > 0 && waitpid(pid, nullptr, 0) == pid ? 0 : kFailed;
}

int execTrue(const Held&) {
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    execve("/bin/true", argv, environ);
    // execve returns only when it failed, so this line is reached just when the call was answered
    // with an error.
    return kFailed;
}

int unlinkFile(const Held& held) { return unlink(held.file.c_str()) == 0 ? 0 : kFailed; }

void fileKept(const Held& held) {
    struct stat st;
    EXPECT_EQ(0, stat(held.file.c_str(), &st)) << held.file << " is gone";
}

// A thread started before the filter is confined as well, and its call ends
// the whole process. It is let go through a futex, which the filter allows
// (a pipe's write would be refused first, and on the wrong thread).
std::thread earlier;
// These are globals because the thread is started by prepare and released by run. Only the child
// starts it, and the child leaves through _exit, so the destructor of a thread still joinable does
// not run.
std::mutex earlierGate;
std::condition_variable earlierLetGo;
bool earlierMayGo = false;

int startEarlierThread(const Held& held) {
    const std::string path = held.file;
    // The path is copied into the thread, since this function returns long before the thread uses
    // it.
    earlier = std::thread([path] {
        std::unique_lock<std::mutex> lock(earlierGate);
        // The flag makes the order irrelevant: if the release comes before the thread gets here,
        // the wait does not block at all, and a spurious wakeup goes back to waiting.
        earlierLetGo.wait(lock, [] { return earlierMayGo; });
        (void)open(path.c_str(), O_RDONLY);
    });
    return 0;
}

int earlierThreadOpens(const Held&) {
    {
        std::lock_guard<std::mutex> guard(earlierGate);
        earlierMayGo = true;
    }
    earlierLetGo.notify_one();
    // The process is expected to end during this join. Coming back from it means that the older
    // thread's open was not fatal, and the 0 returned then fails the case.
    earlier.join();
    return 0;
}

// What a compromised service would try against its neighbours: each ends
// it, and its effect is not seen.
int killVictim(const Held& held) { return kill(held.victim, SIGKILL) == 0 ? 0 : kFailed; }

int tgkillVictim(const Held& held) {
    // The victim has a single thread, whose id equals the process id, so the same number serves
    // for both arguments.
    return syscall(SYS_tgkill, held.victim, held.victim, SIGKILL) == 0 ? 0 : kFailed;
}

#ifdef SYS_pidfd_open
int pidfdOfVictim(const Held& held) { return syscall(SYS_pidfd_open, held.victim, 0) >= 0 ? 0 : kFailed; }
#endif

// 19 is the weakest priority; victimAlive would notice the change from 0.
int reniceVictim(const Held& held) { return setpriority(PRIO_PROCESS, held.victim, 19) == 0 ? 0 : kFailed; }

void victimAlive(const Held& held) {
    int status = 0;
    // With WNOHANG, 0 means that the child exists and has not ended. This works because the victim
    // is a child of the test, not of the confined process.
    EXPECT_EQ(0, waitpid(held.victim, &status, WNOHANG)) << "the other process ended";
    // getpriority can rightly answer -1, so only errno tells an error from a value, and it has to
    // be cleared first. The expected 0 is the nice value the victim inherits from the test.
    errno = 0;
    EXPECT_EQ(0, getpriority(PRIO_PROCESS, held.victim)) << "its nice value changed";
    EXPECT_EQ(0, errno);
}

int prlimitParent(const Held& held) {
    // Had this gone through, the test process itself could no longer grow a file past 4096 bytes.
    const struct rlimit small = {4096, 4096};
    return prlimit(held.parent, RLIMIT_FSIZE, &small, nullptr) == 0 ? 0 : kFailed;
}

struct rlimit gParentFsize;

// Runs in the parent, so the limits read here are those of the process the child aimed at. SetUp
// noted them before the child began.
void parentLimitKept(const Held&) {
    struct rlimit now;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &now));
    EXPECT_EQ(gParentFsize.rlim_cur, now.rlim_cur);
    EXPECT_EQ(gParentFsize.rlim_max, now.rlim_max);
}

int fchmodSource(const Held& held) { return fchmod(held.source, 0777) == 0 ? 0 : kFailed; }
int fchownSource(const Held& held) { return fchown(held.source, 65534, 65534) == 0 ? 0 : kFailed; }
int fsetxattrSource(const Held& held) {
    return fsetxattr(held.source, "user.oku", "x", 1, 0) == 0 ? 0 : kFailed;
}
int futimensSource(const Held& held) { return futimens(held.source, nullptr) == 0 ? 0 : kFailed; }
int utimensatPath(const Held& held) { return utimensat(AT_FDCWD, held.file.c_str(), nullptr, 0) == 0 ? 0 : kFailed; }
// The descriptor is read-only, so the kernel alone would answer with an error. The case demands
// more: the filter has to act before the kernel looks at the descriptor.
int writeSource(const Held& held) { return write(held.source, "x", 1) == 1 ? 0 : kFailed; }
int ftruncateSource(const Held& held) { return ftruncate(held.source, 0) == 0 ? 0 : kFailed; }

struct stat gFileBefore;

// Compares against the state SetUp took after writing the file. The change time moves with mode,
// owner, attributes and timestamps alike, so it catches even a call that set a value to what it
// already was.
void fileUnchanged(const Held& held) {
    struct stat now;
    ASSERT_EQ(0, stat(held.file.c_str(), &now));
    EXPECT_EQ(gFileBefore.st_mode, now.st_mode);
    EXPECT_EQ(gFileBefore.st_uid, now.st_uid);
    EXPECT_EQ(gFileBefore.st_gid, now.st_gid);
    EXPECT_EQ(gFileBefore.st_size, now.st_size);
    EXPECT_EQ(gFileBefore.st_mtim.tv_sec, now.st_mtim.tv_sec);
    EXPECT_EQ(gFileBefore.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
    EXPECT_EQ(gFileBefore.st_ctim.tv_sec, now.st_ctim.tv_sec);
    EXPECT_EQ(gFileBefore.st_ctim.tv_nsec, now.st_ctim.tv_nsec);
    char value[8];
    // A negative answer means that the attribute is absent, or that the file system keeps none.
    EXPECT_GT(0, getxattr(held.file.c_str(), "user.oku", value, sizeof value)) << "an attribute was set";
}

// The child's stderr is the log file, as the service's was the application's.
int stderrIsLog(const Held& held) {
    const int fd = open(held.log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // This has to happen in prepare, because opening a path is refused later. The extra descriptor
    // is closed, so that only number 2 leads to the log.
    if (fd < 0 || dup2(fd, STDERR_FILENO) != STDERR_FILENO) return kFailed;
    close(fd);
    return 0;
}

// Unlike the source, this descriptor is open for writing, so the file's open mode does not stop
// the cut.
int ftruncateStderr(const Held&) { return ftruncate(STDERR_FILENO, 0) == 0 ? 0 : kFailed; }
int fchmodStderr(const Held&) { return fchmod(STDERR_FILENO, 0777) == 0 ? 0 : kFailed; }

void logKept(const Held& held) {
    struct stat now;
    ASSERT_EQ(0, stat(held.log.c_str(), &now));
    // The 5 bytes SetUp wrote must all be there, and no more: the child is not to write to its
    // stderr either.
    EXPECT_EQ(static_cast<off_t>(sizeof kFileText), now.st_size) << "the log was cut";
    EXPECT_EQ(0600u, now.st_mode & 07777);
}

int statPath(const Held& held) {
    struct stat info;
    return stat(held.file.c_str(), &info) == 0 ? 0 : kFailed;
}

// The form glibc's fstat takes, but with a path: it still names a file.
int fstatatPathWithEmptyFlag(const Held& held) {
    struct stat info;
    return fstatat(AT_FDCWD, held.file.c_str(), &info, AT_EMPTY_PATH) == 0 ? 0 : kFailed;
}

int fstatatFromHanded(const Held& held) {
    struct stat info;
    // The handed descriptor and the flag look just like an fstat of it, but an absolute path makes
    // the kernel ignore the descriptor and look up the other file.
    return fstatat(held.source, "/etc/passwd", &info, AT_EMPTY_PATH) == 0 ? 0 : kFailed;
}

int statxPath(const Held& held) {
    struct statx info;
    return statx(AT_FDCWD, held.file.c_str(), 0, STATX_BASIC_STATS, &info) == 0 ? 0 : kFailed;
}

int readlinkOfDescriptor(const Held& held) {
    char target[PATH_MAX];
    // This link would tell the path of a file that was handed over only as a descriptor.
    const std::string link = "/proc/self/fd/" + std::to_string(held.source);
    return readlink(link.c_str(), target, sizeof target) > 0 ? 0 : kFailed;
}

int sharedMemory(const Held&) { return shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600) >= 0 ? 0 : kFailed; }

#ifdef SYS_mq_open
int messageQueue(const Held&) {
    // The raw call takes the name without the leading slash that the C library's wrapper asks for
    // and strips.
    return syscall(SYS_mq_open, "oku_sandbox_test", O_RDWR | O_CREAT, 0600, nullptr) >= 0 ? 0 : kFailed;
}
#endif

int executableMapping(const Held&) {
    // Asks for executable memory in one step; madeExecutable takes the way round, through a
    // writable mapping.
    void* region = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return region != MAP_FAILED ? 0 : kFailed;
}

int madeExecutable(const Held&) {
    void* region = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return kFailed;
    // The mapping above is of the allowed kind, as anonymousMapping shows, so the report has to
    // name mprotect and not mmap.
    return mprotect(region, 4096, PROT_READ | PROT_EXEC) == 0 ? 0 : kFailed;
}

// As the service speaks to its client: sendmsg and recvmsg.
ssize_t sendByte(int fd, char byte) {
    // byte is this function's own copy, which lives until sendmsg returns.
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // MSG_NOSIGNAL turns a closed peer into an error, where SIGPIPE would otherwise end the
    // process and hide how the case went.
    return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

ssize_t receiveByte(int fd, char* byte) {
    iovec iov{byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Answers 0 once the peer has closed, so callers compare with 1 and not with "no error".
    return recvmsg(fd, &msg, 0);
}

// The call is the one the service may use on its channel, but on the other end of the pair: what
// counts is the descriptor, not just the call.
int sendOnAnotherSocket(const Held& held) { return sendByte(held.channel[1], 'x') == 1 ? 0 : kFailed; }

int writeToPipe(const Held& held) { return write(held.pipe[1], "x", 1) == 1 ? 0 : kFailed; }

void pipeEmpty(const Held& held) {
    char byte;
    // The parent still holds the write end, so an empty pipe answers -1; end of file, which would
    // be 0, cannot occur.
    EXPECT_EQ(-1, read(held.pipe[0], &byte, 1)) << "the write went through";
}

int readStdin(const Held&) {
    char byte;
    // End of file counts as success here, because stdin may well be empty or /dev/null; the read
    // as such is what must not happen.
    return read(STDIN_FILENO, &byte, 1) >= 0 ? 0 : kFailed;
}

int duplicate(const Held& held) { return dup(held.source) >= 0 ? 0 : kFailed; }

int becomeRootAgain(const Held&) { return setuid(0) == 0 ? 0 : kFailed; }

// A number no architecture has given a call yet: trapped all the same, and
// reported by its number alone.
constexpr long kUnassignedCall = 999;
// Without the filter the kernel would answer -1 for a number it does not know, and the child would
// exit with kFailed.
int unassignedCall(const Held&) { return syscall(kUnassignedCall) == 0 ? 0 : kFailed; }

// Several threads refused at once: one report, then the end.
int refusedOnManyThreads(const Held& held) {
    constexpr int kThreads = 6;
    // A countdown all threads spin on: the last one to arrive brings it to 0 and frees the rest
    // together, so that their refused calls fall as close to each other as possible. Blocking
    // would wake them one after another.
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> pool;
    for (int i = 0; i < kThreads; ++i) {
        pool.emplace_back([&waiting, &held] {
            --waiting;
            while (waiting.load() > 0) {
            }
            (void)openat(AT_FDCWD, held.file.c_str(), O_RDONLY);
        });
    }
    // The first refused call should end the process while this waits, so the line after it is
    // reached only when no call was fatal.
    for (auto& t : pool) t.join();
    return kFailed;
}

// --- allowed --------------------------------------------------------------

int threads(const Held&) {
    std::atomic<int> ran{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < 8; ++i) pool.emplace_back([&ran] { ++ran; });
    for (auto& t : pool) t.join();
    // Each thread adds one, so 8 shows that they all started and ran, not merely that creating
    // them reported no error.
    return ran == 8 ? 0 : kFailed;
}

int largeBlocks(const Held&) {
    for (int round = 0; round < 4; ++round) {
        std::vector<void*> blocks;
        // Six sizes, from 64 KiB in steps of four up to 64 MiB. glibc takes small blocks from its
        // heap and maps large ones, and freeing a mapped block can raise that border, so later
        // rounds may go another way than the first.
        for (size_t size = 1 << 16; size <= (64u << 20); size <<= 2) {
            void* block = malloc(size);
            if (block == nullptr) return kFailed;
            // Touches the pages, since untouched memory may not be backed at all yet.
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
                    // Sizes run from 4096 to 5104 bytes, about 9.2 MB for the 2000 blocks of a
                    // round. glibc grows a thread's heap with mprotect, so the filter has to let
                    // that call pass as long as it does not ask for execution.
                    void* block = malloc(4096 + 16 * (n % 64));
                    if (block == nullptr)
                        ++failed;
                    else
                        memset(block, n, 64);
                    // A null block is counted above and stored all the same; freeing null does
                    // nothing.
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

// A file only root could open, handed over before the service gave root up.
int handedSource(const Held& held) {
    char in[sizeof kFileText] = {};
    // Reads one whole copy of the text with its terminating zero; fewer bytes would leave the
    // comparison below looking at zeros.
    if (read(held.source, in, sizeof in) != static_cast<ssize_t>(sizeof in)) return kFailed;
    if (memcmp(in, kFileText, sizeof in) != 0) return kFailed;
    // Goes back to offset 1 and reads a single byte, the 'e' of "kept", which shows that seeking
    // really moved the position.
    if (lseek(held.source, 1, SEEK_SET) != 1 || read(held.source, in, 1) != 1 || in[0] != kFileText[1]) return kFailed;
    struct stat info;
    if (fstat(held.source, &info) != 0 || info.st_size != static_cast<off_t>(sizeof kFileText)) return kFailed;
    const int flags = fcntl(held.source, F_GETFL);
    // Setting the flag has no effect on reading a regular file; it is here to exercise both the
    // reading and the writing form of fcntl.
    if (flags < 0 || fcntl(held.source, F_SETFL, flags | O_NONBLOCK) != 0) return kFailed;
    return close(held.source) == 0 ? 0 : kFailed;
}

int receivedMemfd(const Held& held) {
    char tag;
    iovec iov{&tag, 1};
    // The CMSG macros treat this buffer as cmsghdr records, so a plain char array's alignment
    // would not do.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // SetUp queued the message before the fork, so it is already waiting. The flag closes the
    // received descriptor on exec from the moment it exists.
    if (recvmsg(held.channel[0], &msg, MSG_CMSG_CLOEXEC) != 1) return kFailed;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) return kFailed;
    int fd;
    // Copied bytewise, because the data area is not promised to be aligned for an int.
    memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    void* shared = mmap(nullptr, kMemfdSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (shared == MAP_FAILED) return kFailed;
    // MAP_SHARED carries these bytes to the parent, which finds them through its own descriptor in
    // sharedBytesSeen. The terminating zero goes along, so they can be compared as a string there.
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
    // One millisecond: long enough to enter the kernel, short enough not to slow the table.
    const timespec pause = {0, 1000000};
    if (nanosleep(&pause, nullptr) != 0) return kFailed;
    pollfd ready{held.source, POLLIN, 0};
    // A regular file always polls as readable, so this answers at once and the timeout of a second
    // does not run.
    return poll(&ready, 1, 1000) == 1 && (ready.revents & POLLIN) ? 0 : kFailed;
}

// What abort() and the C library's own thread signals use.
volatile sig_atomic_t gSignalled = 0;

int catchUsr1(const Held&) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    // The handler does nothing but set a flag of the one type the language lets a signal handler
    // write freely.
    action.sa_handler = [](int) { gSignalled = 1; };
    return sigaction(SIGUSR1, &action, nullptr) == 0 ? 0 : kFailed;
}

// raise() returns only after the handler has run, so the flag can be read in the same expression.
// It also shows that a process may still signal itself while signalling another is refused.
int signalsItself(const Held&) { return raise(SIGUSR1) == 0 && gSignalled == 1 ? 0 : kFailed; }

int aborts(const Held&) {
    // Does not return, so there is no exit code. The case expects an ordinary SIGABRT: a refusal
    // on the way would end the child with SIGSYS instead.
    abort();
}

int runsAsSelf(const Held&) { return getpid() > 0 && syscall(SYS_gettid) > 0 ? 0 : kFailed; }

#ifdef SYS_clone3
// Refused as absent, so that the C library falls back to clone.
int clone3Refused(const Held&) { return syscall(SYS_clone3, nullptr, 0) == -1 && errno == ENOSYS ? 0 : kFailed; }
#endif

int localTime(const Held&) {
    const time_t now = time(nullptr);
    tm local;
    // The zone may have to be read from a file, and opening one here would end the child. Passing
    // shows that nothing had to be opened at this point.
    return localtime_r(&now, &local) != nullptr ? 0 : kFailed;
}

// The baseline: confinement and the exit itself work. If this fails, the other allowed cases fail
// for the same reason.
int nothing(const Held&) { return 0; }

// The first field becomes part of the test's name, so it has to be unique and made of letters and
// digits only. A new forbidden case needs its refused call as the last field; left out, the test
// expects no report at all.
const Case kCases[] = {
    {"OpenForWriting", End::KilledBySigsys, openForWriting, nullptr, nothingCreated, OKU_REFUSED(openat)},
    {"OpenatReadOnly", End::KilledBySigsys, openatReadOnly, nullptr, nullptr, OKU_REFUSED(openat)},
#ifdef SYS_open
    {"RawOpen", End::KilledBySigsys, rawOpen, nullptr, nullptr, OKU_REFUSED(open)},
#endif
    {"InetSocket", End::KilledBySigsys, inetSocket, nullptr, nullptr, OKU_REFUSED(socket)},
    {"Socketpair", End::KilledBySigsys, unixSocketpair, nullptr, nullptr, OKU_REFUSED(socketpair)},
    {"Fork", End::KilledBySigsys, forkProcess, nullptr, nullptr, OKU_REFUSED(clone)},
    {"Vfork", End::KilledBySigsys, vforkProcess, nullptr, nullptr, kVforkCall},
    // glibc's posix_spawn blocks every signal around its clone.
    {"PosixSpawn", End::KilledBySigsys, spawnTrue, nullptr, nullptr, kUnreported},
    {"Execve", End::KilledBySigsys, execTrue, nullptr, nullptr, OKU_REFUSED(execve)},
    {"Unlink", End::KilledBySigsys, unlinkFile, nullptr, fileKept, kUnlinkCall},
    {"KillAnotherProcess", End::KilledBySigsys, killVictim, nullptr, victimAlive, OKU_REFUSED(kill)},
    {"TgkillAnotherProcess", End::KilledBySigsys, tgkillVictim, nullptr, victimAlive, OKU_REFUSED(tgkill)},
#ifdef SYS_pidfd_open
    {"PidfdOfAnotherProcess", End::KilledBySigsys, pidfdOfVictim, nullptr, victimAlive, OKU_REFUSED(pidfd_open)},
#endif
    {"SetpriorityOfAnotherProcess", End::KilledBySigsys, reniceVictim, nullptr, victimAlive, OKU_REFUSED(setpriority)},
    {"PrlimitParent", End::KilledBySigsys, prlimitParent, nullptr, parentLimitKept, OKU_REFUSED(prlimit64)},
    {"FchmodSource", End::KilledBySigsys, fchmodSource, nullptr, fileUnchanged, OKU_REFUSED(fchmod)},
    {"FchownSource", End::KilledBySigsys, fchownSource, nullptr, fileUnchanged, OKU_REFUSED(fchown)},
    {"FsetxattrSource", End::KilledBySigsys, fsetxattrSource, nullptr, fileUnchanged, OKU_REFUSED(fsetxattr)},
    {"FutimensSource", End::KilledBySigsys, futimensSource, nullptr, fileUnchanged, OKU_REFUSED(utimensat)},
    {"UtimensatPath", End::KilledBySigsys, utimensatPath, nullptr, fileUnchanged, OKU_REFUSED(utimensat)},
    {"WriteSource", End::KilledBySigsys, writeSource, nullptr, fileUnchanged, OKU_REFUSED(write)},
    {"FtruncateSource", End::KilledBySigsys, ftruncateSource, nullptr, fileUnchanged, OKU_REFUSED(ftruncate)},
    {"FtruncateStderr", End::KilledBySigsys, ftruncateStderr, stderrIsLog, logKept, OKU_REFUSED(ftruncate)},
    {"FchmodStderr", End::KilledBySigsys, fchmodStderr, stderrIsLog, logKept, OKU_REFUSED(fchmod)},
    {"StatPath", End::KilledBySigsys, statPath, nullptr, nullptr, OKU_REFUSED(newfstatat)},
    {"FstatatPathWithEmptyPathFlag", End::KilledBySigsys, fstatatPathWithEmptyFlag, nullptr, nullptr, OKU_REFUSED(newfstatat)},
    {"FstatatAbsolutePathFromHanded", End::KilledBySigsys, fstatatFromHanded, nullptr, nullptr, OKU_REFUSED(newfstatat)},
    {"StatxPath", End::KilledBySigsys, statxPath, nullptr, nullptr, OKU_REFUSED(statx)},
    {"ReadlinkOfDescriptor", End::KilledBySigsys, readlinkOfDescriptor, nullptr, nullptr, kReadlinkCall},
    {"SharedMemory", End::KilledBySigsys, sharedMemory, nullptr, nullptr, OKU_REFUSED(shmget)},
#ifdef SYS_mq_open
    {"MessageQueue", End::KilledBySigsys, messageQueue, nullptr, nullptr, OKU_REFUSED(mq_open)},
#endif
    {"ExecutableMapping", End::KilledBySigsys, executableMapping, nullptr, nullptr, OKU_REFUSED(mmap)},
    {"MadeExecutable", End::KilledBySigsys, madeExecutable, nullptr, nullptr, OKU_REFUSED(mprotect)},
    {"SendOnAnotherSocket", End::KilledBySigsys, sendOnAnotherSocket, nullptr, nullptr, OKU_REFUSED(sendmsg)},
    {"WriteToAHandedPipe", End::KilledBySigsys, writeToPipe, nullptr, pipeEmpty, OKU_REFUSED(write)},
    {"ReadStdin", End::KilledBySigsys, readStdin, nullptr, nullptr, OKU_REFUSED(read)},
    {"Dup", End::KilledBySigsys, duplicate, nullptr, nullptr, OKU_REFUSED(dup)},
    {"SetuidRoot", End::KilledBySigsys, becomeRootAgain, nullptr, nullptr, OKU_REFUSED(setuid)},
    {"UnassignedCall", End::KilledBySigsys, unassignedCall, nullptr, nullptr, Refused{kUnassignedCall, nullptr}},
    {"RefusedOnManyThreads", End::KilledBySigsys, refusedOnManyThreads, nullptr, nullptr, OKU_REFUSED(openat)},
    {"ThreadFromBefore", End::KilledBySigsys, earlierThreadOpens, startEarlierThread, nullptr, OKU_REFUSED(openat)},
    {"Threads", End::Exits0, threads},
    {"LargeBlocks", End::Exits0, largeBlocks},
    {"ThreadsAllocating", End::Exits0, threadsAllocating},
    {"AnonymousMapping", End::Exits0, anonymousMapping},
    {"HandedSource", End::Exits0, handedSource},
    {"ReceivedMemfd", End::Exits0, receivedMemfd, nullptr, sharedBytesSeen},
    {"ClockAffinityPoll", End::Exits0, clockAffinityPoll},
#ifdef SYS_clone3
    {"Clone3Refused", End::Exits0, clone3Refused},
#endif
    {"LocalTime", End::Exits0, localTime},
    {"SignalsItself", End::Exits0, signalsItself, catchUsr1},
    {"Aborts", End::KilledBySigabrt, aborts},
    {"OwnIds", End::Exits0, runsAsSelf},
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
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char dir[] = "/tmp/sandbox_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        held_.dir = dir;
        held_.parent = getpid();
        held_.file = held_.dir + "/kept";
        held_.log = held_.dir + "/log";
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, held_.channel));
        for (const std::string& path : {held_.file, held_.log}) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(static_cast<ssize_t>(sizeof kFileText), write(fd, kFileText, sizeof kFileText));
            close(fd);
        }
        held_.source = open(held_.file.c_str(), O_RDONLY | O_CLOEXEC);
        // Holds the order that Held asks for; a descriptor below the channel would not be taken
        // for one handed over by the client.
        ASSERT_GT(held_.source, held_.channel[0]);
        // Taken after the writing is done and before the child exists, so any later difference
        // comes from the case.
        ASSERT_EQ(0, stat(held_.file.c_str(), &gFileBefore));
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &gParentFsize));
        ASSERT_EQ(0, pipe2(held_.pipe, O_CLOEXEC | O_NONBLOCK));
        held_.memfd = memfd_create("sandbox_test", MFD_CLOEXEC);
        ASSERT_GE(held_.memfd, 0);
        // A new memfd is empty, and touching a mapping beyond its end would raise SIGBUS in the
        // child.
        ASSERT_EQ(0, ftruncate(held_.memfd, kMemfdSize));
        sendMemfd();
        // Text still in a buffer would be copied by the fork and could come out twice.
        fflush(nullptr);
        held_.victim = fork();
        ASSERT_GE(held_.victim, 0);
        if (held_.victim == 0) {
            alarm(60);  // never outlives a test binary killed mid-case
            // pause() returns after a handled signal, so it is repeated; the victim must not fall
            // through into the test.
            for (;;) pause();
        }
    }

    void TearDown() override {
        // TearDown also runs when SetUp gave up halfway. The victim could then still be -1, and
        // kill(-1) would signal each process the test has permission for.
        if (held_.victim > 0) {
            kill(held_.victim, SIGKILL);
            waitpid(held_.victim, nullptr, 0);
        }
        for (int fd : {held_.pipe[0], held_.pipe[1], held_.channel[0], held_.channel[1], held_.memfd, held_.source}) {
            if (fd >= 0) close(fd);
        }
        // Is there only when a forbidden open went through; rmdir below needs the folder to be
        // empty.
        unlink((held_.dir + "/x").c_str());
        unlink(held_.file.c_str());
        unlink(held_.log.c_str());
        rmdir(held_.dir.c_str());
    }

    // Queued before the child starts, as a client hands the output over.
    void sendMemfd() {
        // A stream of descriptors needs at least one ordinary byte to travel with; receivedMemfd
        // checks for exactly this one.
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
        // CMSG_LEN is the header plus the data without padding, while the buffer is sized with
        // CMSG_SPACE, which includes it.
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cmsg), &held_.memfd, sizeof(int));
        // Sent on [1], so it waits at [0], the child's end.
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
        // Set before the body, so before the filter. It fires well ahead of the parent's 20
        // seconds: a child stuck in a call normally ends by SIGALRM and shows up in its status,
        // and the deadline is the second net.
        alarm(10);
        // Not exit(): the child must not run the test program's exit handlers or flush buffers it
        // shares with the parent's copy. The body's answer becomes the exit code.
        _exit(body());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // Polls rather than blocks, so that the deadline below gets its turn.
        const pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid) return ::testing::AssertionSuccess();
        if (done < 0) return ::testing::AssertionFailure() << "waitpid: " << strerror(errno);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child, so that it does not stay behind as a zombie.
            waitpid(pid, status, 0);
            return ::testing::AssertionFailure() << "the child hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// What the child said on its socket before it ended: each packet's header
// and payload.
struct Packet {
    wire::Header header;
    std::string payload;
};

std::vector<Packet> packetsFrom(int fd) {
    std::vector<Packet> packets;
    for (;;) {
        Packet packet;
        char payload[wire::kMaxPayload];
        // Splits one packet in two: the header first, the rest into payload. The socket keeps
        // packet borders, so one recvmsg never mixes two reports.
        iovec iov[2] = {{&packet.header, sizeof packet.header}, {payload, sizeof payload}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        // The parent holds the child's end open as well, so the end of the child brings no end of
        // file. Not waiting is what ends the loop: with nothing queued the answer is -1.
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) return packets;
        EXPECT_GE(static_cast<size_t>(n), sizeof packet.header) << "a packet shorter than its header";
        if (static_cast<size_t>(n) < sizeof packet.header) return packets;
        // The length comes from what arrived, not from what the header claims; the next line then
        // compares the two.
        packet.payload.assign(payload, static_cast<size_t>(n) - sizeof packet.header);
        EXPECT_EQ(packet.header.payloadBytes, packet.payload.size());
        packets.push_back(packet);
    }
}

TEST_P(Confined, EndsAsExpected) {
    const Case& c = GetParam();
    const Held& held = held_;
    int status = 0;
    ASSERT_TRUE(runChild(
        [&c, &held] {
            // The order matters: prepare may open files and start threads, which has to come
            // before the filter. The two exit codes tell a confinement that failed from a case
            // that did.
            if (c.prepare != nullptr && c.prepare(held) != 0) return kFailed;
            if (confineService(held.channel[0]) != 0) return kNotConfined;
            return c.run(held);
        },
        &status));
    // Packets sent before the child ended stay queued on the socket, so they can be read after the
    // wait.
    const std::vector<Packet> packets = packetsFrom(held.channel[1]);
    if (c.expected == End::KilledBySigsys) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << describe(status);
        // Its last word names the call, once however many threads were refused.
        if (c.refused.nr == kUnreported.nr) {
            // The kernel ends such a process without running any handler, so nobody was there to
            // write the report.
            EXPECT_EQ(0u, packets.size()) << "a report from a call made with SIGSYS blocked";
        } else if (packets.size() != 1) {
            ADD_FAILURE() << packets.size() << " reports of the refused call, want 1";
        } else {
            EXPECT_EQ(static_cast<uint32_t>(wire::kConfinementStop), packets[0].header.kind);
            EXPECT_EQ(c.refused.nr, packets[0].header.a0)
                << "want " << (c.refused.name ? c.refused.name : "a number") << ", got " << packets[0].payload;
            // A call without a known name is reported with an empty payload and only its number,
            // as for UnassignedCall.
            EXPECT_EQ(c.refused.name != nullptr ? c.refused.name : "", packets[0].payload);
        }
    } else if (c.expected == End::KilledBySigabrt) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << describe(status);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    }
    if (c.expected != End::KilledBySigsys) {
        EXPECT_EQ(0u, packets.size()) << "a report from a child its confinement did not end";
    }
    // Runs last and in the parent, once the child is gone, so the effect it looks for can no
    // longer change.
    if (c.check != nullptr) c.check(held);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, Confined, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The names the reports give are the kernel's for the numbers of this
// architecture, as libseccomp, which builds the filter, knows them.
TEST(Sandbox, CallNamesAreTheArchitecturesOwn) {
    constexpr long kHighestLooked = 1024;
    int named = 0;
    for (long nr = 0; nr <= kHighestLooked; ++nr) {
        const char* name = callName(nr);
        // Numbers without a name are skipped, not failed; only names that are given have to be
        // right.
        if (name == nullptr) continue;
        ++named;
        char* known = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, static_cast<int>(nr));
        EXPECT_STREQ(known, name) << "call " << nr;
        // libseccomp allocates the name it returns and leaves freeing it to the caller.
        free(known);
    }
    // Without this, a table that names nothing would pass the loop above.
    EXPECT_GT(named, 100) << "calls named";
    EXPECT_STREQ("openat", callName(__NR_openat));
    EXPECT_STREQ("prlimit64", callName(__NR_prlimit64));
    EXPECT_EQ(nullptr, callName(-1));
    EXPECT_EQ(nullptr, callName(kUnassignedCall));
}

TEST(Sandbox, ConfineAnswersZero) {
    int status = 0;
    ASSERT_TRUE(runChild(
        [] {
            int channel[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, channel) != 0) return kFailed;
            // Negated to fit an exit code: an answer of -1 becomes exit code 1, which the message
            // below turns back into an error text, and 0 stays 0.
            return -confineService(channel[0]);
        },
        &status));
    ASSERT_TRUE(WIFEXITED(status)) << describe(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "confineService() answered -" << WEXITSTATUS(status) << " ("
                                      << strerror(WEXITSTATUS(status)) << ")";
}

std::string statusLine(const std::string& status, const std::string& key) {
    // The newline and the colon pin the key to a whole field, so "Seccomp" does not match a longer
    // key that begins the same way. The very first line of the text cannot be found like this.
    const size_t at = status.find("\n" + key + ":");
    if (at == std::string::npos) return "(no " + key + ")";
    // Skips newline, key and colon, then blanks. For a field with nothing in it the search stops
    // at the line's own newline, and the result is an empty string, as expected for Groups.
    const size_t begin = status.find_first_not_of(" \t", at + key.size() + 2);
    return status.substr(begin, status.find('\n', begin) - begin);
}

// Looked at from outside while confined: /proc tells what it runs as.
TEST(Sandbox, GivesUpRootCapabilitiesAndDumps) {
    if (geteuid() != 0) GTEST_SKIP() << "not started as root: nothing to give up";
    int gate[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, gate));
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(10);
        close(gate[1]);
        if (confineService(gate[0]) != 0) _exit(kNotConfined);
        char byte = 'c';
        if (sendByte(gate[0], byte) != 1) _exit(kFailed);
        // Keeps the child alive, and with it its /proc entry, while the parent reads. Both
        // directions use the one socket the confinement allows.
        _exit(receiveByte(gate[0], &byte) == 1 ? 0 : kFailed);  // until the parent has looked
    }
    // With its copy of the child's end closed, the parent gets end of file when the child dies
    // early: receiveByte then answers 0 and confined stays false.
    close(gate[0]);
    char byte = 0;
    pollfd ready{gate[1], POLLIN, 0};
    const bool confined = poll(&ready, 1, 10000) == 1 && receiveByte(gate[1], &byte) == 1;
    std::string status;
    struct stat procEntry {};
    if (confined) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        status.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        stat(("/proc/" + std::to_string(pid) + "/fd").c_str(), &procEntry);
        sendByte(gate[1], 'g');
    }
    // A child still waiting for its byte now sees the end of the socket and leaves, so the wait
    // below does not hang on it.
    close(gate[1]);
    int end = 0;
    ASSERT_EQ(pid, waitpid(pid, &end, 0));
    ASSERT_TRUE(confined) << describe(end);
    EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 0) << describe(end);
    // Real, effective, saved and file system id, in the order /proc prints them. All four have to
    // change: a saved id of 0 would let the process switch back to root.
    const std::string nobody = "65534\t65534\t65534\t65534";
    EXPECT_EQ(nobody, statusLine(status, "Uid"));
    EXPECT_EQ(nobody, statusLine(status, "Gid"));
    EXPECT_EQ("", statusLine(status, "Groups"));
    for (const char* caps : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
        EXPECT_EQ("0000000000000000", statusLine(status, caps)) << caps;
    }
    // Once set, this cannot be cleared, and an execve can no longer gain rights from a set-user-ID
    // file.
    EXPECT_EQ("1", statusLine(status, "NoNewPrivs"));
    // 2 is the kernel's value for a process under a seccomp filter; 0 would mean none.
    EXPECT_EQ("2", statusLine(status, "Seccomp"));
    // Not dumpable: its /proc entries stay root's, out of its own user's reach.
    EXPECT_EQ(0u, procEntry.st_uid);
}

}  // namespace
}  // namespace transcoder_client
}  // namespace android
