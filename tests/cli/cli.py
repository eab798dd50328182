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
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Checks, make_clip  # noqa: E402

RUN_TIMEOUT = 90  # seconds; a hang fails the case
TS_PACKET = 188
MARKER_FILL_BYTES = 543 * TS_PACKET
OPTIONS = ["--size", "--bitrate", "--sink", "--seek-at", "--seek-to", "--stop-after", "--stop-at", "--poll-ms",
           "--progress", "--quiet", "--log", "--verbose", "--help", "--version"]
KV_KEYS = ["elapsed_ms", "percent", "bytes", "expected_bytes", "speed", "mb_per_s", "eta_ms", "state"]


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

    def command(self, *args, library=True):
        """The program as its jar runs it; the JVM's temporary folder is the case's own."""
        cmd = [self.java]
        if library:
            cmd.append(f"-Djava.library.path={self.libdir}")
        return cmd + [f"-Djava.io.tmpdir={self.tmp}", "-jar", self.cli_jar, *args]

    def environment(self, extra=None):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("OKU_")}
        env.update(extra or {})
        return env

    def run(self, *args, extra_env=None, library=True):
        cmd = self.command(*args, library=library)
        print("$", shlex.join(cmd))
        run = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                             env=self.environment(extra_env), stdin=subprocess.DEVNULL)
        print(run.stderr.strip()[-3000:])
        return run

    def pty(self, shell_line, extra_env=None):
        """Runs a shell line under a pseudo-terminal; answers (exit status, what the terminal got)."""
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
        c.expect(re.search(r"^  (-h, )?" + re.escape(name) + r"\b", run.stdout, re.M) is not None,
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
        (["a.mp4", "b.ts", "--size"], "--size needs a value"),
        (["--fast", "a.mp4", "b.ts"], "unknown option --fast"),
        (["a.mp4"], "SOURCE and DESTINATION are needed"),
    ]
    for args, message in rows:
        run = env.run(*args)
        c.expect(run.returncode == 2 and f"transcode: {message}" in run.stderr and "--help" in run.stderr,
                 f"{' '.join(args)}: exit 2 and {message!r} (exit {run.returncode})")
        c.expect("OKU-JNI" not in run.stderr, f"{' '.join(args)}: refused before the library is asked")

    # --opt=value reaches the library; a refused setParam or start is not stopped.
    out = env.path("out.ts")
    run = env.run("--size=1920x1080", "--bitrate=2000000", "--progress=lines", env.path("a.mp4"), out)
    c.expect(run.returncode == 3 and "setParam answered 2 TC_ERROR_RESOLUTION" in run.stderr,
             f"--size=1920x1080 reaches setParam, which refuses it (exit {run.returncode})")
    c.expect("already stopped" not in run.stderr and "stop answered" not in run.stderr,
             "no stop after a refused setParam")
    run = env.run(env.path("missing.mp4"), out)
    c.expect(run.returncode == 3 and "start answered 4 TC_ERROR_MEDIA: the source is missing" in run.stderr,
             f"a missing source: start answered 4 (exit {run.returncode})")
    c.expect("already stopped" not in run.stderr and "stop answered" not in run.stderr,
             "no stop after a refused start")

    # The hint names what was refused.
    long_dest = env.path("d" * 300 + ".ts")
    run = env.run(env.path("a.mp4"), long_dest)
    length = len(os.fsencode(long_dest))
    c.expect(run.returncode == 3 and f"the destination path is {length} bytes long" in run.stderr
             and "source is missing" not in run.stderr,
             "a destination of 256 bytes or more is blamed on the destination")
    long_src = env.path("s" * 300 + ".mp4")
    run = env.run(long_src, out)
    c.expect(run.returncode == 3 and f"the source path is {len(os.fsencode(long_src))} bytes long" in run.stderr,
             "a source of 256 bytes or more is blamed on the source")

    run = env.run(env.path("a.mp4"), out, library=False)
    c.expect(run.returncode == 4 and "-Djava.library.path=DIR" in run.stderr,
             f"without the native library: exit 4 and how to name its folder (exit {run.returncode})")
    run = env.run("--log", env.path("no-such-folder/x.log"), env.path("a.mp4"), out)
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

    # A seek: the library logs errors; they stand above the bar, never in it.
    status, raw = env.pty(shlex.join(env.command("--size", "1280x720", "--bitrate", "8000000", "--poll-ms", "20",
                                                 "--seek-at", "20", "--seek-to", "3000", clip, out)))
    rows = screen(raw)
    c.expect(status == 0, f"seek run: exit 0 (got {status})")
    c.expect(not any("OKU-JNI" in r and "[" in r for r in rows) and not any("OKU-JNI" in f and "%" in f
                                                                              for f in frames(raw)),
             "no library line inside a bar")
    c.expect("library: E OKU-JNI: File already opened! Now deleting..." in rows,
             "the library's error line stands on a row of its own")
    c.expect("transcode: seek to 3000 ms" in rows, "the seek is told on a row of its own")
    named = [r for r in rows if r.startswith("transcode: the library's log: ")]
    log = named[0].split(": ", 2)[2].rsplit(" (", 1)[0] if named else ""
    c.expect(bool(named) and os.path.dirname(log) == env.tmp and "File already opened" in open(log).read(),
             f"the end names the log that holds the library's lines: {named}")

    # stdout to a player, stderr still the terminal: still the bar.
    sink = env.path("sink.ts")
    status, raw = env.pty(shlex.join(env.command("--sink", "-", "--poll-ms", "20", clip, out)) + " | cat > "
                          + shlex.quote(sink))
    c.expect(status == 0 and sum(1 for f in frames(raw) if f.startswith("[")) >= 3,
             "--sink - | player: the bar is redrawn, stderr being a terminal")
    c.expect(open(sink, "rb").read() == open(out, "rb").read(), "and the player got the whole file")

    # stderr to a file: lines, no carriage returns.
    errlog = env.path("stderr.log")
    status, raw = env.pty(shlex.join(env.command("--poll-ms", "20", clip, out)) + " 2> " + shlex.quote(errlog))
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
        before = open(named).read().count("\n") if os.path.exists(named) else 0
        run = env.run(*seek, clip, out, extra_env={"OKU_LOG_FILE": named})
        after = open(named).read().count("\n")
        n = after - before
        counted = "nothing" if n == 0 else "1 line" if n == 1 else f"{n} lines"
        c.expect(run.returncode == 0 and f"transcode: the library's log: {named} ({counted} from this run)"
                 in run.stderr, f"run {attempt}: the end names OKU_LOG_FILE with this run's lines only ({counted})")
        c.expect("library: E OKU-JNI: File already opened! Now deleting..." in run.stderr.splitlines(),
                 f"run {attempt}: the library's errors are shown, each on a line of its own")
        c.expect("OKU-JNI E" not in run.stderr, f"run {attempt}: none reached stderr straight from the library")

    # --log FILE --verbose: the program starts itself again with the switch set.
    mine = env.path("mine.log")
    run = env.run("--log", mine, "--verbose", clip, out)
    text = open(mine).read() if os.path.exists(mine) else ""
    c.expect(run.returncode == 0 and f"the library's log: {mine} (" in run.stderr, "--log FILE is named at the end")
    c.expect(" V OKU-JNI: getProgress" in text and "Mobile Transcoder JNI version" in text,
             "--verbose: the verbose lines are in it")
    c.expect("getProgress" not in run.stderr, "and not on stderr")

    # --verbose alone: a temporary log, kept and named.
    run = env.run("--verbose", "--quiet", clip, out)
    kept = [n for n in os.listdir(env.tmp) if n.startswith("transcode-")]
    c.expect(run.returncode == 0 and len(kept) == 1 and os.path.join(env.tmp, kept[0]) in run.stderr,
             f"--verbose alone: a temporary log, named at the end ({kept})")

    # Nothing asked, stderr no terminal: the library writes to stderr, between whole lines.
    run = env.run("--progress=lines", *seek, clip, out)
    lines = run.stderr.splitlines()
    library = [line for line in lines if "OKU-JNI" in line]
    c.expect(run.returncode == 0 and any("File already opened" in line for line in library),
             "no log file: the library's lines go to stderr")
    c.expect(all(not line.startswith(("[", "transcode:")) for line in library),
             "each on a line of its own, none inside the program's")


