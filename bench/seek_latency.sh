#!/usr/bin/env bash
# Seek latency of the FFmpeg engine, this tree's against a baseline built
# from a git revision (default HEAD), measured side by side in one run: from
# seekTo to the first 26320-byte block of the new position written to the
# output file, on a stream that runs when the seek comes.
#
# Source: 1280x720, 30 fps, 25 s, H.264 with a key frame every 250 frames
# (0, 8.33 and 16.67 s, no others) and B-frames (x264 preset fast), AAC.
# Targets: 8400 ms (just after the key frame at 8.33 s), 12500 ms (mid-gap),
# 16600 ms (just before the next one). Output 1280x720 at 4 Mbit/s, the size
# of the source: no scaling, so that what is measured is decoding to the
# position and the encoder's start. Cores: 2 (taskset -c 0,1) and all.
#
# One driver binary (bench/seek_latency.cpp) serves both builds: it links
# libtranscoder_client.so and the loader takes it from LD_LIBRARY_PATH. Per
# core set, RUNS rounds; each round runs the baseline and this tree, in
# alternating order, each over the three targets (a fresh transcoder per
# target). Medians per target; the ratio is this tree's / the baseline's.
#
# The floor, an info row: this tree's encoder alone (bench/x264_start.cpp),
# opened and fed the source's pictures from the first target on, already
# decoded in memory, until its first packet; below 1 in the last row, the
# goal is under what the encoder itself takes to start.
#
# Check: a run of each with 20 more buffers after the first block; the first
# picture written must be the same in both (its timestamp), and both must be
# the source's picture at the target (PSNR against it). Info: start() to the
# first block of each run, before its seek, in both.
#
# Usage: bench/seek_latency.sh [RUNS] [BASE_REV]   (defaults 7, HEAD)
#   BASE_REV  the revision to compare with: HEAD while the change is in the
#             work tree, the commit before it once it is committed
#   OKU_BENCH_BUILD  build folder for this tree (default build-bench)
# Prints every run, then a results block like the other benchmarks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OKU_BENCH_BUILD:-$root/build-bench}
runs=${1:-7}
base_rev=${2:-HEAD}
work=$build/seek_latency
mkdir -p "$work"

. "$root/bench/support/builds.sh"
bench_need_tools seek_latency "(7) seek latency | n/a | <= 0.60" ffmpeg ffprobe git taskset python3

bench_build_base "$base_rev"
bench_build_tree

driver=$work/bench_seek_latency
bench_build_driver "$root/bench/seek_latency.cpp" "$driver"

# The encoder's own start (bench/x264_start.cpp), this tree's encoder only.
floor=$work/bench_x264_start
c++ -std=c++17 -O2 -Wall -Wextra -Werror -Wformat=2 -I"$root/platform/transcoder_client/ffmpeg" \
    "$root/bench/x264_start.cpp" "$root/platform/transcoder_client/ffmpeg/VideoEncoder.cpp" \
    "$root/platform/transcoder_client/ffmpeg/Deinterlacer.cpp" -o "$floor" \
    $(pkg-config --cflags --libs libavformat libavcodec libavfilter libswscale libavutil)

source_clip=$work/g250_1280x720_25s.mp4
if [[ ! -s $source_clip ]]; then
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=8:allf=t" \
        -f lavfi -i "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000" -t 25 \
        -c:v libx264 -preset fast -b:v 4M -maxrate 4M -bufsize 4M -g 250 -keyint_min 250 -sc_threshold 0 \
        -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 "$source_clip.part.mp4"
    mv "$source_clip.part.mp4" "$source_clip"
fi

python3 - "$work" "$runs" "$driver" "$source_clip" "$base_build" "$build" "$base_id" "$floor" <<'PY'
import os, statistics, subprocess, sys

work, runs, driver, source, base_build, new_build, base_id, floor = sys.argv[1], int(sys.argv[2]), *sys.argv[3:9]
targets = [8400, 12500, 16600]
names = {8400: "just after a key frame", 12500: "mid-gap", 16600: "just before the next key frame"}
builds = {"base": base_build, "new": new_build}
cpus = sorted(os.sched_getaffinity(0))
core_sets = {"2": set(cpus[:2]), "all": set(cpus)}

def env_for(build):
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = f"{build}/platform/transcoder_client:{build}/platform/binder"
    return env

def drive(which, cores, extra=()):
    out = os.path.join(work, f"out-{which}.ts")
    cmd = [driver, *extra, source, out, *map(str, targets)]
    run = subprocess.run(cmd, env=env_for(builds[which]), capture_output=True, text=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, core_sets[cores]))
    if run.returncode != 0:
        sys.exit(f"{which}: {' '.join(cmd)} failed:\n{run.stderr}")
    # target -> (seek latency, start() to first block), ms
    return {int(f[0]): (float(f[1]), float(f[2])) for f in (line.split() for line in run.stdout.splitlines())}

