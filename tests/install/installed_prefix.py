#!/usr/bin/env python3
"""The installed prefix on its own, as a user meets it: installed afresh,
with no LD_LIBRARY_PATH (nor anything else of the build's) in the
environment. A real clip is transcoded through `java -jar` of the installed
program, through its launcher bin/transcode run with an empty environment
(no locale, no PATH: a source named outside ASCII), and through the
installed C++ example built with pkg-config's line alone; every output must
decode clean and end with the success fill; the serve mode of both, with
nothing set, serves a stream that decodes clean (its HTTP server, Jetty,
found through the program jar's manifest). The launcher passes the
program's exit status through, finds java by JAVA_HOME, PATH or the build's
JDK, and is followed through a link; the example's unknown frame size is
refused. The prefix is then moved and used again, and its service removed,
made unrunnable and replaced by one that exits at once: each must be
reported as a service that could not start, naming the path, not as a bad
source (by the program, and by its serve mode).

Usage: installed_prefix.py --build DIR --work DIR --java JAVA --cxx CXX [--libdir DIR] [--example PATH]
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
EXIT_ERROR, EXIT_USAGE, EXIT_REFUSED = 1, 2, 3  # the program's and the example's
SOURCE_NAME = "clip-été-日本.mp4"  # outside ASCII, for the launcher in the C locale


def clean_environment():
    """What a user's shell has: none of the build's or the test runner's
    loader and library settings."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LD_", "OKU_", "JAVA_TOOL", "_JAVA", "PKG_CONFIG"))}
    return env


class Prefix:
    def __init__(self, root, java, libdir, cxx=None):
        self.root = root
        self.java = java
        self.libdir = libdir
        self.cxx = cxx

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @property
    def service(self):
        return self.path("libexec", "rav27", "oku-transcoderd")

    @property
    def launcher(self):
        return self.path("bin", "transcode")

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


def run_empty(cmd, env=None):
    """As `env -i` runs it: nothing in the environment but what is given."""
    full = ["env", "-i", *(f"{k}={v}" for k, v in (env or {}).items()), *cmd]
    print("$", " ".join(full), flush=True)
    run = subprocess.run(full, capture_output=True, text=True, timeout=RUN_TIMEOUT)
    print(run.stdout.strip()[-2000:], run.stderr.strip()[-2000:], flush=True)
    return run


def check_launcher(c, launcher, clip, work, what):
    """bin/transcode with no environment: a non-ASCII source in the C
    locale, --help, and the program's exit statuses passed through."""
    out = os.path.join(work, "sortie-ü.ts")
    with open(out, "wb") as f:
        f.write(b"an earlier run")  # -y writes over it
    run = run_empty([launcher, clip, out, "-y", "--size", "320x240"])
    c.expect(run.returncode == 0, f"{what}: a source named {os.path.basename(clip)!r}: exit 0 (got {run.returncode})")
    check_output(c, out, f"{what}: {os.path.basename(out)}")

    run = run_empty([launcher, "--help"])
    c.expect(run.returncode == 0 and run.stdout.startswith("usage: transcode"),
             f"{what}: --help: exit 0 and the usage (got {run.returncode})")

    rows = [
        ("a destination that exists, without -y", [clip, out], EXIT_ERROR, "exists already"),
        ("a size the library does not make", ["--size", "1920x1080", clip, os.path.join(work, "big.ts")],
         EXIT_USAGE, "1920x1080 is not one of"),
        ("a missing source", [os.path.join(work, "nothing-ü.mp4"), os.path.join(work, "none.ts")], EXIT_REFUSED,
         "TC_ERROR_MEDIA"),
    ]
    for name, args, status, says in rows:
        run = run_empty([launcher, "--quiet", *args])
        c.expect(run.returncode == status and says in run.stderr,
                 f"{what}: {name}: exit {status}, saying {says!r} (got {run.returncode})")


