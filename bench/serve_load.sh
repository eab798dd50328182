#!/usr/bin/env bash
# (13) The serve mode under numbers: how long `GET /` takes on a quiet
# server, beside 2,000 half-open connections, and during 10,000 page loads,
# the last two as ratios against the first, in the same run.
#
# One server (--request-timeout 60, so that the half-open connections stay
# for the whole phase) serves a folder with one short clip:
#   - quiet: SAMPLES requests for `GET /`, one at a time, each on a fresh
#     connection (Python's http.client on 127.0.0.1);
#   - half-open: 2,000 connections each send part of a request head and
#     stop; the same SAMPLES requests while they are held;
#   - page loads: LOADERS clients load `GET /watch?src=...` 10,000 times in
#     all (each a new viewer, as a browser's page load is); `GET /` is
#     sampled beside them until they are done.
# The server's thread count (/proc/PID/status) is read at each phase's end.
#
# Usage: bench/serve_load.sh [SAMPLES] (default 300). Builds into build-bench
# (OKU_BENCH_BUILD) with RAV27_FFMPEG=ON. Prints a results block like the
# other benchmarks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OKU_BENCH_BUILD:-$root/build-bench}
samples=${1:-300}
work=$build/serve_load
rm -rf "$work"
mkdir -p "$work/root"

. "$root/bench/support/builds.sh"
bench_need_tools serve_load "(13) serve: GET / beside 2,000 half-open connections / quiet, median | n/a | <= 3" ffmpeg java python3

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAV27_TESTS=OFF -DRAV27_JAVA=ON -DRAV27_FFMPEG=ON \
    >"$work/cmake.log"
cmake --build "$build" ${jobs:+-j "$jobs"} --target RAV27_transcoder_jni_kk oku_transcoder oku_transcoder_cli \
    >"$work/build.log"

ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 10 -c:v libx264 -preset veryfast -c:a aac -shortest "$work/root/clip.mp4"

python3 - "$build" "$work" "$samples" <<'PY'
import http.client, os, re, resource, socket, statistics, subprocess, sys, threading, time

build, work, samples = sys.argv[1], sys.argv[2], int(sys.argv[3])
HALF_OPEN, LOADS, LOADERS = 2000, 10_000, 4
jar = os.path.join(build, "java", "oku-transcoder.jar")
cli_jar = os.path.join(build, "java", "oku-transcoder-cli.jar")
env = {k: v for k, v in os.environ.items() if not k.startswith("OKU_")}
env["OKU_LOG_FILE"] = os.path.join(work, "library.log")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, HALF_OPEN + 1000)), hard))

server = subprocess.Popen(["java", f"-Djava.library.path={build}", "-cp", f"{jar}:{cli_jar}",
                           "com.oku.transcode.cli.TranscodeCli", "serve", "--listen", "127.0.0.1:0",
                           "--root", os.path.join(work, "root"), "--request-timeout", "60"],
                          stdout=subprocess.PIPE, stderr=open(os.path.join(work, "server.err"), "wb"), env=env)
port = int(re.search(rb"serving on http://[^:]+:(\d+)/", server.stdout.readline()).group(1))
threading.Thread(target=lambda: [None for _ in server.stdout], daemon=True).start()


def threads():
    with open(f"/proc/{server.pid}/status") as f:
        return int(next(l for l in f if l.startswith("Threads:")).split()[1])


def get(path):
    """(status, seconds) of one request on a fresh connection."""
    began = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        r.read()
        return r.status, time.monotonic() - began
    finally:
        conn.close()


def sample(n=None, until=None):
    out = []
    while (n is not None and len(out) < n) or (until is not None and not until.is_set()):
        status, took = get("/")
        if status != 200:
            raise RuntimeError(f"GET / answered {status}")
        out.append(took * 1000)
    return sorted(out)


def pct(v, p):
    return v[min(len(v) - 1, max(0, round(p / 100 * (len(v) - 1))))]


sample(20)  # warm: the listing's probe, the JIT
quiet = sample(samples)
t_quiet = threads()

held = []
for i in range(HALF_OPEN):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET /sta")
    held.append(s)
half = sample(samples)
t_half = threads()
for s in held:
    s.close()

done = threading.Event()
refused = []


def loader(count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for _ in range(count):
        conn.request("GET", "/watch?src=clip.mp4")
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            refused.append(r.status)
    conn.close()


loaders = [threading.Thread(target=loader, args=(LOADS // LOADERS,)) for _ in range(LOADERS)]
began = time.monotonic()
for t in loaders:
    t.start()
watcher = threading.Thread(target=lambda: ([t.join() for t in loaders], done.set()))
watcher.start()
loaded = sample(until=done)
load_s = time.monotonic() - began
t_load = threads()
server.terminate()
server.wait(30)

med = statistics.median
rows = [
    f"| (13) serve: GET / beside {HALF_OPEN} half-open connections / quiet, median | {med(half) / med(quiet):.2f} | <= 3 | {'met' if med(half) <= 3 * med(quiet) else 'MISSED'} |",
    f"| (13) serve: GET / during {LOADS} page loads / quiet, median | {med(loaded) / med(quiet):.2f} | <= 3 | {'met' if med(loaded) <= 3 * med(quiet) else 'MISSED'} |",
    f"| serve: GET / beside {HALF_OPEN} half-open connections / quiet, p99 | {pct(half, 99) / pct(quiet, 99):.2f} | info |  |",
    f"| serve: GET / during {LOADS} page loads / quiet, p99 | {pct(loaded, 99) / pct(quiet, 99):.2f} | info |  |",
    f"| serve: GET / quiet, half-open, loads: median ms | {med(quiet):.2f}, {med(half):.2f}, {med(loaded):.2f} | info |  |",
    f"| serve: GET / quiet, half-open, loads: worst ms | {quiet[-1]:.1f}, {half[-1]:.1f}, {loaded[-1]:.1f} | info |  |",
    f"| serve: the server's threads quiet, with the half-open connections, after the loads | {t_quiet}, {t_half}, {t_load} | info |  |",
    f"| serve: {LOADS} page loads by {LOADERS} clients, s; refused | {load_s:.1f}; {len(refused)} | info |  |",
]
print("\n=== RESULTS serve_load ===")
print("\n".join(rows))
print("=== END RESULTS ===")
PY
