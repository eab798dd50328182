#!/usr/bin/env bash
# (P) The library's probe of a source, as the serve mode's listing uses it,
# against ffprobe of the same files in the same run.
#
# FILES files (default 500: MKV, MP4, WebM, AVI and TS, 2 s each, a copy per
# name, so that each is a file of its own) are listed by a fresh server
# (`transcode serve`): the first listing cold (every file probed, a few
# confined services started for it), then warm (every probe remembered).
# The baselines are ffprobe (-show_format -show_streams) of the same files,
# one after another, and four at a time (the listing probes four at a
# time). The time of one probe comes from folders of one file each, listed
# one after another by the warm server, against ffprobe of that file.
#
# Usage: bench/probe_bench.sh [FILES]. Builds into build-bench
# (OKU_BENCH_BUILD); a build folder that is already configured is only
# built, never configured again. Prints a results block like the other
# benchmarks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OKU_BENCH_BUILD:-$root/build-bench}
files=${1:-500}
work=$build/probe_bench
mkdir -p "$work"

if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAV27_TESTS=OFF -DRAV27_JAVA=ON -DRAV27_FFMPEG=ON \
        >"$work/cmake.log"
fi
cmake --build "$build" --target RAV27_transcoder_jni_kk oku_transcoder oku_transcoder_cli >"$work/build.log"

python3 - "$build" "$work" "$files" <<'PY'
import concurrent.futures, http.client, os, shutil, statistics, subprocess, sys, time

build, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
jar = os.path.join(build, "java", "oku-transcoder.jar")
cli_jar = os.path.join(build, "java", "oku-transcoder-cli.jar")
env = {k: v for k, v in os.environ.items() if not k.startswith("OKU_")}
env["OKU_LOG_FILE"] = os.path.join(work, "library.log")

kinds = {
    "mkv": ["-c:v", "libx264", "-c:a", "aac"],
    "mp4": ["-c:v", "libx264", "-c:a", "aac"],
    "webm": ["-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"],
    "avi": ["-c:v", "mpeg4", "-c:a", "libmp3lame"],
    "ts": ["-c:v", "libx264", "-c:a", "aac"],
}
clips = os.path.join(work, "clips")
os.makedirs(clips, exist_ok=True)
for ext, codec in kinds.items():
    path = os.path.join(clips, "clip." + ext)
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                        "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "2", *codec, path], check=True)

served = os.path.join(work, "root")
shutil.rmtree(served, ignore_errors=True)
listed = os.path.join(served, "many")
os.makedirs(listed)
names = []
exts = list(kinds)
for i in range(count):
    ext = exts[i % len(exts)]
    name = os.path.join(listed, f"file{i:04d}.{ext}")
    shutil.copyfile(os.path.join(clips, "clip." + ext), name)
    names.append(name)
singles = []
for i in range(20):
    ext = exts[i % len(exts)]
    folder = os.path.join(served, f"one{i:02d}")
    os.makedirs(folder)
    shutil.copyfile(os.path.join(clips, "clip." + ext), os.path.join(folder, "only." + ext))
    singles.append((f"one{i:02d}", os.path.join(folder, "only." + ext)))

def ffprobe(path):
    subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", path],
                   stdout=subprocess.DEVNULL, check=True)

def timed(fn):
    began = time.monotonic()
    fn()
    return time.monotonic() - began

ffprobe_seq = timed(lambda: [ffprobe(n) for n in names])
with concurrent.futures.ThreadPoolExecutor(4) as pool:
    ffprobe_par = timed(lambda: list(pool.map(ffprobe, names)))
ffprobe_one = statistics.median(timed(lambda p=p: ffprobe(p)) for _, p in singles)

server = subprocess.Popen(["java", f"-Djava.library.path={build}", "-cp", f"{jar}:{cli_jar}",
                           "com.oku.transcode.cli.TranscodeCli", "serve", "--listen", "127.0.0.1:0", "--root", served],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
try:
    port = None
    for line in server.stdout:
        if line.startswith("serving on http://"):
            port = int(line.rstrip().rstrip("/").rsplit(":", 1)[1])
            break
    if port is None:
        sys.exit("the server did not start")

    def listing(query):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        c.request("GET", "/?dir=" + query)
        r = c.getresponse()
        body = r.read().decode()
        c.close()
        if r.status != 200:
            sys.exit(f"listing {query}: {r.status}")
        return body

    pages = []
    cold_s = timed(lambda: pages.append(listing("many")))
    unknown = pages[0].count(">unknown<")
    warm_s = statistics.median(timed(lambda: listing("many")) for _ in range(5))
    one_s = statistics.median(timed(lambda q=q: listing(q)) for q, _ in singles)
finally:
    server.terminate()
    server.wait(timeout=30)

ms = lambda s: f"{s * 1000:.0f} ms"
print("=== RESULTS probe")
print(f"| (P) {count}-file listing, cold (each file probed in the service) vs ffprobe one after another | "
      f"{ms(cold_s)} vs {ms(ffprobe_seq)} | {cold_s / ffprobe_seq:.2f}x |")
print(f"| (P) {count}-file listing, cold vs ffprobe four at a time | {ms(cold_s)} vs {ms(ffprobe_par)} | "
      f"{cold_s / ffprobe_par:.2f}x |")
print(f"| (P) {count}-file listing, warm (probes remembered) vs cold | {ms(warm_s)} vs {ms(cold_s)} | "
      f"{warm_s / cold_s:.3f}x |")
print(f"| (P) per file, cold listing / {count} vs one ffprobe | {cold_s / count * 1000:.2f} ms vs "
      f"{ffprobe_seq / count * 1000:.2f} ms | {cold_s / ffprobe_seq:.2f}x |")
print(f"| (P) a one-file folder listed, warm services, file not yet probed, vs ffprobe of it | {ms(one_s)} vs "
      f"{ms(ffprobe_one)} | {one_s / ffprobe_one:.2f}x |")
print(f"| (P) files whose duration the cold listing could not tell | {unknown} of {count} | |")
print("=== END RESULTS")
PY