def first_frame(path):
    pts = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=pts_time",
                          "-read_intervals", "%+#1", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout.split()
    return float(pts[0].strip(","))

def psnr_at(path, target):
    graph = ("[0:v]trim=end_frame=1,setpts=PTS-STARTPTS[o];"
             "[1:v]trim=end_frame=1,setpts=PTS-STARTPTS[r];[o][r]psnr")
    err = subprocess.run(["ffmpeg", "-nostdin", "-v", "info", "-i", path, "-ss", f"{target / 1000:.3f}",
                          "-i", source, "-lavfi", graph, "-f", "null", "-"], capture_output=True, text=True).stderr
    line = [l for l in err.splitlines() if "PSNR" in l and "average:" in l][-1]
    return float(line.split("average:")[1].split()[0])

rows, info, verdicts = [], [], []
checks = {}
for which in builds:
    keep = os.path.join(work, f"keep-{which}-")
    drive(which, "all", ["--follow", "20", "--keep", keep])
    checks[which] = {t: (first_frame(f"{keep}{t}.ts"), psnr_at(f"{keep}{t}.ts", t)) for t in targets}

for cores in core_sets:
    samples = {w: {t: [] for t in targets} for w in builds}
    starts = {w: [] for w in builds}
    for i in range(runs):
        for which in (("base", "new") if i % 2 == 0 else ("new", "base")):
            for t, (ms, start_ms) in drive(which, cores).items():
                samples[which][t].append(ms)
                starts[which].append(start_ms)
    for t in targets:
        for which in builds:
            print(f"{cores} cores, {t} ms, {which}: " + " ".join(f"{v:.1f}" for v in samples[which][t]), flush=True)
        b = statistics.median(samples["base"][t])
        n = statistics.median(samples["new"][t])
        ratio = n / b
        verdict = "met" if ratio <= 0.6 else "MISSED"
        verdicts.append(verdict)
        rows.append(f"| (7) seek to {t} ms ({names[t]}), {cores} cores: this tree / {base_id[:10]} | {ratio:.3f} | <= 0.60 | {verdict} |")
        info.append(f"| seek to {t} ms, {cores} cores: median ms, {base_id[:10]} / this tree | {b:.0f} / {n:.0f} | info |  |")
    # The floor: the encoder alone, fed pictures from memory (7 rounds).
    lines = subprocess.run([floor, source, str(targets[0]), "7"], capture_output=True, text=True, check=True,
                           preexec_fn=lambda: os.sched_setaffinity(0, core_sets[cores])).stdout.split("\n")
    fl = [list(map(float, l.split())) for l in lines if l.strip()]
    first = statistics.median(f[1] for f in fl)
    b0 = statistics.median(samples["base"][targets[0]])
    info.append(f"| seek, {cores} cores: the encoder alone (this tree's, same settings) from open to its first packet, "
                f"pictures from memory: median ms; pictures taken; closing it then, ms | {first:.0f}; "
                f"{statistics.median(f[2] for f in fl):.0f}; {statistics.median(f[3] for f in fl):.0f} | info |  |")
    info.append(f"| seek to {targets[0]} ms, {cores} cores: the goal (0.60 of {base_id[:10]}'s {b0:.0f} ms) / the "
                f"encoder's start alone | {0.6 * b0 / first:.2f} | info |  |")
    sb, sn = statistics.median(starts["base"]), statistics.median(starts["new"])
    info.append(f"| start() to the first block, {cores} cores: median ms, {base_id[:10]} / this tree "
                f"| {sb:.0f} / {sn:.0f} ({sn / sb:.3f}) | info |  |")

same = all(abs(checks["base"][t][0] - checks["new"][t][0]) < 0.001 for t in targets)
print("\n=== RESULTS seek_latency ===")
for r in rows:
    print(r)
print(f"| (7) first picture after each seek the same in both (timestamp) | {'yes' if same else 'no'} | yes | {'met' if same else 'MISSED'} |")
for r in info:
    print(r)
for t in targets:
    (bt, bp), (nt, npsnr) = checks["base"][t], checks["new"][t]
    print(f"| seek to {t} ms: first picture's timestamp s; its PSNR against the source's picture at the target dB, {base_id[:10]} / this tree "
          f"| {bt:.3f} / {nt:.3f}; {bp:.2f} / {npsnr:.2f} | info |  |")
print("=== END RESULTS ===")
PY
