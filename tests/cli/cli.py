#!/usr/bin/env python3
"""The command-line program as a person runs it: `java -jar`, its arguments
and messages, the bar on a pseudo-terminal (util-linux `script`) read back as
the screen shows it, the library's log lines, the key=value progress for
scripts, and scripts/demo.sh.

Each case runs in a scratch folder of its own and exits non-zero when a check
fails. Usage: cli.py --java JAVA --library-jar JAR --cli-jar JAR --libdir DIR
                     --source ROOT --scratch DIR CASE
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Checks, make_clip  # noqa: E402

RUN_TIMEOUT = 90  # seconds; a hang fails the case
TS_PACKET = 188
MARKER_FILL_BYTES = 543 * TS_PACKET
OPTIONS = ["--size", "--bitrate", "--overwrite", "--sink", "--seek-at", "--seek-to", "--stop-after", "--stop-at",
           "--poll-ms", "--duration-ms", "--progress", "--progress-file", "--quiet", "--log", "--verbose", "--help", "--version",
           "--commands", "--audio-track", "--burn-subtitles", "--subtitles-out", "--subtitle-track", "--list-tracks"]
KV_KEYS = ["elapsed_ms", "percent", "position_percent", "bytes", "expected_bytes", "out_time_ms", "speed", "mb_per_s", "eta_ms", "state",
           "restarts", "seek_ms"]
# What an ordinary seek, stop or end logs at error or warning priority; shown only with --verbose.
ROUTINE = ["File already opened! Now deleting...", "seek success to 0 byte",
           "### waiting MEDIA_TRANSCODER_SEEK_COMPLETE, ignoring DATA", "stop( ) : transcoder already stopped",
           "Now closing file..."]


class Env:
    def __init__(self, args):
        self.java = args.java
        self.library_jar = args.library_jar
        self.cli_jar = args.cli_jar
        self.libdir = args.libdir
        self.source = args.source
        self.scratch = args.scratch
        self.tmp = self.path("tmp")
        os.makedirs(self.tmp)

    def path(self, name):
        return os.path.join(self.scratch, name)

    def command(self, *args, library=True, libdir=None):
        """The program as its jar runs it; the JVM's temporary folder is the case's own."""
        cmd = [self.java]
        if library:
            cmd.append(f"-Djava.library.path={libdir or self.libdir}")
        return cmd + [f"-Djava.io.tmpdir={self.tmp}", "-jar", self.cli_jar, *args]

    def environment(self, extra=None):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("OKU_")}
        env.update(extra or {})
        return env

    def run(self, *args, extra_env=None, library=True, libdir=None):
        cmd = self.command(*args, library=library, libdir=libdir)
        print("$", shlex.join(cmd))
        run = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                             env=self.environment(extra_env), stdin=subprocess.DEVNULL)
        print(run.stderr.strip()[-3000:])
        return run

    def pty(self, shell_line, extra_env=None, columns=None):
        """Runs a shell line under a pseudo-terminal (of that many columns); answers (exit status, what the
        terminal got)."""
        if columns:
            shell_line = f"stty cols {columns} rows 40; {shell_line}"
        print("$ script -qefc", shlex.quote(shell_line), "/dev/null")
        run = subprocess.run(["script", "-qefc", shell_line, "/dev/null"], capture_output=True,
                             timeout=RUN_TIMEOUT, env=self.environment(extra_env), stdin=subprocess.DEVNULL)
        raw = run.stdout.decode("utf-8", "replace")
        print(raw.replace("\r", "\\r")[-4000:])
        return run.returncode, raw


def screen(raw):
    """The rows a terminal shows after receiving `raw`: carriage returns go back
    to the first column and what follows overwrites the row."""
    rows, row, col = [], [], 0
    for ch in raw:
        if ch == "\r":
            col = 0
        elif ch == "\n":
            rows.append("".join(row).rstrip())
            row, col = [], 0
        elif ch == "\x1b":
            continue
        else:
            if col < len(row):
                row[col] = ch
            else:
                row.append(ch)
            col += 1
    if row:
        rows.append("".join(row).rstrip())
    return rows


def terminal_rows(raw, columns):
    """The rows a terminal of that width fills when it receives `raw`: as
    screen(), but a character written past the last column first moves to a
    new row (the pending wrap of a VT100), from which a carriage return no
    longer goes back to the row before."""
    rows, row, col, pending = [], [], 0, False
    for ch in raw:
        if ch == "\r":
            col, pending = 0, False
        elif ch == "\n":
            rows.append("".join(row).rstrip())
            row, col, pending = [], 0, False
        elif ch == "\x1b":
            continue
        else:
            if pending:
                rows.append("".join(row).rstrip())
                row, col, pending = [], 0, False
            if col < len(row):
                row[col] = ch
            else:
                row.append(ch)
            col += 1
            if col == columns:
                col, pending = columns - 1, True
    if row:
        rows.append("".join(row).rstrip())
    return rows


def frames(raw):
    """Every text drawn between two carriage returns or line ends."""
    return [f for f in re.split(r"[\r\n]", raw) if f.strip()]


def kv_lines(text):
    out = []
    for line in text.splitlines():
        if line.startswith("elapsed_ms="):
            out.append(dict(pair.split("=", 1) for pair in line.split()))
    return out


def case_arguments(env, c):
    """Arguments and messages; no transcoding needed."""
    run = env.run("--help")
    c.expect(run.returncode == 0 and run.stdout.startswith("usage: transcode"), "--help: usage on stdout, exit 0")
    c.expect(run.stderr == "", "--help writes nothing on stderr")
    for name in OPTIONS:
        c.expect(re.search(r"^  (-h, |-y, )?" + re.escape(name) + r"\b", run.stdout, re.M) is not None,
                 f"--help lists {name}")
    c.expect("(total - 102084) / 1.5" in run.stdout, "--help says what the library's total size means")
    c.expect(env.run("-h").stdout == run.stdout, "-h is --help")

    run = env.run("--version")
    c.expect(run.returncode == 0 and run.stdout.strip() == "transcode 1.1.0, library jar 1.1.0",
             f"--version: {run.stdout.strip()!r}")

    rows = [
        (["--bitrate", "2M", "a.mp4", "b.ts"], "--bitrate: '2M' is not a whole number"),
        (["--bitrate=2M", "a.mp4", "b.ts"], "--bitrate: '2M' is not a whole number"),
        (["--stop-at", "200", "a.mp4", "b.ts"], "--stop-at: 200 is out of range 0..100"),
        (["--poll-ms", "0", "a.mp4", "b.ts"], "--poll-ms: 0 is out of range 1..10000"),
        (["--seek-at", "150", "--seek-to", "0", "a.mp4", "b.ts"], "--seek-at: 150 is out of range 0..100"),
        (["--size", "big", "a.mp4", "b.ts"], "--size: 'big' is not WxH"),
        (["--size", "1920x1080", "a.mp4", "b.ts"],
         "--size: 1920x1080 is not one of 1280x720, 854x480, 800x480, 720x480, 640x480, 424x240, 320x240"),
        (["--size=641x480", "a.mp4", "b.ts"], "--size: 641x480 is not one of 1280x720, "),
        (["--bitrate", "1000", "a.mp4", "b.ts"], "--bitrate: 1000 is out of range 262144..10485760"),
        (["--bitrate=20000000", "a.mp4", "b.ts"], "--bitrate: 20000000 is out of range 262144..10485760"),
        (["--sink", "-", "--progress-file", "-", "a.mp4", "b.ts"], "--sink - and --progress-file - cannot share stdout"),
        (["a.mp4", "b.ts", "--size"], "--size needs a value"),
        (["--fast", "a.mp4", "b.ts"], "unknown option --fast"),
        (["a.mp4"], "SOURCE and DESTINATION are needed"),
        (["--subtitle-track", "1", "a.mp4", "b.ts"], "--subtitle-track goes with --subtitles-out"),
        (["--audio-track", "-1", "a.mp4", "b.ts"], "--audio-track: -1 is out of range 0..999"),
        (["--list-tracks", "a.mp4", "b.ts"], "--list-tracks takes SOURCE alone"),
    ]
    for args, message in rows:
        run = env.run(*args)
        c.expect(run.returncode == 2 and f"transcode: {message}" in run.stderr and "--help" in run.stderr,
                 f"{' '.join(args)}: exit 2 and {message!r} (exit {run.returncode})")
        c.expect("OKU-JNI" not in run.stderr, f"{' '.join(args)}: refused before the library is asked")

    # --opt=value reaches the library; a refused start is not stopped.
    out = env.path("out.ts")
    run = env.run("--size=320x240", "--bitrate=2000000", "--progress=lines", "-y", env.path("missing.mp4"), out)
    c.expect(run.returncode == 3 and "start answered 4 TC_ERROR_MEDIA: the source is missing" in run.stderr,
             f"a missing source: start answered 4 (exit {run.returncode})")
    c.expect("already stopped" not in run.stderr and "stop answered" not in run.stderr,
             "no stop after a refused start")

    # An existing destination (or sink file) is not written over without -y:
    # one line naming it, exit 1, the file as it was, the library never asked.
    kept = env.path("kept.ts")
    with open(kept, "wb") as f:
        f.write(b"precious")
    before = os.stat(kept)
    logs_before = sorted(os.listdir(env.tmp))
    for args, named in ((["a.mp4", kept], kept), (["--sink", kept, "a.mp4", env.path("new.ts")], kept),
                        (["--progress=bar", "--log", env.path("x.log"), "a.mp4", kept], kept)):
        run = env.run(*args)
        c.expect(run.returncode == 1 and run.stderr == f"transcode: {named} exists already; -y (--overwrite) "
                 "writes over it\n", f"{' '.join(args)}: exit 1 and one line naming {named} (exit {run.returncode})")
        after = os.stat(kept)
        c.expect(open(kept, "rb").read() == b"precious" and after.st_mtime_ns == before.st_mtime_ns,
                 f"{' '.join(args)}: the file is untouched")
    c.expect(not os.path.exists(env.path("new.ts")) and not os.path.exists(env.path("x.log"))
             and sorted(os.listdir(env.tmp)) == logs_before, "nothing else was made: no destination, no log")
    for flag in ("-y", "--overwrite"):
        run = env.run(flag, env.path("missing.mp4"), kept)
        c.expect(run.returncode == 3 and "start answered 4" in run.stderr,
                 f"{flag}: on to the library, which refuses the missing source (exit {run.returncode})")

    # The hint names what was refused.
    long_dest = env.path("d" * 300 + ".ts")
    run = env.run(env.path("a.mp4"), long_dest)
    length = len(os.fsencode(long_dest))
    c.expect(run.returncode == 3 and f"the destination path is {length} bytes long" in run.stderr
             and "source is missing" not in run.stderr,
             "a destination of 256 bytes or more is blamed on the destination")
    c.expect("setParam answered 4" in run.stderr and "already stopped" not in run.stderr
             and "stop answered" not in run.stderr, "setParam refuses it, and no stop follows")
    long_src = env.path("s" * 300 + ".mp4")
    run = env.run("-y", long_src, out)
    c.expect(run.returncode == 3 and f"the source path is {len(os.fsencode(long_src))} bytes long" in run.stderr,
             "a source of 256 bytes or more is blamed on the source")

    run = env.run("-y", env.path("a.mp4"), out, library=False)
    c.expect(run.returncode == 4 and "-Djava.library.path=DIR" in run.stderr,
             f"without the native library: exit 4 and how to name its folder (exit {run.returncode})")
    run = env.run("-y", "--log", env.path("no-such-folder/x.log"), env.path("a.mp4"), out)
    c.expect(run.returncode == 4 and "cannot set up the library's log" in run.stderr,
             f"a log that cannot be written: exit 4 (exit {run.returncode})")


def case_terminal(env, c):
    """The bar on a terminal, read back as the screen shows it."""
    clip = make_clip(env.path("clip.mp4"), seconds=6, size="640x480")
    out = env.path("out.ts")
    cmd = shlex.join(env.command("--size", "1280x720", "--bitrate", "8000000", "--poll-ms", "20", clip, out))
    status, raw = env.pty(cmd)
    rows = screen(raw)
    c.expect(status == 0, f"exit 0 (got {status})")
    redraws = frames(raw)
    bars = [f for f in redraws if f.startswith("[")]
    c.expect(len(bars) >= 3 and raw.count("\r") > len(rows) + 2, f"the bar is redrawn in place ({len(bars)} frames)")
    c.expect(all(len(f) < 80 for f in bars), "every bar fits 80 columns")
    size = os.path.getsize(out)
    running = [f for f in bars if " of ~" in f]
    expected = [float(m.group(1)) * (1e9 if m.group(2) == "GB" else 1e6)
                for m in (re.search(r"of ~([0-9.]+) (MB|GB)", f) for f in running) if m]
    c.expect(bool(expected) and all(abs(e - size) <= 0.15 * size for e in expected),
             f"the bar shows the expected size, near the {size} bytes made (not 1.5 times it): "
             f"{sorted(set(expected))[:3]}")
    c.expect(any(re.search(r"\d+:\d\d\.\d +[0-9.]+x +[0-9.]+ MB/s +ETA \d+:\d\d\.\d", f) for f in running),
             "frames show elapsed time, x real time, MB/s and the time left")
    last = [r for r in rows if r.startswith("transcode: done in ")]
    c.expect(len(last) == 1 and "MARKER_STATUS_OK" in last[0] and f"{size} bytes" in last[0],
             f"it ends with 'done in N s' and the end status by name: {last}")
    c.expect("percent 101" not in raw, "not 'percent 101'")
    final_bar = [r for r in rows if r.startswith("[")]
    c.expect(final_bar and final_bar[-1].startswith("[################] 100% "),
             f"the last bar is full: {final_bar[-1:]}")
    c.expect(os.listdir(env.tmp) == [], "the temporary log of a run that logged nothing is gone")

    # A seek: the library logs its routine lines at error priority; they
    # stay in the log, and on the screen only with --verbose.
    seek = ["-y", "--size", "1280x720", "--bitrate", "8000000", "--poll-ms", "20", "--seek-at", "20", "--seek-to", "3000"]
    status, raw = env.pty(shlex.join(env.command(*seek, clip, out)))
    rows = screen(raw)
    c.expect(status == 0, f"seek run: exit 0 (got {status})")
    c.expect("transcode: seek to 3000 ms" in rows, "the seek is told on a row of its own")
    c.expect("OKU-JNI" not in raw, "an ordinary seek shows none of the library's lines")
    named = [r for r in rows if r.startswith("transcode: the library's log: ")]
    log = named[0].split(": ", 2)[2].rsplit(" (", 1)[0] if named else ""
    text = open(log).read() if os.path.isfile(log) else ""
    c.expect(bool(named) and os.path.dirname(log) == env.tmp and " E OKU-JNI: File already opened! Now deleting..." in text
             and " E OKU-JNI: seek success to 0 byte" in text,
             f"the end names the log that holds them, at the library's own priority: {named}")
    status, raw = env.pty(shlex.join(env.command("--verbose", *seek, clip, out)))
    rows = screen(raw)
    c.expect(status == 0, f"seek run with --verbose: exit 0 (got {status})")
    c.expect("library: E OKU-JNI: File already opened! Now deleting..." in rows
             and "library: E OKU-JNI: seek success to 0 byte" in rows,
             "--verbose: the routine lines stand on rows of their own")
    c.expect(not any("OKU-JNI" in r and "[" in r for r in rows) and not any("OKU-JNI" in f and "%" in f
                                                                              for f in frames(raw)),
             "no library line inside a bar")

    # A stop: the last bar shows where it stopped, not a full bar.
    status, raw = env.pty(shlex.join(env.command("-y", "--size", "1280x720", "--bitrate", "8000000", "--poll-ms", "20",
                                                 "--stop-at", "40", clip, out)))
    rows = screen(raw)
    bars = [r for r in rows if r.startswith("[")]
    said = [m for m in (re.match(r"transcode: stopped as asked at (\d+)% after", r) for r in rows) if m]
    shown = re.match(r"\[#*\.*\] +(\d+)% ", bars[-1]) if bars else None
    c.expect(status == 0 and bool(said) and shown is not None and 40 <= int(shown.group(1)) < 100
             and shown.group(1) == said[0].group(1) and "." in bars[-1].split("]")[0],
             f"--stop-at 40: the last bar stands where it stopped ({bars[-1:]}, {[m.group(0) for m in said]})")

    # stdout to a player, stderr still the terminal: still the bar.
    sink = env.path("sink.ts")
    status, raw = env.pty(shlex.join(env.command("-y", "--sink", "-", "--poll-ms", "20", clip, out)) + " | cat > "
                          + shlex.quote(sink))
    c.expect(status == 0 and sum(1 for f in frames(raw) if f.startswith("[")) >= 3,
             "--sink - | player: the bar is redrawn, stderr being a terminal")
    c.expect(open(sink, "rb").read() == open(out, "rb").read(), "and the player got the whole file")

    # stderr to a file: lines, no carriage returns.
    errlog = env.path("stderr.log")
    status, raw = env.pty(shlex.join(env.command("-y", "--poll-ms", "20", clip, out)) + " 2> " + shlex.quote(errlog))
    text = open(errlog).read()
    c.expect(status == 0 and "\r" not in text and text.count("\n[") >= 3 and "transcode: done in" in text,
             f"2>log: lines per tenth, no carriage return ({text.count(chr(10))} lines)")
    c.expect(raw.strip() == "", "and nothing on the terminal")


def case_logs(env, c):
    """The library's log lines: in the file the environment names, --log, --verbose."""
    clip = make_clip(env.path("clip.mp4"))
    out = env.path("out.ts")
    seek = ["--seek-at", "20", "--seek-to", "1000", "--poll-ms", "5"]

    # Named by the environment, as scripts/demo.sh does.
    named = env.path("named.log")
    for attempt in (1, 2):
        before = open(named).read() if os.path.exists(named) else ""
        run = env.run("-y", *seek, clip, out, extra_env={"OKU_LOG_FILE": named})
        added = open(named).read()[len(before):]
        n = added.count("\n")
        counted = "nothing" if n == 0 else "1 line" if n == 1 else f"{n} lines"
        c.expect(run.returncode == 0 and f"transcode: the library's log: {named} ({counted} from this run)"
                 in run.stderr, f"run {attempt}: the end names OKU_LOG_FILE with this run's lines only ({counted})")
        c.expect(" E OKU-JNI: File already opened! Now deleting..." in added and " E OKU-JNI: seek success to 0 byte"
                 in added, f"run {attempt}: the seek's routine lines are in the log, at error priority")
        c.expect("OKU-JNI" not in run.stderr, f"run {attempt}: and not on stderr, neither shown nor straight from it")

    # A failed run: what went wrong is shown; the stop and release that
    # follow it, routine, are not.
    before = open(named).read()
    run = env.run("-y", clip, out, extra_env={"OKU_LOG_FILE": named, "OKU_TRANSCODER_FAULT": "after:3:1:-4013"})
    added = open(named).read()[len(before):]
    shown = run.stderr.splitlines()
    c.expect(run.returncode == 1 and "library: E OKU-JNI: notify(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_UNKNOWN, "
             "reason=-4013)" in shown and "library: E OKU-JNI: [TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED"
             in shown, "a failed run: its error lines are shown, each on a line of its own")
    c.expect(" W OKU-JNI: stop( ) : transcoder already stopped (state=1)" in added
             and " E OKU-JNI: Now closing file..." in added, "the routine lines of its end are in the log")
    c.expect(not any(r in line for r in ROUTINE for line in shown), "and not shown")

    # --log FILE --verbose: the program starts itself again with the switch
    # set, and shows the routine lines too.
    mine = env.path("mine.log")
    run = env.run("-y", "--log", mine, "--verbose", *seek, clip, out)
    text = open(mine).read() if os.path.exists(mine) else ""
    c.expect(run.returncode == 0 and f"the library's log: {mine} (" in run.stderr, "--log FILE is named at the end")
    c.expect(" V OKU-JNI: getProgress" in text and "Mobile Transcoder JNI version" in text,
             "--verbose: the verbose lines are in it")
    c.expect("getProgress" not in run.stderr, "and not on stderr")
    c.expect("library: E OKU-JNI: File already opened! Now deleting..." in run.stderr.splitlines()
             and "library: E OKU-JNI: seek success to 0 byte" in run.stderr.splitlines(),
             "--verbose: the seek's routine lines are shown")

    # A --log file the run made and wrote nothing to is not left behind; one that was there stays.
    fresh = env.path("fresh.log")
    run = env.run("-y", "--log", fresh, clip, out)
    c.expect(run.returncode == 0 and not os.path.exists(fresh)
             and f"the library's log: nothing from this run, so {fresh} was not kept" in run.stderr,
             f"--log FILE, nothing logged: no empty file left (exists: {os.path.exists(fresh)})")
    there = env.path("there.log")
    open(there, "w").close()
    run = env.run("-y", "--log", there, clip, out)
    c.expect(run.returncode == 0 and os.path.exists(there) and f"the library's log: {there} (nothing from this run)"
             in run.stderr, "--log FILE that was there before: kept, and named")

    # --verbose alone: a temporary log, kept and named (even by --quiet: it was asked for).
    earlier = set(os.listdir(env.tmp))
    run = env.run("-y", "--verbose", "--quiet", clip, out)
    kept = [n for n in os.listdir(env.tmp) if n.startswith("transcode-") and n not in earlier]
    c.expect(run.returncode == 0 and len(kept) == 1 and os.path.join(env.tmp, kept[0]) in run.stderr,
             f"--verbose alone: a temporary log, named at the end ({kept})")

    # Nothing asked, stderr no terminal, whatever the progress mode: the
    # library's lines pass the program's filter, so an ordinary seek shows
    # none of them, and a failure its own.
    for mode in ("--progress=lines", "--progress=kv", "--progress=none", "--quiet"):
        run = env.run("-y", mode, *seek, clip, out)
        c.expect(run.returncode == 0 and "OKU-JNI" not in run.stderr and not any(r in run.stderr for r in ROUTINE),
                 f"{mode}: an ordinary seek shows none of the library's routine lines")
        run = env.run("-y", mode, clip, out, extra_env={"OKU_TRANSCODER_FAULT": "after:3:1:-4013"})
        shown = run.stderr.splitlines()
        wanted = "library: E OKU-JNI: [TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED"
        c.expect(run.returncode == 1 and wanted in shown and not any(r in line for r in ROUTINE for line in shown),
                 f"{mode}: a failed run shows its error lines, each on a line of its own, and not the routine ones")
        c.expect(all(line.startswith(("library: ", "transcode: ", "[", "elapsed_ms=")) for line in shown),
                 f"{mode}: every line is the program's")
        if mode == "--quiet":
            c.expect(not any(line.startswith("transcode: the library's log") or line.startswith("library: W ")
                             for line in shown) and any(line.startswith("transcode: failed after") for line in shown),
                     "--quiet: the errors only")