def check_java_found(c, prefix, work):
    """JAVA_HOME first, then PATH, then the JDK the build found."""
    home = os.path.join(work, "jdk")
    os.makedirs(os.path.join(home, "bin"))
    marker = os.path.join(work, "jdk-used")
    with open(os.path.join(home, "bin", "java"), "w") as f:
        f.write(f"#!/bin/sh\necho \"$@\" > '{marker}'\nexec '{prefix.java}' \"$@\"\n")
    os.chmod(os.path.join(home, "bin", "java"), 0o755)
    run = run_empty([prefix.launcher, "--help"], {"JAVA_HOME": home})
    c.expect(run.returncode == 0 and os.path.isfile(marker), "the launcher runs $JAVA_HOME/bin/java")
    c.expect(os.path.isfile(marker) and "com.oku.transcode.cli.TranscodeCli --help" in open(marker).read(),
             "the launcher hands java the program and its arguments")
    run = run_empty([prefix.launcher, "--help"], {"PATH": os.path.join(work, "no-such-folder")})
    c.expect(run.returncode == 0 and "usage: transcode" in run.stdout,
             f"with no java on PATH the launcher takes the build's JDK (got {run.returncode})")
    link = os.path.join(work, "elsewhere", "transcode")
    os.makedirs(os.path.dirname(link))
    os.symlink(prefix.launcher, link)
    run = run_empty([link, "--help"])
    c.expect(run.returncode == 0 and "usage: transcode" in run.stdout,
             f"a link to the launcher finds the prefix (got {run.returncode})")


def check_example(c, prefix, example, flags, clip, work):
    """The installed C++ example, built with pkg-config's line alone."""
    app = os.path.join(work, "transcode_file")
    subprocess.run([prefix.cxx, "-std=c++17", example, *flags, "-o", app], check=True, timeout=RUN_TIMEOUT,
                   env=clean_environment())
    out = os.path.join(work, "example.ts")
    print("$", app, clip, out, flush=True)
    run = subprocess.run([app, clip, out, "320x240", "1000000"], capture_output=True, text=True,
                         timeout=RUN_TIMEOUT, env=clean_environment())
    print(run.stdout.strip()[-2000:], run.stderr.strip()[-2000:], flush=True)
    c.expect(run.returncode == 0 and re.search(r"complete, \d+ bytes, MARKER_STATUS_OK \(-6010\)", run.stdout),
             f"the example: exit 0, complete with MARKER_STATUS_OK (got {run.returncode})")
    shown = [int(p) for p in re.findall(r"^transcode_file: +(\d+)%", run.stdout, re.M)]
    c.expect(shown != [] and shown == sorted(shown) and shown[-1] == 100,
             f"the example shows the percent rising to 100 ({shown})")
    check_output(c, out, "the example")

    # An unknown size is refused at setParam, not made as another.
    out = os.path.join(work, "example-1920x1080.ts")
    run = subprocess.run([app, clip, out, "1920x1080"], capture_output=True, text=True, timeout=RUN_TIMEOUT,
                         env=clean_environment())
    print(run.stdout.strip(), run.stderr.strip()[-2000:], flush=True)
    c.expect(run.returncode == EXIT_REFUSED and "setParam refused: TC_ERROR_RESOLUTION (2)" in run.stderr,
             f"the example at 1920x1080: setParam refuses it (got {run.returncode})")
    c.expect("the sizes: 1280x720 854x480 800x480 720x480 640x480 424x240 320x240" in run.stderr,
             "the example lists the sizes of the installed header")
    c.expect(not os.path.exists(out), "nothing is written for a refused size")


def check_not_started(c, prefix, clip, out, what, cause):
    """The program names the service and how it failed, not the source."""
    run = prefix.cli(clip, out)
    c.expect(run.returncode == EXIT_IO, f"{what}: exit {EXIT_IO} (got {run.returncode})")
    expected = f"the transcoder service could not start: {prefix.service}{cause}"
    c.expect(expected in run.stderr, f"{what}: the program says {expected!r}")
    c.expect("source is missing" not in run.stderr, f"{what}: no word of a missing source")


def serve_request(c, cmd, env, path, what):
    """Starts the serve mode with `cmd` in `env` and asks it for `path`: (status, headers, body), or None
    when it did not say where it listens."""
    print("$", " ".join(cmd), flush=True)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                            text=True, env=env)
    try:
        port = None
        for line in proc.stdout:  # the first line says where it listens
            m = re.match(r"^serving on http://127\.0\.0\.1:(\d+)/$", line.strip())
            if m:
                port = m.group(1)
                break
        if not c.expect(port is not None, f"{what}: it says where it listens"):
            return None
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=RUN_TIMEOUT) as response:
                return response.status, response.headers, response.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def serve_args(clip):
    return ["serve", "--listen", "127.0.0.1:0", "--root", os.path.dirname(clip)]


def stream_path(clip, query=""):
    return f"/stream.ts?src={urllib.parse.quote(os.path.basename(clip))}{query}"


