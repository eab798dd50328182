#include "Sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <malloc.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <linux/capability.h>

#include <atomic>
#include <system_error>
#include <thread>

#include <seccomp.h>

#include "CallNames.h"
#include "remote/Protocol.h"

namespace android {
namespace transcoder_client {

namespace {

// Where a trapped call's arguments and result sit in the interrupted
// thread's registers.
#if defined(__x86_64__)
long long& trappedArg(ucontext_t* uc, int n) {
    static const int kRegs[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10, REG_R8, REG_R9};
    return uc->uc_mcontext.gregs[kRegs[n]];
}
long long& trappedResult(ucontext_t* uc) { return uc->uc_mcontext.gregs[REG_RAX]; }
#define OKU_SANDBOX_TRAPS 1
#elif defined(__aarch64__)
unsigned long long& trappedArg(ucontext_t* uc, int n) { return uc->uc_mcontext.regs[n]; }
unsigned long long& trappedResult(ucontext_t* uc) { return uc->uc_mcontext.regs[0]; }
#define OKU_SANDBOX_TRAPS 1
#endif

// The uid given up to when started as root, if the system has no nobody.
constexpr uid_t kNobodyFallback = 65534;

// clone's flags come first everywhere but on s390, whose stack pointer does.
#if defined(__s390__)
constexpr unsigned kCloneFlagsArg = 1;
#else
constexpr unsigned kCloneFlagsArg = 0;
#endif

// What makes a clone a thread of this process, sharing all it holds.
constexpr unsigned long long kThreadFlags =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;

#ifdef OKU_SANDBOX_TRAPS
// si_code of a SIGSYS the filter raised (the kernel's SYS_SECCOMP, which the
// C library's headers do not give).
constexpr int kSeccompTrapCode = 1;

// The client's socket, and the report of a refused call made up before the
// filter is on: the handler only fills in the call and sends it.
int gReportFd = -1;
wire::Header gReport;
// Of threads refused at once, one reports; the others wait for its packet
// to be sent before they end the process, for at most kReportWaitSteps.
enum : int { kNotReported, kReporting, kReported };
std::atomic<int> gReportState{kNotReported};
constexpr int kReportWaitSteps = 1000;
constexpr long kReportWaitStepNs = 1000000;

// The calls the filter hands over, answered where they are harmless:
// newfstatat with AT_EMPTY_PATH and an empty path is the fstat the caller
// meant; sched_getaffinity of a thread id (threaded decoders, dav1d's among
// them, ask it of their own thread) is answered for the calling thread
// itself. Any other form is refused as any other call is.
bool answerTrappedCall(const siginfo_t* info, ucontext_t* uc, long* rc) {
    if (info->si_code != kSeccompTrapCode) return false;
    if (info->si_syscall == __NR_newfstatat) {
        const char* path = reinterpret_cast<const char*>(trappedArg(uc, 1));
        if ((trappedArg(uc, 3) & AT_EMPTY_PATH) == 0 || path == nullptr || path[0] != '\0') return false;
        *rc = syscall(SYS_fstat, static_cast<long>(trappedArg(uc, 0)), static_cast<long>(trappedArg(uc, 2)));
        return true;
    }
    if (info->si_syscall == __NR_sched_getaffinity) {
        if (static_cast<long>(trappedArg(uc, 0)) != syscall(SYS_gettid)) return false;
        *rc = syscall(SYS_sched_getaffinity, 0L, static_cast<long>(trappedArg(uc, 1)),
                      static_cast<long>(trappedArg(uc, 2)));
        return true;
    }
    return false;
}

// Tells the client which call was refused, as the last thing the service
// says: sendmsg on its socket, which the filter allows.
void reportRefusedCall(int nr) {
    int expected = kNotReported;
    if (!gReportState.compare_exchange_strong(expected, kReporting)) {
        const struct timespec step = {0, kReportWaitStepNs};
        for (int i = 0; i < kReportWaitSteps && gReportState.load() != kReported; ++i) nanosleep(&step, nullptr);
        return;
    }
    const char* name = callName(nr);
    gReport.a0 = nr;
    gReport.payloadBytes = name != nullptr ? static_cast<uint32_t>(strlen(name)) : 0;
    struct iovec iov[2] = {{&gReport, sizeof gReport}, {const_cast<char*>(name), gReport.payloadBytes}};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = name != nullptr ? 2 : 1;
    while (sendmsg(gReportFd, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    gReportState.store(kReported);
}

void onTrappedCall(int, siginfo_t* info, void* context) {
    ucontext_t* uc = static_cast<ucontext_t*>(context);
    const int saved = errno;
    long rc = 0;
    if (answerTrappedCall(info, uc, &rc)) {
        trappedResult(uc) = rc == -1 ? -errno : rc;
        errno = saved;
        return;
    }
    if (info->si_code == kSeccompTrapCode) reportRefusedCall(info->si_syscall);
    // Refused here, where SIGSYS is blocked, a call makes the kernel take
    // the signal's default action: the process ends by SIGSYS, as it would
    // have without the handler.
    syscall(SYS_getppid);
    _exit(127);  // not reached: the call above ends the process
}

int catchTrappedCalls(int channelFd) {
    gReportFd = channelFd;
    gReport.kind = wire::kConfinementStop;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = &onTrappedCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSYS, &action, nullptr) == 0 ? 0 : -errno;
}
#endif

// One allowed form of a call: all of its comparisons hold.
struct Rule {
    const char* name;
    unsigned count;
    scmp_arg_cmp args[3];
    uint32_t action = SCMP_ACT_ALLOW;
};

scmp_arg_cmp noExec(unsigned arg) { return SCMP_CMP(arg, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0); }

int addRules(scmp_filter_ctx ctx, int channelFd) {
    const scmp_datum_t channel = static_cast<scmp_datum_t>(channelFd);
    // Descriptors compare as the kernel reads them, 32 bits wide.
    const scmp_arg_cmp onChannel = SCMP_A0_32(SCMP_CMP_EQ, channel);
    const scmp_arg_cmp onHanded = SCMP_A0_32(SCMP_CMP_GT, channel);
    const scmp_arg_cmp onStderr = SCMP_A0_32(SCMP_CMP_EQ, STDERR_FILENO);
    const scmp_arg_cmp self = SCMP_A0(SCMP_CMP_EQ, 0);
    const scmp_arg_cmp ownProcess = SCMP_A0_32(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()));
    const Rule rules[] = {
        // The client: its requests and the fds it sends in, the answers,
        // notifications and log lines.
        {"sendmsg", 1, {onChannel}},
        {"recvmsg", 1, {onChannel}},
        // The source, and the pool's memory file until it is mapped.
        {"read", 1, {onHanded}},
        {"lseek", 1, {onHanded}},
        {"fcntl", 2, {onHanded, SCMP_A1(SCMP_CMP_EQ, F_GETFL)}},
        {"fcntl", 2, {onHanded, SCMP_A1(SCMP_CMP_EQ, F_SETFL)}},
        {"mmap", 2, {noExec(2), SCMP_A4_32(SCMP_CMP_GT, channel)}},
        {"poll", 0, {}},
        {"ppoll", 0, {}},
        {"fstat", 0, {}},
        // newfstatat is trapped, as every call not allowed here is, and
        // answered in its fstat form only (onTrappedCall).
        {"close", 0, {}},
        // What FFmpeg still says there, into /dev/null.
        {"write", 1, {onStderr}},
        {"writev", 1, {onStderr}},
        // Memory.
        {"mmap", 2, {noExec(2), SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS)}},
        {"mprotect", 1, {noExec(2)}},
        {"munmap", 0, {}},
        {"mremap", 0, {}},
        {"brk", 0, {}},
        {"madvise", 1, {SCMP_A2(SCMP_CMP_EQ, MADV_DONTNEED)}},
        {"madvise", 1, {SCMP_A2(SCMP_CMP_EQ, MADV_FREE)}},
        {"madvise", 1, {SCMP_A2(SCMP_CMP_EQ, MADV_HUGEPAGE)}},
        {"madvise", 1, {SCMP_A2(SCMP_CMP_EQ, MADV_NOHUGEPAGE)}},
        {"madvise", 1, {SCMP_A2(SCMP_CMP_EQ, MADV_NORMAL)}},
        // Threads and their locks. clone3 keeps its flags in memory, out of
        // the filter's sight: answered as absent, so that pthread_create
        // falls back to clone.
        {"clone", 1, {SCMP_CMP(kCloneFlagsArg, SCMP_CMP_MASKED_EQ, kThreadFlags, kThreadFlags)}},
        {"clone3", 0, {}, SCMP_ACT_ERRNO(ENOSYS)},
        {"set_robust_list", 0, {}},
        {"rseq", 0, {}},
        {"futex", 0, {}},
        {"gettid", 0, {}},
        {"getpid", 0, {}},
        {"sched_yield", 0, {}},
        {"sched_getaffinity", 1, {self}},
        // A thread naming itself (dav1d's workers do).
        {"prctl", 1, {SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)}},
        // Of a thread id it is trapped, and answered for the caller's own.
        // A thread's own time slice (the serving thread asks for short ones).
        {"getpriority", 1, {SCMP_A0(SCMP_CMP_EQ, PRIO_PROCESS)}},
        {"sched_setattr", 1, {self}},
        // Clocks and sleeps.
        {"clock_gettime", 0, {}},
        {"clock_getres", 0, {}},
        {"gettimeofday", 0, {}},
        {"time", 0, {}},
        {"nanosleep", 0, {}},
        {"clock_nanosleep", 0, {}},
        // Signals: masks, returns, and its own threads only (abort, and the
        // C library's own between threads).
        {"rt_sigprocmask", 0, {}},
        {"rt_sigreturn", 0, {}},
        {"restart_syscall", 0, {}},
        {"tgkill", 1, {ownProcess}},
        {"exit", 0, {}},
        {"exit_group", 0, {}},
    };
    for (const Rule& rule : rules) {
        const int nr = seccomp_syscall_resolve_name(rule.name);
        if (nr == __NR_SCMP_ERROR) continue;  // not on this architecture
        const int rc = seccomp_rule_add_array(ctx, rule.action, nr, rule.count, rule.args);
        if (rc != 0) return rc;
    }
    return 0;
}

int buildAndLoad(scmp_filter_ctx ctx, int channelFd) {
    // A call through another architecture's entry (int 0x80, x32) ends every
    // thread at once, unreported: the table of names is not for it.
    int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    // Threads a library may already have started are confined too.
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
    // A refused load answers the kernel's errno rather than -ECANCELED.
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
    if (rc == 0) rc = addRules(ctx, channelFd);
    return rc == 0 ? seccomp_load(ctx) : rc;
}

// Started as root: nobody from now on, with no supplementary group.
int giveUpRoot() {
    if (getuid() != 0 && geteuid() != 0 && getgid() != 0 && getegid() != 0) return 0;
    uid_t uid = kNobodyFallback;
    gid_t gid = kNobodyFallback;
    struct passwd entry;
    struct passwd* found = nullptr;
    char text[4096];
    if (getpwnam_r("nobody", &entry, text, sizeof text, &found) == 0 && found != nullptr) {
        uid = found->pw_uid;
        gid = found->pw_gid;
    }
    if (uid == 0 || gid == 0) return -EPERM;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return -errno;
    return 0;
}

// Whatever capability is left (a non-root start may hold some) goes too.
int dropCapabilities() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    memset(data, 0, sizeof data);
    if (syscall(SYS_capset, &header, data) != 0) return -errno;
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);  // older kernels have none
    if (syscall(SYS_capget, &header, data) != 0) return -errno;
    for (const __user_cap_data_struct& d : data) {
        if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return -EPERM;
    }
    return 0;
}