def case_kv(env, c):
    """--progress=kv and --progress-file for scripts and GUIs."""
    clip = make_clip(env.path("clip.mp4"), seconds=6, size="640x480")
    out = env.path("out.ts")
    big = ["--size", "1280x720", "--bitrate", "8000000"]
    run = env.run("--progress=kv", *big, "--poll-ms", "10", clip, out)
    lines = kv_lines(run.stderr)
    c.expect(run.returncode == 0 and len(lines) >= 5, f"one line per poll ({len(lines)} lines)")
    c.expect(all(all(k in line for k in KV_KEYS) for line in lines), f"each has {', '.join(KV_KEYS)}")
    c.expect(not any(line.startswith("[") for line in run.stderr.splitlines()), "and no bar")
    size = os.path.getsize(out)
    running = [line for line in lines if line["state"] == "running"]
    c.expect(all(0 <= int(line["percent"]) <= 100 for line in running), "percent 0..100 while running")
    byte_counts = [int(line["bytes"]) for line in lines]
    c.expect(byte_counts == sorted(byte_counts), "bytes only grow")
    c.expect(all(abs(int(line["expected_bytes"]) - size) <= 0.15 * size for line in running if int(line["bytes"]) > 0),
             "expected_bytes is the estimate, near the size made")
    c.expect(any(line["speed"] != "N/A" and float(line["speed"]) > 0 for line in running),
             "speed as a multiple of real time")
    duration_ms = round(float(subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", clip],
        capture_output=True, text=True, check=True).stdout) * 1000)
    times = [int(line["out_time_ms"]) for line in lines]
    c.expect(times == sorted(times) and all(0 <= t <= duration_ms for t in times),
             f"out_time_ms grows within the source's {duration_ms} ms")
    whole = int(lines[-1]["out_time_ms"]) if lines else -1
    c.expect(all(abs(int(line["out_time_ms"]) - int(line["percent"]) * whole / 100) <= 1 for line in running),
             "out_time_ms is the percent of the source's duration")
    end = lines[-1] if lines else {}
    c.expect(end.get("state") == "done" and end.get("status") == "MARKER_STATUS_OK" and int(end.get("bytes", -1)) == size
             and end.get("percent") == "100" and abs(int(end.get("out_time_ms", -1)) - duration_ms) <= 100,
             f"the last line: state=done status=MARKER_STATUS_OK bytes={size} percent=100 "
             f"out_time_ms={duration_ms} ({end})")

    fault = env.run("--progress=kv", "-y", "--size", "320x240", clip, out,
                    extra_env={"OKU_TRANSCODER_FAULT": "after:3:100:-4100"})
    end = (kv_lines(fault.stderr) or [{}])[-1]
    c.expect(fault.returncode == 1 and end.get("state") == "failed" and end.get("status") == "MARKER_STATUS_UNKNOWN_ERROR",
             f"a failed stream: state=failed status=MARKER_STATUS_UNKNOWN_ERROR ({end})")

    refused = env.run("--progress=kv", "-y", env.path("missing.mp4"), out)
    end = (kv_lines(refused.stderr) or [{}])[-1]
    c.expect(refused.returncode == 3 and end.get("state") == "failed" and end.get("status") == "none"
             and end.get("call") == "start" and end.get("result") == "TC_ERROR_MEDIA",
             f"a refused call: state=failed status=none call=start result=TC_ERROR_MEDIA ({end})")

    stopped = env.run("--progress=kv", "-y", *big, "--stop-at", "10", "--poll-ms", "5", clip, out)
    lines = kv_lines(stopped.stderr)
    end = (lines or [{}])[-1]
    reached = [int(line["percent"]) for line in lines if line["state"] == "running"]
    c.expect(stopped.returncode == 0 and end.get("state") == "stopped" and int(end.get("bytes", -1)) == os.path.getsize(out),
             f"a stop: state=stopped with the file's size ({end})")
    c.expect(bool(reached) and end.get("percent") == str(reached[-1]) and 10 <= reached[-1] < 100
             and int(end.get("out_time_ms", -1)) < duration_ms,
             f"and the percent and media time it had reached, not 101 ({end.get('percent')}, {end.get('out_time_ms')})")

    # --progress-file: the same lines in a file of their own, and nowhere else.
    progress = env.path("progress.txt")
    with open(progress, "w") as f:
        f.write("old lines\n" * 1000)
    for mode in ("--progress=kv", "--progress=lines"):
        run = env.run(mode, "-y", f"--progress-file={progress}", *big, "--poll-ms", "10", clip, out)
        written = open(progress).read().splitlines()
        lines = kv_lines("\n".join(written))
        c.expect(run.returncode == 0 and len(lines) >= 5 and len(lines) == len(written),
                 f"{mode} --progress-file: only key=value lines in the file ({len(lines)} of {len(written)})")
        c.expect(lines[-1].get("state") == "done" and lines[-1].get("status") == "MARKER_STATUS_OK"
                 and all(all(k in line for k in KV_KEYS) for line in lines), f"{mode}: through to the last line")
        c.expect(not kv_lines(run.stderr) and "transcode: done in" in run.stderr,
                 f"{mode}: none on stderr, where the messages stay")
        c.expect((mode == "--progress=lines") == any(line.startswith("[") for line in run.stderr.splitlines()),
                 f"{mode}: stderr shows what --progress asks for")
    sink = env.path("sink.ts")
    run = subprocess.run(env.command("-y", "--progress-file", "-", "--sink", sink, *big, "--poll-ms", "10", clip, out),
                         capture_output=True, text=True, timeout=RUN_TIMEOUT, env=env.environment(),
                         stdin=subprocess.DEVNULL)
    print(run.stderr[-2000:])
    lines = kv_lines(run.stdout)
    c.expect(run.returncode == 0 and len(lines) >= 5 and len(lines) == len(run.stdout.splitlines())
             and lines[-1].get("state") == "done", f"--progress-file -: the lines on stdout, alone ({len(lines)})")
    c.expect(not kv_lines(run.stderr), "and not on stderr")
    run = env.run("-y", "--progress-file", env.path("no-such-folder/p.txt"), clip, out)
    c.expect(run.returncode == 4 and "cannot write the progress file" in run.stderr,
             f"a progress file that cannot be made: exit 4 (exit {run.returncode})")