def case_kv(env, c):
    """--progress=kv for scripts and GUIs."""
    clip = make_clip(env.path("clip.mp4"), seconds=6, size="640x480")
    out = env.path("out.ts")
    run = env.run("--progress=kv", "--size", "1280x720", "--bitrate", "8000000", "--poll-ms", "10", clip, out)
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
    end = lines[-1] if lines else {}
    c.expect(end.get("state") == "done" and end.get("status") == "MARKER_STATUS_OK" and int(end.get("bytes", -1)) == size,
             f"the last line: state=done status=MARKER_STATUS_OK bytes={size} ({end})")

    fault = env.run("--progress=kv", "--size", "320x240", clip, out,
                    extra_env={"OKU_TRANSCODER_FAULT": "after:3:100:-4100"})
    end = (kv_lines(fault.stderr) or [{}])[-1]
    c.expect(fault.returncode == 1 and end.get("state") == "failed" and end.get("status") == "MARKER_STATUS_UNKNOWN_ERROR",
             f"a failed stream: state=failed status=MARKER_STATUS_UNKNOWN_ERROR ({end})")

    refused = env.run("--progress=kv", "--size", "1920x1080", clip, out)
    end = (kv_lines(refused.stderr) or [{}])[-1]
    c.expect(refused.returncode == 3 and end.get("state") == "failed" and end.get("status") == "none"
             and end.get("call") == "setParam" and end.get("result") == "TC_ERROR_RESOLUTION",
             f"a refused call: state=failed status=none call=setParam result=TC_ERROR_RESOLUTION ({end})")

    stopped = env.run("--progress=kv", "--size", "1280x720", "--bitrate", "8000000", "--stop-at", "10",
                      "--poll-ms", "5", clip, out)
    end = (kv_lines(stopped.stderr) or [{}])[-1]
    c.expect(stopped.returncode == 0 and end.get("state") == "stopped" and int(end.get("bytes", -1)) == os.path.getsize(out),
             f"a stop: state=stopped with the file's size ({end})")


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
    c.expect(status == 3 and "setParam answered 2 TC_ERROR_RESOLUTION" in text, f"641x480 fails (status {status})")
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
    c.expect(status != 0 and "the build failed" in text and "-fno-such-option-here" in text
             and "error" in text, f"a failed build shows the compiler's output (status {status})")


CASES = {"arguments": case_arguments, "terminal": case_terminal, "logs": case_logs, "kv": case_kv, "demo": case_demo}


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
