#!/usr/bin/env python3
"""The installed prefix on its own, as a user meets it: installed afresh,
with no LD_LIBRARY_PATH (nor anything else of the build's) in the
environment. A real clip is transcoded through `java -jar` of the installed
program and through a small program built with pkg-config's line alone;
both outputs must decode clean and end with the success fill. The prefix is
then moved and used again, and its service removed, made unrunnable and
replaced by one that exits at once: each must be reported as a service that
could not start, naming the path, not as a bad source (by the program, and
by its serve mode).

Usage: installed_prefix.py --build DIR --work DIR --java JAVA --cxx CXX
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
from checks import Checks, make_clip  # noqa: E402
from e2e import STATUS_OK, check_stream_file, decode_errors  # noqa: E402

RUN_TIMEOUT = 120  # seconds; a hang fails the check
EXIT_IO = 4  # the program's: its own files (the native library, its service) failed


def clean_environment():
    """What a user's shell has: none of the build's or the test runner's
    loader and library settings."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LD_", "OKU_", "JAVA_TOOL", "_JAVA", "PKG_CONFIG"))}
    return env


class Prefix:
    def __init__(self, root, java, libdir):
        self.root = root
        self.java = java
        self.libdir = libdir

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @property
    def service(self):
        return self.path("libexec", "rav27", "oku-transcoderd")

    def cli(self, *args):
        # No java.library.path: the installed jar finds its prefix's library.
        cmd = [self.java, "-jar", self.path("share", "java", "oku-transcoder-cli.jar"), "--quiet", *args]
        print("$", " ".join(cmd), flush=True)
        run = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT, env=clean_environment())
        print(run.stderr.strip(), flush=True)
        return run


def check_output(c, path, what):
    if not c.expect(os.path.isfile(path), f"{what}: the output exists"):
        return
    with open(path, "rb") as f:
        data = f.read()
    check_stream_file(c, data, STATUS_OK, what)
    status, errors = decode_errors(path)
    c.expect(status == 0 and errors == "", f"{what}: decodes clean ({errors[:200]!r})")


def check_not_started(c, prefix, clip, out, what, cause):
    """The program names the service and how it failed, not the source."""
    run = prefix.cli(clip, out)
    c.expect(run.returncode == EXIT_IO, f"{what}: exit {EXIT_IO} (got {run.returncode})")
    expected = f"the transcoder service could not start: {prefix.service}{cause}"
    c.expect(expected in run.stderr, f"{what}: the program says {expected!r}")
    c.expect("source is missing" not in run.stderr, f"{what}: no word of a missing source")


def check_serve_not_started(c, prefix, clip):
    """The serve mode answers a stream request with 500 and the cause."""
    cmd = [prefix.java, "-jar", prefix.path("share", "java", "oku-transcoder-cli.jar"), "serve", "--listen", "127.0.0.1:0",
           "--root", os.path.dirname(clip)]
    print("$", " ".join(cmd), flush=True)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                            text=True, env=clean_environment())
    try:
        port = None
        for line in proc.stdout:  # the first line says where it listens
            m = re.match(r"^serving on http://127\.0\.0\.1:(\d+)/$", line.strip())
            if m:
                port = m.group(1)
                break
        if not c.expect(port is not None, "serve: it says where it listens"):
            return
        url = f"http://127.0.0.1:{port}/stream.ts?src={urllib.parse.quote(os.path.basename(clip))}"
        try:
            with urllib.request.urlopen(url, timeout=RUN_TIMEOUT) as response:
                status, body = response.status, response.read().decode(errors="replace")
        except urllib.error.HTTPError as e:
            status, body = e.code, e.read().decode(errors="replace")
        print(status, body.strip(), flush=True)
        c.expect(status == 500, f"serve: a stream without a service answers 500 (got {status})")
        c.expect(f"the transcoder service could not start: {prefix.service}" in body,
                 "serve: the answer names the service and why")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--java", required=True)
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--libdir", default="lib")
    ap.add_argument("--app", required=True, help="the pkg-config program's source")
    args = ap.parse_args()
    c = Checks("installed_prefix")

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    root = os.path.join(args.work, "prefix")
    subprocess.run(["cmake", "--install", args.build, "--prefix", root], check=True, timeout=RUN_TIMEOUT,
                   stdout=subprocess.DEVNULL)
    prefix = Prefix(root, args.java, args.libdir)
    clip = make_clip(os.path.join(args.work, "clip.mp4"), seconds=3)

    # 1. The installed program.
    out = os.path.join(args.work, "cli.ts")
    run = prefix.cli(clip, out)
    c.expect(run.returncode == 0, f"java -jar of the installed program: exit 0 (got {run.returncode})")
    check_output(c, out, "java -jar of the installed program")

    # 2. A program built with pkg-config's line, as the README gives it.
    env = clean_environment()
    env["PKG_CONFIG_PATH"] = prefix.path(args.libdir, "pkgconfig")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "rav27-transcoder-jni", "rav27-transcoder-client"],
                           capture_output=True, text=True, env=env, timeout=30, check=True).stdout.split()
    app = os.path.join(args.work, "transcode_app")
    subprocess.run([args.cxx, "-std=c++17", args.app, *flags, "-o", app], check=True, timeout=RUN_TIMEOUT, env=env)
    out = os.path.join(args.work, "app.ts")
    print("$", app, clip, out, flush=True)
    run = subprocess.run([app, clip, out], capture_output=True, text=True, timeout=RUN_TIMEOUT,
                         env=clean_environment())
    print(run.stdout.strip(), run.stderr.strip()[-2000:], flush=True)
    c.expect(run.returncode == 0 and "percent 101" in run.stdout,
             f"the pkg-config program: exit 0 with percent 101 (got {run.returncode})")
    check_output(c, out, "the pkg-config program")

    # 3. The prefix moved elsewhere keeps working: its run paths are its own.
    moved = os.path.join(args.work, "moved")
    os.rename(root, moved)
    prefix = Prefix(moved, args.java, args.libdir)
    out = os.path.join(args.work, "moved.ts")
    run = prefix.cli(clip, out)
    c.expect(run.returncode == 0, f"the moved prefix: exit 0 (got {run.returncode})")
    check_output(c, out, "the moved prefix")

    # 4. A service that cannot start is named as such.
    service = prefix.service
    with open(service, "rb") as f:
        kept = f.read()
    os.chmod(service, 0o644)
    check_not_started(c, prefix, clip, os.path.join(args.work, "noexec.ts"), "a service that cannot be run",
                      ": Permission denied")
    with open(service, "w") as f:
        f.write("#!/bin/sh\nexit 127\n")
    os.chmod(service, 0o755)
    check_not_started(c, prefix, clip, os.path.join(args.work, "exits.ts"), "a service that exits at once",
                      " (pid ")
    run = prefix.cli(clip, os.path.join(args.work, "exits-again.ts"))
    c.expect("exited with status 127" in run.stderr, "a service that exits at once: the program says how it ended")
    os.remove(service)
    check_not_started(c, prefix, clip, os.path.join(args.work, "missing.ts"), "a missing service",
                      ": No such file or directory")
    check_serve_not_started(c, prefix, clip)

    # 5. Put back, it works again.
    with open(service, "wb") as f:
        f.write(kept)
    os.chmod(service, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    out = os.path.join(args.work, "again.ts")
    run = prefix.cli(clip, out)
    c.expect(run.returncode == 0, f"the service put back: exit 0 (got {run.returncode})")
    check_output(c, out, "the service put back")
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