def case_demo(env, c):
    """scripts/demo.sh: its own usage, a run, a failure after it, its arguments, a failed build."""
    demo = os.path.join(env.source, "scripts", "demo.sh")
    build, out = env.path("build"), env.path("out")

    def run(*args, extra_env=None):
        cmd = ["bash", demo, "--build-dir", build, "--out-dir", out, *args]
        print("$", shlex.join(cmd))
        began = time.monotonic()
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=240, env=env.environment(extra_env),
                           stdin=subprocess.DEVNULL)
        text = r.stdout + r.stderr
        print(text[-3000:])
        return r.returncode, text, time.monotonic() - began

    status, text, took = run("--help")
    c.expect(status == 0 and text.startswith("usage: bash scripts/demo.sh") and not os.path.exists(build),
             f"--help answers at once with the script's usage, building nothing ({took:.1f} s)")

    status, text, _ = run("--size", "320x240")
    c.expect(status == 0 and "making a 10 s sample clip" in text, "a first run makes the sample clip and succeeds")
    made = os.path.join(out, "output.ts")
    c.expect(os.path.exists(made) and f"{os.path.getsize(made)} bytes" in text and "duration 10." in text,
             "and reports the output's duration and size")
    c.expect("transcode: the library's log: " + os.path.join(out, "library.log") in text,
             "the program names the log the script set")
    c.expect(os.path.exists(os.path.join(build, "CMakeCache.txt")) and
             "CMAKE_BUILD_TYPE:STRING=Release" in open(os.path.join(build, "CMakeCache.txt")).read(),
             "built with optimisation")

    status, text, _ = run("--size", "641x480")
    c.expect(status == 2 and "--size: 641x480 is not one of 1280x720, " in text, f"641x480 fails (status {status})")
    c.expect("duration" not in text and "no output was made" in text and not os.path.exists(made),
             "and the previous run's output is not reported")
    c.expect("making a 10 s sample clip" not in text, "the sample clip is reused")

    clip = make_clip(env.path("mine.mp4"), seconds=2)
    for args in ([clip, "--size", "320x240", "--bitrate", "500000"], ["--size", "320x240", clip],
                 ["--size=320x240", clip, "--quiet"]):
        status, text, _ = run(*args)
        c.expect(status == 0 and f"demo: transcoding {clip}" in text and "duration 2." in text,
                 f"demo.sh {' '.join(os.path.basename(a) for a in args)}: the clip and the options in any order")
    status, text, _ = run(clip, "--size")
    c.expect(status == 2 and "--size needs a value" in text, "demo.sh CLIP --size: the program says what is missing")

    build = env.path("broken-build")
    status, text, _ = run(extra_env={"CXXFLAGS": "-fno-such-option-here"})
    c.expect(status != 0 and "the configure failed" in text and "-fno-such-option-here" in text
             and "error" in text, f"a failed configure shows the compiler's output (status {status})")
    # Its cache would keep the broken flags (and any NOTFOUND) for the next run.
    c.expect(not os.path.exists(os.path.join(build, "CMakeCache.txt")) and "configures afresh" in text,
             "a failed configure leaves no cache: the next run configures afresh")