int giveUpPrivileges() {
    int rc = giveUpRoot();
    if (rc == 0) rc = dropCapabilities();
    // Neither traced nor dumped by its user; execve could gain nothing
    // either (and the filter needs it unprivileged).
    if (rc == 0 && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) rc = -errno;
    if (rc == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) rc = -errno;
    return rc;
}

// What the C library would otherwise open later, behind the caller's back.
#ifdef __GLIBC__
void shrinkAThreadHeap() {
    try {
        std::thread([] {
            // Below the mmap threshold, so from this thread's own arena; freed
            // from the top, so that its heap is trimmed.
            constexpr int kBlocks = 64;
            void* blocks[kBlocks];
            for (void*& block : blocks) block = malloc(64 * 1024);
            for (int i = kBlocks - 1; i >= 0; --i) free(blocks[i]);
        }).join();
    } catch (const std::system_error&) {
        mallopt(M_TRIM_THRESHOLD, INT_MAX);  // no thread: never trim, then
    }
}
#endif

void settleLibc() {
    // The zone file is read once, on first use.
    tzset();
#ifdef __GLIBC__
    // Past a few threads, choosing a new arena counts the processors, which
    // reads /sys/devices/system/cpu/online; with a set limit it never does.
    // The limit is the one it would compute, from the affinity mask.
    cpu_set_t cpus;
    const int count = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    mallopt(M_ARENA_MAX, 8 * (count > 0 ? count : 1));
    // Shrinking a thread's heap reads /proc/sys/vm/overcommit_memory, the
    // first time only: a thread of ours shrinks one now. (Turning trimming
    // off instead would also fix malloc's mmap threshold at its lowest, and
    // every large block would be mapped and unmapped.)
    shrinkAThreadHeap();
#endif
}

}  // namespace

int confineService(int channelFd) {
#ifndef OKU_SANDBOX_TRAPS
    (void)channelFd;
    return -ENOSYS;  // glibc's fstat could not be served: not confined here
#else
    if (channelFd < 0) return -EBADF;
    settleLibc();
    int rc = giveUpPrivileges();
    if (rc == 0) rc = catchTrappedCalls(channelFd);
    if (rc != 0) return rc;
    // A refused call is trapped, so that the service can say which it was.
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
    if (ctx == nullptr) return -ENOMEM;
    rc = buildAndLoad(ctx, channelFd);
    seccomp_release(ctx);
    return rc > 0 ? -rc : rc;
#endif
}

}  // namespace transcoder_client
}  // namespace android