def check_serve(c, cmd, env, clip, work, what):
    """The serve mode of an installed prefix starts with nothing set (its HTTP server found through the
    program jar's manifest) and serves a stream that decodes clean."""
    got = serve_request(c, cmd + serve_args(clip), env, stream_path(clip, "&size=320x240"), what)
    if got is None:
        return
    status, headers, body = got
    out = os.path.join(work, what.replace(" ", "-").replace("/", "-") + ".ts")
    with open(out, "wb") as f:
        f.write(body)
    code, errors = decode_errors(out)
    c.expect(status == 200 and headers.get("transferMode.dlna.org") == "Streaming" and len(body) > 0,
             f"{what}: 200, a stream of {len(body)} bytes with its DLNA headers (got {status})")
    c.expect(code == 0 and errors == "", f"{what}: the stream decodes clean ({errors[:200]!r})")


def check_serve_not_started(c, prefix, clip):
    """The serve mode answers a stream request with 500 and the cause."""
    cmd = [prefix.java, "-jar", prefix.path("share", "java", "oku-transcoder-cli.jar")] + serve_args(clip)
    got = serve_request(c, cmd, clean_environment(), stream_path(clip), "serve")
    if got is None:
        return
    status, _, body = got
    body = body.decode(errors="replace")
    print(status, body.strip(), flush=True)
    c.expect(status == 500, f"serve: a stream without a service answers 500 (got {status})")
    c.expect(f"the transcoder service could not start: {prefix.service}" in body,
             "serve: the answer names the service and why")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--java", required=True)
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--libdir", default="lib")
    ap.add_argument("--example", default="share/doc/rav27_transcoder_jni/examples/transcode_file.cpp",
                    help="the C++ example, in the prefix")
    args = ap.parse_args()
    c = Checks("installed_prefix")

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    root = os.path.join(args.work, "prefix")
    subprocess.run(["cmake", "--install", args.build, "--prefix", root], check=True, timeout=RUN_TIMEOUT,
                   stdout=subprocess.DEVNULL)
    prefix = Prefix(root, args.java, args.libdir, args.cxx)
    clip = make_clip(os.path.join(args.work, "clip.mp4"), seconds=3)
    named = os.path.join(args.work, SOURCE_NAME)
    shutil.copyfile(clip, named)

    # 1. The installed program.
    out = os.path.join(args.work, "cli.ts")
    run = prefix.cli(clip, out)
    c.expect(run.returncode == 0, f"java -jar of the installed program: exit 0 (got {run.returncode})")
    check_output(c, out, "java -jar of the installed program")

    # 2. Its launcher, and the build tree's.
    check_launcher(c, prefix.launcher, named, args.work, "bin/transcode")
    check_java_found(c, prefix, args.work)
    check_serve(c, [prefix.java, "-jar", prefix.path("share", "java", "oku-transcoder-cli.jar")], clean_environment(),
                named, args.work, "java -jar of the installed program, serve")
    check_serve(c, ["env", "-i", prefix.launcher], None, named, args.work, "bin/transcode serve")
    run = run_empty([os.path.join(args.build, "bin", "transcode"), "--help"])
    c.expect(run.returncode == 0 and run.stdout.startswith("usage: transcode"),
             f"the build tree's bin/transcode --help: exit 0 (got {run.returncode})")

    # 3. The C++ example, built with pkg-config's line, as the README gives it.
    env = clean_environment()
    env["PKG_CONFIG_PATH"] = prefix.path(args.libdir, "pkgconfig")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "rav27-transcoder-jni"],
                           capture_output=True, text=True, env=env, timeout=30, check=True).stdout.split()
    check_example(c, prefix, prefix.path(args.example), flags, clip, args.work)

    # 4. The prefix moved elsewhere keeps working: its run paths are its own,
    # and the launcher finds it from its own place.
    moved = os.path.join(args.work, "moved")
    os.rename(root, moved)
    prefix = Prefix(moved, args.java, args.libdir, args.cxx)
    out = os.path.join(args.work, "moved.ts")
    run = prefix.cli(clip, out)
    c.expect(run.returncode == 0, f"the moved prefix: exit 0 (got {run.returncode})")
    check_output(c, out, "the moved prefix")
    out = os.path.join(args.work, "moved-launcher.ts")
    run = run_empty([prefix.launcher, "--quiet", named, out])
    c.expect(run.returncode == 0, f"the moved prefix's bin/transcode: exit 0 (got {run.returncode})")
    check_output(c, out, "the moved prefix's bin/transcode")

    # 5. A service that cannot start is named as such.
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

    # 6. Put back, it works again.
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