def case_narrow(env, c):
    """The bar on terminals of 60 and 40 columns: it fits, and its redraws add no rows."""
    clip = make_clip(env.path("clip.mp4"), seconds=6, size="640x480")
    out = env.path("out.ts")
    for columns in (60, 40):
        cmd = env.command("-y", "--verbose", "--size", "1280x720", "--bitrate", "8000000", "--poll-ms", "20",
                          "--seek-at", "20", "--seek-to", "3000", clip, out)
        status, raw = env.pty(shlex.join(cmd), columns=columns)
        c.expect(status == 0, f"{columns} columns: exit 0 (got {status})")
        bars = [f for f in frames(raw) if f.startswith("[")]
        c.expect(len(bars) >= 3, f"{columns} columns: the bar is redrawn ({len(bars)} frames)")
        wide = [f for f in re.split(r"\n", raw.replace("\r\n", "\n")) if "\r" in f or f.startswith("[")]
        c.expect(all(len(f.rstrip("\n")) < columns for f in frames(raw) if f.startswith("[")),
                 f"{columns} columns: no bar reaches the last column (widest {max(map(len, bars), default=0)})")
        c.expect(all(len(part) < columns for f in wide for part in f.split("\r") if not part.startswith("transcode:")
                     and not part.startswith("library:")), f"{columns} columns: nor does any redraw")
        # The screen as a terminal of that width shows it: every line the
        # program ended with a newline takes the rows its length needs, and
        # the bar, redrawn many times, one row.
        rows = terminal_rows(raw, columns)
        lines = screen(raw)
        needed = sum(max(1, -(-len(line) // columns)) for line in lines)
        c.expect(len(rows) == needed, f"{columns} columns: {len(rows)} rows on the screen, as many as its "
                 f"{len(lines)} lines need ({needed})")
        c.expect(sum(1 for r in rows if r.startswith("[")) == 1, f"{columns} columns: one bar left on the screen")
        last = [r for r in rows if r.startswith("[")][-1:]
        c.expect(bool(last) and " 100% " in last[0], f"{columns} columns: the last bar: {last}")
        c.expect("library: E OKU-JNI: File already opened! Now deleting..." in lines,
                 f"{columns} columns: the library's lines still stand above the bar")
        if columns == 60:
            c.expect(any(" of ~" in f and "ETA" in f for f in bars), "60 columns: the sizes and the time left are kept")
        c.expect(any("ETA" in f for f in bars), f"{columns} columns: the time left is kept")


def pty_interrupted(env, shell_line, ready, extra_env=None):
    """Runs a shell line on a pseudo-terminal, and once ready() holds types Ctrl-C on it, as a person does;
    answers (exit status, what the terminal got)."""
    print("$ script -qefc", shlex.quote(shell_line), "/dev/null", "(then Ctrl-C)")
    proc = subprocess.Popen(["script", "-qefc", shell_line, "/dev/null"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env.environment(extra_env))
    got = bytearray()

    def read():
        for chunk in iter(lambda: proc.stdout.read1(4096), b""):
            got.extend(chunk)
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    deadline = time.monotonic() + RUN_TIMEOUT
    while proc.poll() is None and time.monotonic() < deadline and not ready():
        time.sleep(0.02)
    proc.stdin.write(b"\x03")
    proc.stdin.flush()
    try:
        proc.wait(RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    reader.join(10)
    raw = got.decode("utf-8", "replace").replace("^C", "")
    print(raw.replace("\r", "\\r")[-2500:])
    return proc.returncode, raw


def case_interrupt_modes(env, c):
    """Ctrl-C and SIGTERM in every progress mode: each ends with its last line, then the exit status of an
    interrupted run."""
    clip = make_clip(env.path("long.mp4"), seconds=40, size="1280x720")
    out = env.path("out.ts")
    big = ["--size", "1280x720", "--bitrate", "8000000", "--poll-ms", "20"]

    def growing():
        return os.path.exists(out) and os.path.getsize(out) > 0

    said = re.compile(r"^transcode: interrupted at \d+% after [0-9.]+ s: (\d+) bytes \([0-9.]+ [MG]B\)$")
    rows_of_mode = [
        # the options, what the last row is
        (["--progress=bar"], "said"),
        (["--progress=lines"], "said"),
        (["--progress=kv"], "kv"),
        (["--quiet"], "said"),
        # Ctrl-C before the program's first poll has seen the stream's
        # bytes: what the file holds is kept all the same.
        (["--progress=lines", "--poll-ms", "10000"], "said"),
    ]
    for options, last_kind in rows_of_mode:
        mode = " ".join(options)
        if os.path.exists(out):
            os.remove(out)
        status, raw = pty_interrupted(env, shlex.join(env.command(*big, *options, clip, out)), growing)
        rows = [r for r in screen(raw) if r.strip()]
        last = rows[-1] if rows else ""
        size = os.path.getsize(out) if os.path.exists(out) else -1
        c.expect(status == 130, f"{mode}: Ctrl-C ends it with 130 (got {status})")
        if last_kind == "kv":
            line = (kv_lines(last) or [{}])[0]
            m = said.match(rows[-2]) if len(rows) > 1 else None
            c.expect(line.get("state") == "stopped" and line.get("status") == "none" and line.get("interrupted") == "1"
                     and int(line.get("bytes", -1)) == size, f"{mode}: the last line says state=stopped "
                     f"with the file's bytes ({last!r})")
            c.expect(m is not None, f"{mode}: after the words ({rows[-2:-1]})")
        else:
            m = said.match(last)
            c.expect(m is not None and int(m.group(1)) == size,
                     f"{mode}: the last row says it was interrupted, with the file's bytes ({last!r})")
        c.expect(size > 0 and size % TS_PACKET == 0, f"{mode}: the destination keeps the whole packets it got ({size})")

    # SIGTERM (kill PID, a service manager, timeout(1)): the same last lines, exit 143.
    progress = env.path("progress.txt")
    for mode in ("--progress=lines", "--progress=kv"):
        if os.path.exists(out):
            os.remove(out)
        cmd = env.command(mode, f"--progress-file={progress}", *big, clip, out)
        print("$", shlex.join(cmd), "& (then SIGTERM)")
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=env.environment())
        deadline = time.monotonic() + RUN_TIMEOUT
        while proc.poll() is None and time.monotonic() < deadline and not growing():
            time.sleep(0.02)
        proc.terminate()
        try:
            _, err = proc.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
        lines = err.decode("utf-8", "replace").splitlines()
        print("\n".join(lines[-10:]))
        c.expect(proc.returncode == 143 and bool(lines) and said.match(lines[-1]) is not None,
                 f"{mode} SIGTERM: exit 143, the last line says it was interrupted ({proc.returncode}, {lines[-1:]})")
        written = kv_lines(open(progress).read()) if os.path.exists(progress) else []
        c.expect(bool(written) and written[-1].get("state") == "stopped" and written[-1].get("interrupted") == "1",
                 f"{mode} SIGTERM: the progress file's last line says state=stopped ({written[-1:]})")


def case_failed_starts(env, c):
    """A run that fails before any stream data: one line says what went wrong, and no file it made is left;
    a file that was there before stays."""
    clip = make_clip(env.path("clip.mp4"), seconds=2, size="320x240")
    notes = env.path("notes.mp4")
    with open(notes, "w") as f:
        f.write("not a video\n")
    # The native library without the service beside it: the service cannot start.
    lib = env.path("lib")
    os.makedirs(lib)
    native = os.path.join(env.libdir, "libRAV27_transcoder_jni_kk.so")
    shutil.copy(native, lib)
    build = os.path.realpath(env.libdir)
    for line in subprocess.run(["ldd", native], capture_output=True, text=True, check=True).stdout.splitlines():
        m = re.search(r"=> (\S+)", line)
        if m and os.path.realpath(m.group(1)).startswith(build + os.sep):
            shutil.copy(m.group(1), lib)
    no_service = {"LD_LIBRARY_PATH": lib}
    c_locale = {"LC_ALL": "C", "LANG": "C"}
    rows = [
        # what, source, destination's name, environment, the native library's folder, exit status, the line
        ("a missing source", env.path("missing.mp4"), "out.ts", None, None, 3,
         "transcode: start answered 4 TC_ERROR_MEDIA: the source is missing, unreadable, damaged or has no video"),
        ("not media", notes, "out.ts", None, None, 3,
         "transcode: start answered 4 TC_ERROR_MEDIA: the source is missing, unreadable, damaged or has no video"),
        ("a URL", "https://example.invalid/clip.mp4", "out.ts", None, None, 3,
         "transcode: start answered 4 TC_ERROR_MEDIA: the source must be a local file, and this is a URL"),
        ("a name LANG=C cannot spell", clip, "d\u00e9j\u00e0.ts", c_locale, None, 2,
         "transcode: the DESTINATION name has characters this locale (ANSI_X3.4-1968) cannot spell; run in a UTF-8 "
         "locale (e.g. LC_ALL=C.UTF-8) or through the transcode launcher, which does it"),
        ("a service that cannot start", clip, "out.ts", no_service, lib, 4,
         "transcode: start answered 4 TC_ERROR_MEDIA: the transcoder service could not start: "),
    ]
    for what, source, name, extra, libdir, code, line in rows:
        for mode in ("--progress=lines", "--progress=kv"):
            work = env.path(f"run-{len(os.listdir(env.scratch))}")
            os.makedirs(work)
            dest, sink, progress = (os.path.join(work, n) for n in (name, "sink.ts", "progress.txt"))
            kept = os.path.join(work, "kept.ts")
            open(kept, "w").close()
            run = env.run(mode, "-y", "--sink", sink, "--progress-file", progress, source, dest, extra_env=extra,
                          libdir=libdir)
            said = [l for l in run.stderr.splitlines()
                    if l.startswith("transcode: ") and not l.startswith("transcode: the library's log: ")]
            c.expect(run.returncode == code and len(said) == 1 and said[0].startswith(line),
                     f"{what} {mode}: exit {code} and the one line {line!r} (exit {run.returncode}: {said})")
            c.expect(sorted(os.listdir(work)) == ["kept.ts"],
                     f"{what} {mode}: no DESTINATION, sink or progress file left ({sorted(os.listdir(work))})")
            # A file that was there before is never removed, even empty.
            run = env.run(mode, "-y", "--sink", kept, source, dest, extra_env=extra, libdir=libdir)
            c.expect(run.returncode == code and os.path.exists(kept), f"{what} {mode}: a sink file that was there stays")
            os.remove(kept)
            open(dest if code != 2 else kept, "w").close()
            run = env.run(mode, "-y", source, dest if code != 2 else kept, extra_env=extra, libdir=libdir)
            c.expect(os.path.exists(dest if code != 2 else kept), f"{what} {mode}: a DESTINATION that was there stays")
    c.expect(not any("\ufffd" in n or "?" in n for _, _, files in os.walk(env.scratch) for n in files),
             "no name was turned into another")


def case_destinations(env, c):
    """A FIFO or a device as DESTINATION is refused with what to use instead; another container's extension is
    warned of."""
    clip = make_clip(env.path("clip.mp4"), seconds=2, size="320x240")
    fifo = env.path("fifo")
    os.mkfifo(fifo)
    for dest, kind in ((fifo, "a FIFO"), ("/dev/null", "a device")):
        run = env.run("-y", clip, dest)
        c.expect(run.returncode == 2 and run.stderr.splitlines() == [
            f"transcode: {dest} is {kind}: the library positions its file (a seek writes it again from byte 0), so "
            f"DESTINATION must be a regular file; hand the stream on with --sink {'FIFO' if kind == 'a FIFO' else 'FILE'}"
            " or --sink - (stdout)"], f"{dest}: refused with one line, exit 2 (exit {run.returncode})")
    # What the line says to use works: the stream through the FIFO as --sink.
    out = env.path("out.ts")
    copy = env.path("copy.ts")
    reader = subprocess.Popen(["sh", "-c", f"cat {shlex.quote(fifo)} > {shlex.quote(copy)}"])
    run = env.run("--sink", fifo, clip, out)
    reader.wait(RUN_TIMEOUT)
    c.expect(run.returncode == 0 and open(copy, "rb").read() == open(out, "rb").read()[:os.path.getsize(copy)]
             and os.path.getsize(copy) > 0, "--sink FIFO hands the stream on")

    for name, warned in (("out.mp4", True), ("OUT.MKV", True), ("a.mov", True), ("a.avi", True), ("a.webm", True),
                         ("plain.ts", False)):
        dest = env.path(name)
        ext = os.path.splitext(name)[1]
        run = env.run("-y", "--progress=none", clip, dest)
        warning = f"transcode: warning: {dest} will hold an MPEG transport stream, whatever {ext} says (.ts names it)"
        c.expect(run.returncode == 0 and (warning in run.stderr.splitlines()) == warned
                 and run.stderr.count("warning:") == (1 if warned else 0),
                 f"{name}: {'one warning line' if warned else 'no warning'}")
        c.expect(open(dest, "rb").read(1) == b"\x47", f"{name}: a transport stream all the same")
    run = env.run("-y", "--quiet", clip, env.path("out.mp4"))
    c.expect(run.returncode == 0 and "warning" not in run.stderr, "--quiet: no warning")


def case_seek_figures(env, c):
    """After a seek, with the source's duration from the probe: the bar and the key=value line show the part done
    of the source from the seek's position to its end, and the time left from it; percent stays the library's."""
    clip = make_clip(env.path("clip.mp4"), seconds=10, size="640x480")
    out = env.path("out.ts")
    commands = env.path("commands.txt")
    with open(commands, "w") as f:
        f.write("seek 7000\n")
    big = ["-y", "--size", "1280x720", "--bitrate", "8000000", "--poll-ms", "10", "--commands", commands]
    run = env.run("--progress=kv", *big, clip, out)
    lines = kv_lines(run.stderr)
    duration = 10000
    after = [l for l in lines if l["restarts"] == "1" and l["state"] == "running" and int(l["bytes"]) > 0]
    c.expect(run.returncode == 0 and len(after) >= 3, f"running lines after the seek ({len(after)})")
    c.expect(all(l["position_percent"] != "N/A" and abs(int(l["position_percent"]) - (int(l["out_time_ms"]) - 7000)
                                                        * 100 / (duration - 7000)) <= 1.5 for l in after),
             "position_percent is the source time done of the time to do from 7 s")
    c.expect(max(int(l["percent"]) for l in after) <= 35 and max(int(l["position_percent"]) for l in after) >= 60,
             f"the library's percent stays near 30, the position's goes on toward 100 "
             f"({max(int(l['percent']) for l in after)}, {max(int(l['position_percent']) for l in after)})")
    etas = [int(l["eta_ms"]) for l in after if l["eta_ms"] != "N/A"]
    c.expect(len(etas) >= 2 and etas[-1] < etas[0], f"the time left shrinks toward the end ({etas[:1]}..{etas[-1:]})")
    end = lines[-1] if lines else {}
    c.expect(end.get("state") == "done" and end.get("position_percent") == "100", f"done at 100 ({end})")

    status, raw = env.pty(shlex.join(env.command(*big, clip, out)))
    drawn = frames(raw)
    at = next((i for i, f in enumerate(drawn) if "transcode: seek to 7000 ms" in f), None)
    shown = [int(m.group(1)) for m in (re.match(r"\[[#.]*\] +(\d+)% ", f) for f in drawn[(at or 0) + 1:]
                                       if "ETA" in f) if m]
    c.expect(status == 0 and at is not None and bool(shown) and max(shown) >= 60,
             f"the bar after the seek runs toward 100 % of the source left, not the library's 30 ({shown[-3:]})")


def case_interrupt(env, c):
    """Ctrl-C: a real SIGINT to the program's process group while it transcodes."""
    clip = make_clip(env.path("long.mp4"), seconds=40, size="1280x720")
    out = env.path("out.ts")
    for args in (["--progress=bar"], ["--progress=bar", "--log", env.path("made.log")]):
        if os.path.exists(out):
            os.remove(out)
        cmd = env.command(*args, "--size", "1280x720", "--bitrate", "8000000", clip, out)
        print("$", shlex.join(cmd), "& (then SIGINT)")
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=env.environment(), start_new_session=True)
        # The transcoding is under way once its first block is in the file.
        deadline = time.monotonic() + RUN_TIMEOUT
        while proc.poll() is None and time.monotonic() < deadline and not (
                os.path.exists(out) and os.path.getsize(out) > 0):
            time.sleep(0.02)
        running = proc.poll() is None
        c.expect(running and os.path.getsize(out) > 0, f"{' '.join(args)}: running, with bytes in the file")
        os.killpg(proc.pid, signal.SIGINT)
        try:
            _, err = proc.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            _, err = proc.communicate()
        text = err.decode("utf-8", "replace")
        print(text.replace("\r", "\\r")[-1500:])
        c.expect(proc.returncode == 130 and "transcode: interrupted" in text,
                 f"{' '.join(args)}: ends at once, interrupted (exit {proc.returncode})")
        # The SIGINT reached the whole group, the service too: it is the
        # program's to stop, so no end of the service is reported.
        c.expect("transcoder service (pid" not in text and "ended by signal" not in text,
                 f"{' '.join(args)}: nothing said of the service's end")
        c.expect(os.listdir(env.tmp) == [], f"{' '.join(args)}: no temporary log left ({os.listdir(env.tmp)})")
        if "--log" in args:
            c.expect(not os.path.exists(env.path("made.log")), "no empty --log file left")
        c.expect(os.path.getsize(out) % TS_PACKET == 0 and os.path.getsize(out) > 0,
                 f"{' '.join(args)}: the destination keeps the whole packets it got")


class Driven:
    """The program driven through --commands=- (stdin), its key=value lines on stdout read as they come."""

    def __init__(self, env, *args):
        cmd = env.command("--progress=none", "--progress-file=-", "--commands=-", *args)
        print("$", shlex.join(cmd))
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env.environment())
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.changed:
                self.lines.extend(kv_lines(raw.decode("utf-8", "replace")))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def wait(self, ok, timeout=RUN_TIMEOUT):
        """The first line that ok() holds for, or None once the output ended or the bound passed."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines:
                    if line is not None and ok(line):
                        return line
                if (self.lines and self.lines[-1] is None) or time.monotonic() > deadline:
                    return None
                self.changed.wait(0.1)

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def end(self, close=True):
        """(exit status, stderr, the key=value lines) once the program has ended."""
        if close:
            self.proc.stdin.close()
        try:
            err = self.proc.stderr.read().decode("utf-8", "replace")
            self.proc.wait(RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            err = "(killed: timed out)"
        self.reader.join(10)
        print(err[-2000:])
        return self.proc.returncode, err, [line for line in self.lines if line is not None]


def case_commands(env, c):
    """--commands: seek and stop while the transcoding runs, lines that are not commands, and the end of
    stdin stopping the program."""
    clip = make_clip(env.path("long.mp4"), seconds=40, size="640x480")
    out = env.path("out.ts")
    big = ["-y", "--size", "1280x720", "--bitrate", "8000000", "--poll-ms", "10"]
    run = Driven(env, *big, clip, out)
    first = run.wait(lambda l: l["state"] == "running" and int(l["bytes"]) > 0)
    c.expect(first is not None and first["restarts"] == "0" and first["seek_ms"] == "N/A",
             f"running: restarts=0 seek_ms=N/A before any seek ({first})")
    run.send("seek twenty\nbogus\n\nseek 20000\n")
    sought = run.wait(lambda l: l["restarts"] == "1")
    c.expect(sought is not None and sought["seek_ms"] == "20000" and sought["state"] == "running",
             f"seek 20000: a line with restarts=1 seek_ms=20000 follows ({sought})")
    grown = run.wait(lambda l: l["restarts"] == "1" and int(l["bytes"]) > 0)
    c.expect(grown is not None, "the file grows again from the new position")
    run.send("stop\n")
    code, err, lines = run.end(close=False)
    end = lines[-1] if lines else {}
    c.expect(code == 0 and end.get("state") == "stopped" and end.get("status") == "none"
             and end.get("restarts") == "1" and end.get("seek_ms") == "20000",
             f"stop: exit 0, the last line state=stopped restarts=1 seek_ms=20000 ({code} {end})")
    c.expect("transcode: seek to 20000 ms" in err and "stopped as asked" in err, "stderr tells the seek and the stop")
    for bad in ("seek twenty", "bogus"):
        c.expect(f"transcode: --commands: '{bad}' is not 'seek MSEC' or 'stop'; ignored" in err,
                 f"{bad!r} is reported on stderr and ignored")
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", out],
                           capture_output=True, text=True, timeout=60)
    start = float(probe.stdout.strip() or "nan")
    c.expect(abs(start - 20) <= 1.0 and os.path.getsize(out) == int(end.get("bytes", -1)),
             f"the file starts at the seek ({start:.3f} s) and holds what the last line says")

    # The end of stdin: the driver has gone, the program stops and exits.
    run = Driven(env, *big, clip, out)
    first = run.wait(lambda l: l["state"] == "running" and int(l["bytes"]) > 0)
    code, err, lines = run.end()
    end = lines[-1] if lines else {}
    c.expect(first is not None and code == 0 and end.get("state") == "stopped"
             and "transcode: the commands ended: stopping" in err,
             f"stdin's end: the transcoding stops, exit 0 ({code} {end})")

    # A file of commands: read once; its end is no stop.
    commands = env.path("commands.txt")
    with open(commands, "w") as f:
        f.write("seek 3000\n")
    short = make_clip(env.path("short.mp4"), seconds=6, size="320x240")
    run = env.run("--progress=kv", "-y", "--commands", commands, "--poll-ms", "10", short, out)
    end = (kv_lines(run.stderr) or [{}])[-1]
    c.expect(run.returncode == 0 and end.get("state") == "done" and end.get("restarts") == "1"
             and end.get("seek_ms") == "3000", f"--commands FILE: the seek made, on to the end ({end})")
    run = env.run("-y", "--commands", env.path("no-such.txt"), short, out)
    c.expect(run.returncode == 4 and "cannot read the commands" in run.stderr,
             f"a commands file that cannot be read: exit 4 ({run.returncode})")


SRT = ("1\n00:00:01,020 --> 00:00:02,020\n<i>Hello</i> there\n\n"
       "2\n00:00:02,540 --> 00:00:02,900\nTwo lines\nsecond line\n\n")
SRT_CUES = [("00:00:01.020", "00:00:02.020", "Hello there"), ("00:00:02.540", "00:00:02.900", "Two lines\nsecond line")]
SIDE_SRT = "1\n00:00:00,250 --> 00:00:01,750\nBeside\n\n"
SIDE_CUES = [("00:00:00.250", "00:00:01.750", "Beside")]


def webvtt_cues(text):
    """The (start, end, text) of each cue of a WebVTT file; None when it is not one."""
    blocks = text.split("\n\n")
    if blocks[0] != "WEBVTT":
        return None
    cues = []
    for block in blocks[1:]:
        lines = block.strip("\n").split("\n")
        if lines == [""]:
            continue
        start, _, end = lines[0].partition(" --> ")
        cues.append((start, end, "\n".join(lines[1:])))
    return cues


def tone_of(path):
    """The dominant frequency of a file's first sound track, from its zero crossings past its first second."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar", "48000",
                          "-f", "s16le", "-"], capture_output=True, timeout=RUN_TIMEOUT, check=True).stdout
    samples = [int.from_bytes(raw[i:i + 2], "little", signed=True) for i in range(0, len(raw) - 1, 2)][48000:96000]
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    return crossings / 2 / (len(samples) / 48000)


