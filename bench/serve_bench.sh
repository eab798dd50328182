#!/usr/bin/env bash
# (6) Serving the growing stream over HTTP (`transcode serve`) against the
# command-line program writing the same stream to a file, in the same run.
#
# The reference clip of (4) (1280x720, 30 fps, 30 s, H.264 + AAC) is
# transcoded to 640x480 at 2 Mbit/s, RUNS times each way, alternating:
#   - the CLI (`TranscodeCli --quiet SOURCE out.ts`), a fresh JVM per run;
#   - a fresh server per run, and one request for the stream through
#     Python's http.client on 127.0.0.1.
# inotify on the folder of each file gives the time each 26320-byte block
# lands (every block is one write); the client's arrival time of the same
# byte gives the delay per block. CPU times come from /proc: the server's
# own threads (serve-http-*, Jetty's pool with its acceptor and selector;
# serve-heads, the head deadlines; serve-poller) against the CLI's whole CPU
# time, the transcoding's cost: the JVM's
# and its transcoder service's (bench/support/proctree.py). The server's
# process CPU (an info row) counts its service too.
#
# Usage: bench/serve_bench.sh [RUNS] (default 3). Builds into build-bench
# (OKU_BENCH_BUILD) with RAV27_FFMPEG=ON. Prints a results block like the
# other benchmarks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OKU_BENCH_BUILD:-$root/build-bench}
runs=${1:-3}
work=$build/serve_bench
mkdir -p "$work"

. "$root/bench/support/builds.sh"
bench_need_tools serve "(6) serve: block landed in the file to the client, median / p99 | n/a | <= 50 ms" ffmpeg java python3

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAV27_TESTS=OFF -DRAV27_JAVA=ON -DRAV27_FFMPEG=ON \
    >"$work/cmake.log"
cmake --build "$build" --target RAV27_transcoder_jni_kk oku_transcoder oku_transcoder_cli >"$work/build.log"

clip=$build/whole_transcode/reference_1280x720_30s.mp4
if [[ ! -s $clip ]]; then
    mkdir -p "$(dirname "$clip")"
    ffmpeg -nostdin -v error -y \
        -f lavfi -i testsrc2=size=1280x720:rate=30 \
        -f lavfi -i sine=frequency=440:sample_rate=48000 \
        -t 30 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 -shortest "$clip"
fi

PYTHONPATH="$root/bench/support${PYTHONPATH:+:$PYTHONPATH}" python3 - "$build" "$clip" "$work" "$runs" <<'PY'
import ctypes, http.client, os, re, select, signal, statistics, struct, subprocess, sys, threading, time

import proctree

build, clip, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
BLOCK = 26320
PACKET = 188
jar = os.path.join(build, "java", "oku-transcoder.jar")
cli_jar = os.path.join(build, "java", "oku-transcoder-cli.jar")
java = ["java", f"-Djava.library.path={build}", "-cp", f"{jar}:{cli_jar}", "com.oku.transcode.cli.TranscodeCli"]
env = {k: v for k, v in os.environ.items() if not k.startswith("OKU_")}
env["OKU_LOG_FILE"] = os.path.join(work, "library.log")
TICK = os.sysconf("SC_CLK_TCK")
# A transcoder service that outlives its JVM is reaped here and counted.
proctree.adopt_orphans()
SERVING = re.compile(r"^(serve-http|serve-heads|serve-poller)")

libc = ctypes.CDLL("libc.so.6", use_errno=True)
IN_MODIFY, IN_CLOEXEC = 0x2, 0o2000000


class Landings:
    """Times at which a file in a folder grew, and to what size (inotify, one event per write)."""

    def __init__(self, folder, name):
        self.path = os.path.join(folder, name)
        self.fd = libc.inotify_init1(IN_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(), IN_MODIFY) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.sizes = []
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            now = time.monotonic()
            os.read(self.fd, 65536)
            try:
                size = os.stat(self.path).st_size
            except OSError:
                continue
            if not self.sizes or size != self.sizes[-1][1]:
                self.sizes.append((now, size))

    def close(self):
        self.stop = True
        self.thread.join()
        os.close(self.fd)

    def landed(self, offset):
        """When the file first held `offset` bytes."""
        for t, size in self.sizes:
            if size >= offset:
                return t
        return None


def data_bytes(path):
    data = open(path, "rb").read()
    end = len(data)
    while end >= PACKET and data[end - PACKET] == 0x47 and data[end - PACKET + 4:end - PACKET + 8] == b"TC\x01\x00":
        end -= PACKET
    return data, end


def serving_cpu(pid):
    total = 0.0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            if not SERVING.match(name):
                continue
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / TICK
        except OSError:
            pass
    return total


def run_cli(n):
    folder = os.path.join(work, f"cli-{n}")
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "out.ts")
    if os.path.exists(out):
        os.remove(out)
    watch = Landings(folder, "out.ts")
    before = os.times()
    t0 = time.monotonic()
    subprocess.run(java + ["--quiet", "--size", "640x480", "--bitrate", "2000000", clip, out], env=env, check=True,
                   timeout=300)
    t_exit = time.monotonic()
    # The CLI's transcoder service, if the JVM left it to us.
    proctree.reap_orphans()
    after = os.times()
    watch.close()
    _, end = data_bytes(out)
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return {"first": watch.landed(BLOCK) - t0, "after_last": t_exit - watch.landed(end), "cpu": cpu, "wall": t_exit - t0}


