"""CPU time and peak memory of a program together with the transcoder
service it starts.

A Transcoder runs its engine in a child process (oku-transcoderd) that the
library reaps on a thread of its own; a program that exits before that thread
has run leaves the service to whoever adopts it, and its time and memory to
nobody. The benchmark makes itself the subreaper of what it starts, so that
such a service is reaped here and counted, and samples the peak RSS of every
process of the tree while it runs.
"""

import ctypes
import os

PR_SET_CHILD_SUBREAPER = 36
TICK = os.sysconf("SC_CLK_TCK")


def adopt_orphans():
    """Orphans of the processes started from here are reparented to this one."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def children(pid):
    found = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found += [int(k) for k in f.read().split()]
    except OSError:
        pass  # gone meanwhile
    return found


def descendants(pid):
    found, todo = [], children(pid)
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children(p)
    return found


def peak_kib(pid):
    """The process's peak resident set so far (VmHWM), 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class TreePeaks:
    """The peak RSS of each process of a tree, sampled; their sum bounds the
    tree's peak from above (each process's peak counted, whenever it was)."""

    def __init__(self, pid):
        self.pid = pid
        self.peaks = {}

    def sample(self):
        for p in [self.pid] + descendants(self.pid):
            kib = peak_kib(p)
            if kib > self.peaks.get(p, 0):
                self.peaks[p] = kib

    def note(self, pid, kib):
        self.peaks[pid] = max(self.peaks.get(pid, 0), kib)

    def seen_others(self):
        return any(p != self.pid for p in self.peaks)

    def total(self):
        return sum(self.peaks.values())


def reap_orphans():
    """Waits for every child this process still has (adopted services, once
    the program that started them is gone): [(pid, CPU s, peak RSS KiB)]."""
    reaped = []
    while children(os.getpid()):
        try:
            pid, _, usage = os.wait4(-1, 0)
        except ChildProcessError:
            break
        reaped.append((pid, usage.ru_utime + usage.ru_stime, usage.ru_maxrss))
    return reaped


def tree_cpu(pid):
    """CPU seconds so far of pid, of the children it has reaped, and of its
    live descendants."""
    total = 0.0
    for p in [pid] + descendants(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # utime, stime, cutime, cstime
        total += sum(int(v) for v in fields[11:15]) / TICK
    return total