def case_tracks(env, c):
    """--list-tracks, --audio-track, --burn-subtitles and --subtitles-out on a source with two sound tracks, a
    subtitle track and a file of subtitles beside it. The sound is FLAC, which starts with the picture at 0 (AAC's
    priming would put the source's first timestamp before it, and the cues are counted from there)."""
    with open(env.path("cues.srt"), "w") as f:
        f.write(SRT)
    with open(env.path("film.en.srt"), "w") as f:
        f.write(SIDE_SRT)
    film = env.path("film.mkv")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-f", "lavfi", "-i",
                    "sine=frequency=1000:sample_rate=48000", "-i", env.path("cues.srt"), "-t", "3", "-map", "0",
                    "-map", "1", "-map", "2", "-map", "3", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac",
                    "-c:s", "srt", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fra",
                    "-metadata:s:s:0", "language=eng", film], check=True, timeout=RUN_TIMEOUT)

    run = env.run("--list-tracks", film)
    c.expect(run.returncode == 0, f"--list-tracks: exit 0 ({run.returncode}: {run.stderr})")
    for line in ("  0  flac 1 ch 48000 Hz [eng] default  (played when none is chosen)", "  1  flac 1 ch 48000 Hz [fra]",
                 "  0  subrip text [eng]", f"  1  srt {env.path('film.en.srt')} [en]"):
        c.expect(line in run.stdout.splitlines(), f"--list-tracks shows {line.strip()!r}:\n{run.stdout}")

    out = env.path("out.ts")
    for args, message in ((["--audio-track", "2"], "--audio-track 2: the source has 2 sound tracks (0..1)"),
                          (["--burn-subtitles", "1"], "--burn-subtitles 1: the source has 1 subtitle track (0)")):
        run = env.run(*args, film, out)
        c.expect(run.returncode == 2 and f"transcode: {message}" in run.stderr and "--help" in run.stderr,
                 f"{' '.join(args)}: exit 2 and {message!r} ({run.returncode}: {run.stderr})")
        c.expect(not os.path.exists(out), f"{' '.join(args)}: no destination made")

    for track, cues in (("0", SRT_CUES), ("1", SIDE_CUES)):
        vtt = env.path(f"track{track}.vtt")
        run = env.run("--subtitles-out", vtt, "--subtitle-track", track, film)
        written = open(vtt, encoding="utf-8").read() if os.path.exists(vtt) else ""
        c.expect(run.returncode == 0 and webvtt_cues(written) == cues,
                 f"--subtitle-track {track}: exit 0 and the cues written ({run.returncode}: {run.stderr}):\n{written}")
    run = env.run("--subtitles-out", env.path("track0.vtt"), film)
    c.expect(run.returncode == 1 and "exists already; -y (--overwrite) writes over it" in run.stderr,
             f"--subtitles-out over a file without -y: exit 1 ({run.returncode})")
    run = env.run("--subtitles-out", env.path("track2.vtt"), "--subtitle-track", "2", film)
    c.expect(run.returncode == 2 and "has 1 subtitle track(s) and 1 subtitle file(s) beside it" in run.stderr
             and not os.path.exists(env.path("track2.vtt")), f"--subtitle-track 2: exit 2, nothing written ({run.stderr})")

    for track, hz in (("0", 440), ("1", 1000)):
        run = env.run("-y", "--size", "320x240", "--progress", "none", "--audio-track", track, film, out)
        heard = tone_of(out) if run.returncode == 0 else 0
        c.expect(run.returncode == 0 and abs(heard - hz) < 15,
                 f"--audio-track {track}: {hz} Hz heard ({heard:.0f} Hz, exit {run.returncode}: {run.stderr})")
    run = env.run("-y", "--size", "320x240", "--progress", "none", "--burn-subtitles", "0",
                  "--subtitles-out", env.path("both.vtt"), film, out)
    c.expect(run.returncode == 0 and os.path.getsize(out) > 0 and os.path.exists(env.path("both.vtt")),
             f"--burn-subtitles with --subtitles-out and a DESTINATION: both made ({run.returncode}: {run.stderr})")


CASES = {"tracks": case_tracks, "arguments": case_arguments, "terminal": case_terminal, "logs": case_logs, "kv": case_kv, "demo": case_demo,
         "narrow": case_narrow, "interrupt": case_interrupt, "commands": case_commands,
         "interrupt_modes": case_interrupt_modes, "failed_starts": case_failed_starts, "destinations": case_destinations,
         "seek_figures": case_seek_figures}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--java", required=True)
    parser.add_argument("--library-jar", required=True)
    parser.add_argument("--cli-jar", required=True)
    parser.add_argument("--libdir", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    env = Env(args)
    checks = Checks(args.case)
    try:
        CASES[args.case](env, checks)
    except (subprocess.TimeoutExpired, subprocess.CalledProcessError, OSError, KeyError, ValueError, IndexError) as e:
        checks.expect(False, f"ran to the end ({type(e).__name__}: {e})")
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