def run_server(n):
    folder = os.path.join(work, f"serve-{n}")
    if os.path.isdir(folder):
        for f in os.listdir(folder):
            os.remove(os.path.join(folder, f))
    os.makedirs(folder, exist_ok=True)
    proc = subprocess.Popen(java + ["serve", "--listen", "127.0.0.1:0", "--root", os.path.dirname(clip), "--work", folder],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    port = None
    for raw in proc.stdout:
        m = re.match(rb"^serving on http://127\.0\.0\.1:(\d+)/", raw)
        if m:
            port = int(m.group(1))
            break
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    watch = Landings(folder, "stream-1.ts")
    time.sleep(0.5)  # the server as it waits for its first request
    cpu0, serve0 = proctree.tree_cpu(proc.pid), serving_cpu(proc.pid)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    arrivals = []  # (time, bytes so far)
    got = 0
    t0 = time.monotonic()
    conn.request("GET", f"/stream.ts?src={os.path.basename(clip)}&size=640x480&bitrate=2000000")
    resp = conn.getresponse()
    chunks = []
    while True:
        b = resp.read1(1 << 20)
        now = time.monotonic()
        if not b:
            break
        got += len(b)
        chunks.append(b)
        arrivals.append((now, got))
    t_end = time.monotonic()
    conn.close()
    cpu1, serve1 = proctree.tree_cpu(proc.pid), serving_cpu(proc.pid)
    watch.close()
    file_data, end = data_bytes(os.path.join(folder, "stream-1.ts"))
    body = b"".join(chunks)
    proc.send_signal(signal.SIGTERM)
    proc.wait(30)
    proctree.reap_orphans()  # its service, not the next CLI run's

    def arrived(offset):
        for t, total in arrivals:
            if total >= offset:
                return t
        return None

    delays = []
    for k in range(1, end // BLOCK + 1):
        landed, came = watch.landed(k * BLOCK), arrived(k * BLOCK)
        if landed is not None and came is not None:
            delays.append((came - landed) * 1000)
    if end % BLOCK:
        delays.append((arrived(end) - watch.landed(end)) * 1000)
    return {"first": arrivals[0][0] - t0, "first_landed": watch.landed(BLOCK) - t0,
            "after_last": t_end - watch.landed(end), "delays": delays, "cpu": cpu1 - cpu0,
            "serving_cpu": serve1 - serve0, "same": body == file_data[:end], "blocks": -(-end // BLOCK)}


cli, srv = [], []
for n in range(runs):
    # Alternating, so that neither side always runs on a warmer machine.
    order = (run_cli, run_server) if n % 2 == 0 else (run_server, run_cli)
    for f in order:
        r = f(n)
        (cli if f is run_cli else srv).append(r)
        print(f.__name__, n, {k: (round(v, 4) if isinstance(v, float) else v) for k, v in r.items() if k != "delays"},
              flush=True)

delays = sorted(d for r in srv for d in r["delays"])


def pct(values, p):
    return values[min(len(values) - 1, max(0, round(p / 100 * (len(values) - 1))))]


med = statistics.median
p50, p99, worst = med(delays), pct(delays, 99), delays[-1]
serving = sum(r["serving_cpu"] for r in srv)
transcoding = sum(r["cpu"] for r in cli)
share = 100 * serving / transcoding
same = all(r["same"] for r in srv)
verdict = lambda ok: "met" if ok else "MISSED"
ms = lambda s: f"{s * 1000:.0f}"
rows = [
    f"| (6) serve: block landed in the file to the client, median ms ({len(delays)} blocks, {runs} runs) | {p50:.1f} | <= 50 | {verdict(p50 <= 50)} |",
    f"| (6) serve: block landed in the file to the client, p99 ms | {p99:.1f} | <= 50 | {verdict(p99 <= 50)} |",
    f"| (6) serve: the server's own threads' CPU / the CLI's whole CPU time, % | {share:.2f} | <= 5 | {verdict(share <= 5)} |",
    f"| (6) serve: bytes at the client equal the file's stream data, every run | {'yes' if same else 'NO'} | yes | {verdict(same)} |",
    f"| serve: request to first byte at the client, median ms | {ms(med([r['first'] for r in srv]))} | info |  |",
    f"| serve: request to first block in the server's file, median ms | {ms(med([r['first_landed'] for r in srv]))} | info |  |",
    f"| CLI: start of the process to first block in its file, median ms | {ms(med([r['first'] for r in cli]))} | info |  |",
    f"| serve: last block landed to the end of the response, median ms | {ms(med([r['after_last'] for r in srv]))} | info |  |",
    f"| CLI: last block landed to the end of the process, median ms | {ms(med([r['after_last'] for r in cli]))} | info |  |",
    f"| serve: block delay, worst ms | {worst:.1f} | info |  |",
    f"| serve: the server process's CPU during the request / the CLI process's CPU | {sum(r['cpu'] for r in srv) / transcoding:.3f} | info |  |",
    f"| serve: the server's own threads' CPU per run, ms | {1000 * serving / runs:.0f} | info |  |",
    f"| CLI: CPU per run, s; wall per run, s | {transcoding / runs:.2f}; {med([r['wall'] for r in cli]):.2f} | info |  |",
]
print("\n=== RESULTS serve ===")
print("\n".join(rows))
print("=== END RESULTS ===")
PY
