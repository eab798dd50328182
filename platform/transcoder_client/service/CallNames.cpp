/*
 * Turns a system call number into the kernel's name for it, for use where a bare number would tell
 * a reader little. The table is put together at compile time from the __NR_ macros of the target
 * architecture, so the same source gives a different set of rows on each one. A lookup walks the
 * rows from the top and returns a pointer to a string literal, or null when no row has the number.
 * Nothing is allocated, locked or kept between lookups, so they need no setup and may run on
 * several threads at once.
 */
#include "CallNames.h"

#include <stddef.h>
#include <sys/syscall.h>

namespace android {
namespace transcoder_client {

namespace {

// One row of the table. Rows are brace-initialised in field order, so swapping the two fields
// would break all of them. A new row belongs between #ifdef and #endif for its own macro, because
// an architecture without that call does not define the macro and the table would not compile:
// arm64, for example, has openat but no open. It may stand anywhere before the closing row; the
// grouping by subject is for readers and has no effect on the lookup.
struct CallName {
    // Numbers mean something only together with an architecture: openat is 257 on x86-64 and 56 on
    // arm64, and write is 1 on x86-64 but 4 on 32-bit x86. A number must therefore come from the
    // same architecture and word size as this build, or it is given the wrong name. Zero is a real
    // number, since read is 0 on x86-64, so it cannot stand for an empty row; the closing row uses
    // -1 instead.
    long nr;
    // The kernel's name, which can differ from the C function a program calls: fstatat shows up as
    // newfstatat on 64-bit architectures and as fstatat64 on many 32-bit ones. The text must match
    // the macro after its __NR_ prefix, which is why _llseek keeps its own underscore and its
    // macro has two in the middle. The string is a literal and lives as long as the program. Null
    // stands only in the closing row.
    const char* name;
};

// By the C library's own numbers for the architecture built for; a call
// that it does not have is left out. The last entry only ends the table.
const CallName kCallNames[] = {
    // Paths and files.
#ifdef __NR_open
    {__NR_open, "open"},
#endif
#ifdef __NR_openat
    {__NR_openat, "openat"},
#endif
#ifdef __NR_openat2
    {__NR_openat2, "openat2"},
#endif
#ifdef __NR_creat
    {__NR_creat, "creat"},
#endif
#ifdef __NR_stat
    {__NR_stat, "stat"},
#endif
#ifdef __NR_lstat
    {__NR_lstat, "lstat"},
#endif
#ifdef __NR_fstat
    {__NR_fstat, "fstat"},
#endif
#ifdef __NR_newfstatat
    {__NR_newfstatat, "newfstatat"},
#endif
#ifdef __NR_fstatat64
    {__NR_fstatat64, "fstatat64"},
#endif
#ifdef __NR_stat64
    {__NR_stat64, "stat64"},
#endif
#ifdef __NR_lstat64
    {__NR_lstat64, "lstat64"},
#endif
#ifdef __NR_fstat64
    {__NR_fstat64, "fstat64"},
#endif
#ifdef __NR_statx
    {__NR_statx, "statx"},
#endif
#ifdef __NR_statfs
    {__NR_statfs, "statfs"},
#endif
#ifdef __NR_fstatfs
    {__NR_fstatfs, "fstatfs"},
#endif
#ifdef __NR_access
    {__NR_access, "access"},
#endif
#ifdef __NR_faccessat
    {__NR_faccessat, "faccessat"},
#endif
#ifdef __NR_faccessat2
    {__NR_faccessat2, "faccessat2"},
#endif
#ifdef __NR_readlink
    {__NR_readlink, "readlink"},
#endif
#ifdef __NR_readlinkat
    {__NR_readlinkat, "readlinkat"},
#endif
#ifdef __NR_getdents
    {__NR_getdents, "getdents"},
#endif
#ifdef __NR_getdents64
    {__NR_getdents64, "getdents64"},
#endif
#ifdef __NR_chdir
    {__NR_chdir, "chdir"},
#endif
#ifdef __NR_fchdir
    {__NR_fchdir, "fchdir"},
#endif
#ifdef __NR_getcwd
    {__NR_getcwd, "getcwd"},
#endif
#ifdef __NR_chroot
    {__NR_chroot, "chroot"},
#endif
#ifdef __NR_mkdir
    {__NR_mkdir, "mkdir"},
#endif
#ifdef __NR_mkdirat
    {__NR_mkdirat, "mkdirat"},
#endif
#ifdef __NR_rmdir
    {__NR_rmdir, "rmdir"},
#endif
#ifdef __NR_unlink
    {__NR_unlink, "unlink"},
#endif
#ifdef __NR_unlinkat
    {__NR_unlinkat, "unlinkat"},
#endif
#ifdef __NR_rename
    {__NR_rename, "rename"},
#endif
#ifdef __NR_renameat
    {__NR_renameat, "renameat"},
#endif
#ifdef __NR_renameat2
    {__NR_renameat2, "renameat2"},
#endif
#ifdef __NR_link
    {__NR_link, "link"},
#endif
#ifdef __NR_linkat
    {__NR_linkat, "linkat"},
#endif
#ifdef __NR_symlink
    {__NR_symlink, "symlink"},
#endif
#ifdef __NR_symlinkat
    {__NR_symlinkat, "symlinkat"},
#endif
#ifdef __NR_chmod
    {__NR_chmod, "chmod"},
#endif
#ifdef __NR_fchmod
    {__NR_fchmod, "fchmod"},
#endif
#ifdef __NR_fchmodat
    {__NR_fchmodat, "fchmodat"},
#endif
#ifdef __NR_chown
    {__NR_chown, "chown"},
#endif
#ifdef __NR_fchown
    {__NR_fchown, "fchown"},
#endif
#ifdef __NR_fchownat
    {__NR_fchownat, "fchownat"},
#endif
#ifdef __NR_lchown
    {__NR_lchown, "lchown"},
#endif
#ifdef __NR_truncate
    {__NR_truncate, "truncate"},
#endif
#ifdef __NR_ftruncate
    {__NR_ftruncate, "ftruncate"},
#endif
#ifdef __NR_truncate64
    {__NR_truncate64, "truncate64"},
#endif
#ifdef __NR_ftruncate64
    {__NR_ftruncate64, "ftruncate64"},
#endif
#ifdef __NR_utime
    {__NR_utime, "utime"},
#endif
#ifdef __NR_utimes
    {__NR_utimes, "utimes"},
#endif
#ifdef __NR_utimensat
    {__NR_utimensat, "utimensat"},
#endif
#ifdef __NR_futimesat
    {__NR_futimesat, "futimesat"},
#endif
#ifdef __NR_mknod
    {__NR_mknod, "mknod"},
#endif
#ifdef __NR_mknodat
    {__NR_mknodat, "mknodat"},
#endif
#ifdef __NR_mount
    {__NR_mount, "mount"},
#endif
#ifdef __NR_umount2
    {__NR_umount2, "umount2"},
#endif
#ifdef __NR_inotify_init1
    {__NR_inotify_init1, "inotify_init1"},
#endif
#ifdef __NR_fanotify_init
    {__NR_fanotify_init, "fanotify_init"},
#endif
#ifdef __NR_name_to_handle_at
    {__NR_name_to_handle_at, "name_to_handle_at"},
#endif
#ifdef __NR_open_by_handle_at
    {__NR_open_by_handle_at, "open_by_handle_at"},
#endif
#ifdef __NR_setxattr
    {__NR_setxattr, "setxattr"},
#endif
#ifdef __NR_lsetxattr
    {__NR_lsetxattr, "lsetxattr"},
#endif
#ifdef __NR_fsetxattr
    {__NR_fsetxattr, "fsetxattr"},
#endif
#ifdef __NR_getxattr
    {__NR_getxattr, "getxattr"},
#endif
#ifdef __NR_lgetxattr
    {__NR_lgetxattr, "lgetxattr"},
#endif
#ifdef __NR_fgetxattr
    {__NR_fgetxattr, "fgetxattr"},
#endif
#ifdef __NR_listxattr
    {__NR_listxattr, "listxattr"},
#endif
#ifdef __NR_flistxattr
    {__NR_flistxattr, "flistxattr"},
#endif
#ifdef __NR_removexattr
    {__NR_removexattr, "removexattr"},
#endif
#ifdef __NR_fremovexattr
    {__NR_fremovexattr, "fremovexattr"},
#endif
    // Descriptors.
#ifdef __NR_read
    {__NR_read, "read"},
#endif
#ifdef __NR_write
    {__NR_write, "write"},
#endif
#ifdef __NR_pread64
    {__NR_pread64, "pread64"},
#endif
#ifdef __NR_pwrite64
    {__NR_pwrite64, "pwrite64"},
#endif
#ifdef __NR_readv
    {__NR_readv, "readv"},
#endif
#ifdef __NR_writev
    {__NR_writev, "writev"},
#endif
#ifdef __NR_preadv
    {__NR_preadv, "preadv"},
#endif
#ifdef __NR_pwritev
    {__NR_pwritev, "pwritev"},
#endif
#ifdef __NR_lseek
    {__NR_lseek, "lseek"},
#endif
#ifdef __NR__llseek
    {__NR__llseek, "_llseek"},
#endif
#ifdef __NR_fcntl
    {__NR_fcntl, "fcntl"},
#endif
#ifdef __NR_fcntl64
    {__NR_fcntl64, "fcntl64"},
#endif
#ifdef __NR_ioctl
    {__NR_ioctl, "ioctl"},
#endif
#ifdef __NR_dup
    {__NR_dup, "dup"},
#endif
#ifdef __NR_dup2
    {__NR_dup2, "dup2"},
#endif
#ifdef __NR_dup3
    {__NR_dup3, "dup3"},
#endif
#ifdef __NR_pipe
    {__NR_pipe, "pipe"},
#endif
#ifdef __NR_pipe2
    {__NR_pipe2, "pipe2"},
#endif
#ifdef __NR_memfd_create
    {__NR_memfd_create, "memfd_create"},
#endif
#ifdef __NR_eventfd2
    {__NR_eventfd2, "eventfd2"},
#endif
#ifdef __NR_sendfile
    {__NR_sendfile, "sendfile"},
#endif
#ifdef __NR_sendfile64
    {__NR_sendfile64, "sendfile64"},
#endif
#ifdef __NR_splice
    {__NR_splice, "splice"},
#endif
#ifdef __NR_tee
    {__NR_tee, "tee"},
#endif
#ifdef __NR_copy_file_range
    {__NR_copy_file_range, "copy_file_range"},
#endif
#ifdef __NR_flock
    {__NR_flock, "flock"},
#endif
#ifdef __NR_fsync
    {__NR_fsync, "fsync"},
#endif
#ifdef __NR_fdatasync
    {__NR_fdatasync, "fdatasync"},
#endif
#ifdef __NR_close
    {__NR_close, "close"},
#endif
#ifdef __NR_close_range
    {__NR_close_range, "close_range"},
#endif
    // Sockets.
#ifdef __NR_socket
    {__NR_socket, "socket"},
#endif
#ifdef __NR_socketpair
    {__NR_socketpair, "socketpair"},
#endif
#ifdef __NR_connect
    {__NR_connect, "connect"},
#endif
#ifdef __NR_bind
    {__NR_bind, "bind"},
#endif
#ifdef __NR_listen
    {__NR_listen, "listen"},
#endif
#ifdef __NR_accept
    {__NR_accept, "accept"},
#endif
#ifdef __NR_accept4
    {__NR_accept4, "accept4"},
#endif
#ifdef __NR_sendto
    {__NR_sendto, "sendto"},
#endif
#ifdef __NR_recvfrom
    {__NR_recvfrom, "recvfrom"},
#endif
#ifdef __NR_sendmsg
    {__NR_sendmsg, "sendmsg"},
#endif
#ifdef __NR_recvmsg
    {__NR_recvmsg, "recvmsg"},
#endif
#ifdef __NR_sendmmsg
    {__NR_sendmmsg, "sendmmsg"},
#endif
#ifdef __NR_recvmmsg
    {__NR_recvmmsg, "recvmmsg"},
#endif
#ifdef __NR_shutdown
    {__NR_shutdown, "shutdown"},
#endif
#ifdef __NR_getsockopt
    {__NR_getsockopt, "getsockopt"},
#endif
#ifdef __NR_setsockopt
    {__NR_setsockopt, "setsockopt"},
#endif
#ifdef __NR_getsockname
    {__NR_getsockname, "getsockname"},
#endif
#ifdef __NR_getpeername
    {__NR_getpeername, "getpeername"},
#endif
    // Processes.
#ifdef __NR_fork
    {__NR_fork, "fork"},
#endif
#ifdef __NR_vfork
    {__NR_vfork, "vfork"},
#endif
#ifdef __NR_clone
    {__NR_clone, "clone"},
#endif
#ifdef __NR_clone3
    {__NR_clone3, "clone3"},
#endif
#ifdef __NR_execve
    {__NR_execve, "execve"},
#endif
#ifdef __NR_execveat
    {__NR_execveat, "execveat"},
#endif
#ifdef __NR_wait4
    {__NR_wait4, "wait4"},
#endif
#ifdef __NR_waitid
    {__NR_waitid, "waitid"},
#endif
#ifdef __NR_kill
    {__NR_kill, "kill"},
#endif
#ifdef __NR_tkill
    {__NR_tkill, "tkill"},
#endif
#ifdef __NR_tgkill
    {__NR_tgkill, "tgkill"},
#endif
#ifdef __NR_rt_sigqueueinfo
    {__NR_rt_sigqueueinfo, "rt_sigqueueinfo"},
#endif
#ifdef __NR_rt_tgsigqueueinfo
    {__NR_rt_tgsigqueueinfo, "rt_tgsigqueueinfo"},
#endif
#ifdef __NR_pidfd_open
    {__NR_pidfd_open, "pidfd_open"},
#endif
#ifdef __NR_pidfd_send_signal
    {__NR_pidfd_send_signal, "pidfd_send_signal"},
#endif
#ifdef __NR_pidfd_getfd
    {__NR_pidfd_getfd, "pidfd_getfd"},
#endif
#ifdef __NR_ptrace
    {__NR_ptrace, "ptrace"},
#endif
#ifdef __NR_process_vm_readv
    {__NR_process_vm_readv, "process_vm_readv"},
#endif
#ifdef __NR_process_vm_writev
    {__NR_process_vm_writev, "process_vm_writev"},
#endif
#ifdef __NR_prlimit64
    {__NR_prlimit64, "prlimit64"},
#endif
#ifdef __NR_setrlimit
    {__NR_setrlimit, "setrlimit"},
#endif
#ifdef __NR_getrlimit
    {__NR_getrlimit, "getrlimit"},
#endif
#ifdef __NR_ugetrlimit
    {__NR_ugetrlimit, "ugetrlimit"},
#endif
#ifdef __NR_setpriority
    {__NR_setpriority, "setpriority"},
#endif
#ifdef __NR_getpriority
    {__NR_getpriority, "getpriority"},
#endif
#ifdef __NR_sched_setaffinity
    {__NR_sched_setaffinity, "sched_setaffinity"},
#endif
#ifdef __NR_sched_getaffinity
    {__NR_sched_getaffinity, "sched_getaffinity"},
#endif
#ifdef __NR_sched_setscheduler
    {__NR_sched_setscheduler, "sched_setscheduler"},
#endif
#ifdef __NR_sched_setparam
    {__NR_sched_setparam, "sched_setparam"},
#endif
#ifdef __NR_sched_setattr
    {__NR_sched_setattr, "sched_setattr"},
#endif
#ifdef __NR_sched_getattr
    {__NR_sched_getattr, "sched_getattr"},
#endif
#ifdef __NR_setuid
    {__NR_setuid, "setuid"},
#endif
#ifdef __NR_setgid
    {__NR_setgid, "setgid"},
#endif
#ifdef __NR_setreuid
    {__NR_setreuid, "setreuid"},
#endif
#ifdef __NR_setregid
    {__NR_setregid, "setregid"},
#endif
#ifdef __NR_setresuid
    {__NR_setresuid, "setresuid"},
#endif
#ifdef __NR_setresgid
    {__NR_setresgid, "setresgid"},
#endif
#ifdef __NR_setgroups
    {__NR_setgroups, "setgroups"},
#endif
#ifdef __NR_capset
    {__NR_capset, "capset"},
#endif
#ifdef __NR_capget
    {__NR_capget, "capget"},
#endif
#ifdef __NR_prctl
    {__NR_prctl, "prctl"},
#endif
#ifdef __NR_seccomp
    {__NR_seccomp, "seccomp"},
#endif
#ifdef __NR_personality
    {__NR_personality, "personality"},
#endif
#ifdef __NR_unshare
    {__NR_unshare, "unshare"},
#endif
#ifdef __NR_setns
    {__NR_setns, "setns"},
#endif
#ifdef __NR_getppid
    {__NR_getppid, "getppid"},
#endif
#ifdef __NR_getuid
    {__NR_getuid, "getuid"},
#endif
#ifdef __NR_geteuid
    {__NR_geteuid, "geteuid"},
#endif
#ifdef __NR_getgid
    {__NR_getgid, "getgid"},
#endif
#ifdef __NR_getegid
    {__NR_getegid, "getegid"},
#endif
#ifdef __NR_getpgid
    {__NR_getpgid, "getpgid"},
#endif
#ifdef __NR_setpgid
    {__NR_setpgid, "setpgid"},
#endif
#ifdef __NR_setsid
    {__NR_setsid, "setsid"},
#endif
#ifdef __NR_kcmp
    {__NR_kcmp, "kcmp"},
#endif
    // Memory.
#ifdef __NR_mmap
    {__NR_mmap, "mmap"},
#endif
#ifdef __NR_mmap2
    {__NR_mmap2, "mmap2"},
#endif
#ifdef __NR_mprotect
    {__NR_mprotect, "mprotect"},
#endif
#ifdef __NR_munmap
    {__NR_munmap, "munmap"},
#endif
#ifdef __NR_mremap
    {__NR_mremap, "mremap"},
#endif
#ifdef __NR_brk
    {__NR_brk, "brk"},
#endif
#ifdef __NR_madvise
    {__NR_madvise, "madvise"},
#endif
#ifdef __NR_mlock
    {__NR_mlock, "mlock"},
#endif
#ifdef __NR_mlockall
    {__NR_mlockall, "mlockall"},
#endif
#ifdef __NR_mincore
    {__NR_mincore, "mincore"},
#endif
#ifdef __NR_msync
    {__NR_msync, "msync"},
#endif
#ifdef __NR_mbind
    {__NR_mbind, "mbind"},
#endif
#ifdef __NR_set_mempolicy
    {__NR_set_mempolicy, "set_mempolicy"},
#endif
#ifdef __NR_migrate_pages
    {__NR_migrate_pages, "migrate_pages"},
#endif
#ifdef __NR_move_pages
    {__NR_move_pages, "move_pages"},
#endif
    // Shared memory and queues.
#ifdef __NR_shmget
    {__NR_shmget, "shmget"},
#endif
#ifdef __NR_shmat
    {__NR_shmat, "shmat"},
#endif
#ifdef __NR_shmctl
    {__NR_shmctl, "shmctl"},
#endif
#ifdef __NR_msgget
    {__NR_msgget, "msgget"},
#endif
#ifdef __NR_semget
    {__NR_semget, "semget"},
#endif
#ifdef __NR_mq_open
    {__NR_mq_open, "mq_open"},
#endif
    // Signals.
#ifdef __NR_rt_sigaction
    {__NR_rt_sigaction, "rt_sigaction"},
#endif
#ifdef __NR_rt_sigprocmask
    {__NR_rt_sigprocmask, "rt_sigprocmask"},
#endif
#ifdef __NR_rt_sigreturn
    {__NR_rt_sigreturn, "rt_sigreturn"},
#endif
#ifdef __NR_sigaltstack
    {__NR_sigaltstack, "sigaltstack"},
#endif
#ifdef __NR_rt_sigsuspend
    {__NR_rt_sigsuspend, "rt_sigsuspend"},
#endif
#ifdef __NR_rt_sigtimedwait
    {__NR_rt_sigtimedwait, "rt_sigtimedwait"},
#endif
#ifdef __NR_signalfd4
    {__NR_signalfd4, "signalfd4"},
#endif
    // Time.
#ifdef __NR_clock_settime
    {__NR_clock_settime, "clock_settime"},
#endif
#ifdef __NR_clock_adjtime
    {__NR_clock_adjtime, "clock_adjtime"},
#endif
#ifdef __NR_settimeofday
    {__NR_settimeofday, "settimeofday"},
#endif
#ifdef __NR_adjtimex
    {__NR_adjtimex, "adjtimex"},
#endif
#ifdef __NR_timer_create
    {__NR_timer_create, "timer_create"},
#endif
#ifdef __NR_timerfd_create
    {__NR_timerfd_create, "timerfd_create"},
#endif
#ifdef __NR_alarm
    {__NR_alarm, "alarm"},
#endif
#ifdef __NR_setitimer
    {__NR_setitimer, "setitimer"},
#endif
    // The rest.
#ifdef __NR_uname
    {__NR_uname, "uname"},
#endif
#ifdef __NR_sysinfo
    {__NR_sysinfo, "sysinfo"},
#endif
#ifdef __NR_getrusage
    {__NR_getrusage, "getrusage"},
#endif
#ifdef __NR_syslog
    {__NR_syslog, "syslog"},
#endif
#ifdef __NR_getrandom
    {__NR_getrandom, "getrandom"},
#endif
#ifdef __NR_bpf
    {__NR_bpf, "bpf"},
#endif
#ifdef __NR_perf_event_open
    {__NR_perf_event_open, "perf_event_open"},
#endif
#ifdef __NR_keyctl
    {__NR_keyctl, "keyctl"},
#endif
#ifdef __NR_add_key
    {__NR_add_key, "add_key"},
#endif
#ifdef __NR_io_uring_setup
    {__NR_io_uring_setup, "io_uring_setup"},
#endif
#ifdef __NR_userfaultfd
    {__NR_userfaultfd, "userfaultfd"},
#endif
#ifdef __NR_membarrier
    {__NR_membarrier, "membarrier"},
#endif
#ifdef __NR_epoll_create1
    {__NR_epoll_create1, "epoll_create1"},
#endif
#ifdef __NR_select
    {__NR_select, "select"},
#endif
#ifdef __NR_pselect6
    {__NR_pselect6, "pselect6"},
#endif
#ifdef __NR_reboot
    {__NR_reboot, "reboot"},
#endif
#ifdef __NR_init_module
    {__NR_init_module, "init_module"},
#endif
#ifdef __NR_finit_module
    {__NR_finit_module, "finit_module"},
#endif
    {-1, nullptr},
};

}  // namespace

// Returns the name for nr, or null when the table has none, so a caller must check before passing
// the result to a "%s" or building a std::string from it. The pointer refers to static storage: it
// stays valid and must not be freed. The answer depends on the build: 59 gives "execve" on x86-64
// but "pipe2" on arm64, where execve is 221.
const char* callName(long nr) {
    // A plain walk is used because the rows are not in numeric order and could not be for every
    // architecture: on x86-64 the row for open, number 2, comes well before the one for read,
    // number 0. A binary search would first need a sorted copy. The cost is one comparison per row
    // passed, and if two rows ever had the same number the earlier one would answer. The loop
    // knows the array's length, so it visits the closing row as well and does not rely on it to
    // stop.
    for (const CallName& call : kCallNames) {
        // The second test keeps negative numbers from matching the closing row. For -1 the walk
        // reaches that row, the numbers are equal, the test for nr >= 0 fails, and the function
        // falls through to the null below. That row's name is null too, so the result would be the
        // same, but with the test it does not depend on what the row holds. Zero has to pass, or
        // read would have no name on x86-64.
        if (call.nr == nr && nr >= 0) return call.name;
    }
    // Null says only that the table has no row for the number, not that the kernel has no such
    // call. The table holds a selection: futex, for instance, has no row, so its number, 202 on
    // x86-64, ends here. So does a call that the C library's headers did not know at build time. A
    // caller that reports calls should fall back to printing the number itself, so that the
    // information is not lost.
    return nullptr;
}

}  // namespace transcoder_client
}  // namespace android
