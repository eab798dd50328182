#include "Sandbox.h"

#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <system_error>
#include <thread>

#include <seccomp.h>

namespace android {
namespace transcoder_client {

namespace {

// Everything that reaches outside the descriptors the service was handed.
// Names a given architecture lacks are skipped; those it only has under a
// multiplexer (socket via socketcall on i386) libseccomp rewrites.
constexpr const char* kForbidden[] = {
    // Files and sockets of its own.
    "open",
    "openat",
    "openat2",
    "creat",
    "open_by_handle_at",
    "name_to_handle_at",
    "open_tree",
    "uselib",
    "socket",
    "socketpair",
    // io_uring would run openat and socket where the filter cannot see them.
    "io_uring_setup",
    "io_uring_enter",
    "io_uring_register",
    // Other programs and other processes' memory or descriptors.
    "execve",
    "execveat",
    "fork",
    "vfork",
    "ptrace",
    "process_vm_readv",
    "process_vm_writev",
    "pidfd_getfd",
    // The file system, by path.
    "unlink",
    "unlinkat",
    "rename",
    "renameat",
    "renameat2",
    "mkdir",
    "mkdirat",
    "rmdir",
    "link",
    "linkat",
    "symlink",
    "symlinkat",
    "truncate",
    "chmod",
    "fchmodat",
    "fchmodat2",
    "chown",
    "lchown",
    "fchownat",
    "mknod",
    "mknodat",
    "setxattr",
    "lsetxattr",
    "removexattr",
    "lremovexattr",
    // Mounts and namespaces.
    "mount",
    "umount2",
    "move_mount",
    "fsopen",
    "fsmount",
    "fspick",
    "chroot",
    "pivot_root",
    "unshare",
    "setns",
};

// clone's flags come first everywhere but on s390, whose stack pointer does.
#if defined(__s390__)
constexpr unsigned kCloneFlagsArg = 1;
#else
constexpr unsigned kCloneFlagsArg = 0;
#endif

int buildAndLoad(scmp_filter_ctx ctx) {
    // One forbidden call ends every thread, not only the caller; the same for
    // a call through another architecture's entry (int 0x80, x32).
    int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    // Threads a library may already have started are confined too.
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
    // A refused load answers the kernel's errno rather than -ECANCELED.
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
    for (const char* name : kForbidden) {
        if (rc != 0) return rc;
        const int nr = seccomp_syscall_resolve_name(name);
        if (nr != __NR_SCMP_ERROR) rc = seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, nr, 0);
    }
    // A thread shares everything with its creator; anything else is a process.
    const int clone = seccomp_syscall_resolve_name("clone");
    if (rc == 0 && clone != __NR_SCMP_ERROR) {
        rc = seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, clone, 1,
                              SCMP_CMP(kCloneFlagsArg, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
    }
    // clone3 keeps its flags in memory, out of the filter's sight: refusing it
    // makes pthread_create fall back to clone.
    const int clone3 = seccomp_syscall_resolve_name("clone3");
    if (rc == 0 && clone3 != __NR_SCMP_ERROR) {
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), clone3, 0);
    }
    // No-new-privileges is on by default, which lets an unprivileged process
    // load the filter.
    return rc == 0 ? seccomp_load(ctx) : rc;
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

int confineService() {
    settleLibc();
    // FFmpeg and its codecs need much (mmap, futex, threads, ...): allow all,
    // refuse the few that leave the sandbox.
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) return -ENOMEM;
    const int rc = buildAndLoad(ctx);
    seccomp_release(ctx);
    return rc > 0 ? -rc : rc;
}

}  // namespace transcoder_client
}  // namespace android
