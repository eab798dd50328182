#!/usr/bin/env bash
# The whole transcode against the ffmpeg command line doing the same work, in
# every cell of sources (480p, 720p, 1080p) x targets (640x480 at 2 Mbit/s,
# 1280x720 at 4 Mbit/s) x cores (2: taskset -c 0,1; all: every core this
# process may run on). Per cell, after one checked run of each, RUNS runs of
# each alternate; medians of: wall time, time from process start to the
# first 26320 bytes on disk, peak RSS (wait4's ru_maxrss of that process;
# for the CLI, the sum of the JVM's peak and its transcoder service's,
# sampled), CPU time (the service's included).
# The JVM alone (one that loads the library and exits) is measured the same
# way, for its own footprint.
#
# Same work, checked per cell on the checked runs: the same number of video
# and audio frames, video stream bytes and transport stream bytes (the marker
# fill at the end of the CLI's file left out) within 1 %, PSNR of each output
# against the same scaled source within 0.1 dB.
#
# Usage: bench/transcode_table.sh [RUNS]   (default 5)
#   OKU_BENCH_BUILD  build folder (default build-bench; built here, Release)
#   OKU_TABLE_CELLS  only the cells that have each of these words: a source,
#                    a target or a core count, e.g. "1080p all" (default: all)
#   OKU_TABLE_SECONDS  length of the sources (default 20)
#   OKU_TABLE_BASE_LIB  a folder with another libtranscoder_client.so (e.g. a
#                    build of the last commit's engine): each cell also runs
#                    the same CLI with it (LD_LIBRARY_PATH), as a baseline
#                    measured in the same run (info rows)
# Prints every run, then a results block like the other benchmarks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OKU_BENCH_BUILD:-$root/build-bench}
runs=${1:-5}
seconds=${OKU_TABLE_SECONDS:-20}
work=$build/transcode_table
mkdir -p "$work"

. "$root/bench/support/builds.sh"
bench_need_tools transcode_table "(8) transcode table | n/a | <= 1.00" ffmpeg ffprobe java javac python3 taskset

if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAV27_TESTS=OFF \
        -DRAV27_JAVA=ON -DRAV27_FFMPEG=ON >"$work/cmake.log"
fi
cmake --build "$build" --target RAV27_transcoder_jni_kk oku_transcoder oku_transcoder_cli >"$work/build.log"
jar=$build/java/oku-transcoder.jar
cli=$build/java/oku-transcoder-cli.jar
libdir=$build

# The JVM alone: loads the library, exits.
mkdir -p "$work/jvm"
cat >"$work/jvm/LoadOnly.java" <<'JAVA'
public final class LoadOnly {
    public static void main(String[] args) {
        System.loadLibrary("RAV27_transcoder_jni_kk");
    }
}
JAVA
javac -d "$work/jvm" "$work/jvm/LoadOnly.java"

# Sources: 30 fps, H.264 (x264 fast, a key frame every 2 s) and AAC 128 kbit/s
# stereo at 48 kHz; a moving test picture with grain, so that neither
# decoder nor encoder has it easy.
make_source() {  # name size bitrate
    local out=$work/$1.mp4
    [[ -s $out ]] && return
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$2:rate=30,noise=alls=8:allf=t" \
        -f lavfi -i "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000" -t "$seconds" \
        -c:v libx264 -preset fast -b:v "$3" -maxrate "$3" -bufsize "$3" -g 60 -pix_fmt yuv420p \
        -c:a aac -b:a 128k -ac 2 "$out.part.mp4"
    mv "$out.part.mp4" "$out"
}
make_source 480p 854x480 2M
make_source 720p 1280x720 4M
make_source 1080p 1920x1080 8M

# The Java command-line program, through libRAV27_transcoder_jni_kk.so and
# the FFmpeg engine.
cli_cmd="java -Djava.library.path=$libdir -cp $jar:$cli com.oku.transcode.cli.TranscodeCli --quiet -y --size {w}x{h} --bitrate {bitrate} {src} {out}"
# The same work on the ffmpeg command line, with the engine's settings
# (VideoEncoder.cpp, AudioEncoder.cpp, TsMuxer.cpp): libx264 preset veryfast,
# nal-hrd=cbr with bitrate = minrate = maxrate = bufsize, a key frame every
# 2 s, yuv420p in the limited range, codec threads automatic (both sides go
# by the cores this process may use); the picture scaled bicubic to keep its
# shape ({sw}x{sh}) and padded black at ({x},{y}) into the frame, sample
# aspect 1:1; AAC (FFmpeg's encoder) 128 kbit/s stereo at the source's rate;
# MPEG-TS.
ffmpeg_cmd="ffmpeg -nostdin -v error -y -i {src} -vf scale={sw}:{sh}:flags=bicubic,pad={w}:{h}:{x}:{y}:black,setsar=1 -pix_fmt yuv420p -color_range tv -c:v libx264 -preset veryfast -x264-params nal-hrd=cbr -b:v {bitrate} -minrate {bitrate} -maxrate {bitrate} -bufsize {bitrate} -g {gop} -c:a aac -b:a 128k -ac 2 -f mpegts {out}"
jvm_cmd="java -Djava.library.path=$libdir -cp $work/jvm LoadOnly"

PYTHONPATH="$root/bench/support${PYTHONPATH:+:$PYTHONPATH}" python3 - "$work" "$runs" "${OKU_TABLE_CELLS:-}" "$cli_cmd" "$ffmpeg_cmd" "$jvm_cmd" "${OKU_TABLE_BASE_LIB:-}" <<'PY'
import json, os, shlex, statistics, subprocess, sys, time

import proctree
import streamfile

work, runs, only, cli_cmd, ffmpeg_cmd, jvm_cmd, base_lib = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(), *sys.argv[4:8]
BLOCK = 26320
# The CLI's service, should the JVM exit before its library reaps it.
proctree.adopt_orphans()

all_cpus = sorted(os.sched_getaffinity(0))
core_sets = {"2": [c for c in all_cpus[:2]], "all": all_cpus}
sources = {"480p": (854, 480), "720p": (1280, 720), "1080p": (1920, 1080)}
targets = [(640, 480, 2000000), (1280, 720, 4000000)]

def even(v):
    return 2 * int(round(v / 2.0))

def fit(fw, fh, sw, sh):
    # fitPicture in VideoEncoder.cpp (square source pixels).
    shape, frame = sw / sh, fw / fh
    w, h = fw, fh
    if shape > frame:
        h = even(fw / shape)
    else:
        w = even(fh * shape)
    w, h = max(2, min(w, fw)), max(2, min(h, fh))
    return w, h, even((fw - w) / 2.0), even((fh - h) / 2.0)

def run(cmd, cpus, out, env=None):
    """Wall time, time to the first block on disk (from the launch), peak RSS in KiB, CPU time; RSS and CPU
    of the program and of every process it started (the CLI's transcoder service)."""
    if out and os.path.exists(out):
        os.unlink(out)
    with open(os.path.join(work, "stderr.txt"), "w+b") as err:
        began = time.perf_counter()
        proc = subprocess.Popen(shlex.split(cmd), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                env=env, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        first = None
        peaks = proctree.TreePeaks(proc.pid)
        last_sample = 0.0
        while True:
            # wait4 rather than poll(): only it gives this process's own peak RSS.
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid == proc.pid:
                break
            now = time.perf_counter()
            if out and first is None:
                try:
                    if os.stat(out).st_size >= BLOCK:
                        first = now - began
                except FileNotFoundError:
                    pass
            if now - last_sample >= 0.01:
                peaks.sample()
                last_sample = now
            time.sleep(0.0005 if out and first is None else 0.002)
        wall = time.perf_counter() - began
        cpu = usage.ru_utime + usage.ru_stime
        # A service the program left behind is ours to reap now.
        for orphan, orphan_cpu, orphan_kib in proctree.reap_orphans():
            cpu += orphan_cpu
            peaks.note(orphan, orphan_kib)
        # Alone, the program's own peak is exact; with a service, the sum of
        # each one's peak (wait4 gives the larger of the two, not their sum).
        rss = peaks.total() if peaks.seen_others() else usage.ru_maxrss
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            sys.exit(f"failed ({proc.returncode}): {cmd}\n{err.read().decode(errors='replace')}")
    if out and first is None:
        first = wall if os.path.getsize(out) >= BLOCK else float("nan")
    return wall, first, rss, cpu

def psnr(path, src, w, h, sw, sh, x, y):
    graph = (f"[0:v]setpts=PTS-STARTPTS[o];[1:v]scale={sw}:{sh}:flags=bicubic,pad={w}:{h}:{x}:{y}:black,"
             f"setsar=1,format=yuv420p,setpts=PTS-STARTPTS[r];[o][r]psnr")
    err = subprocess.run(["ffmpeg", "-nostdin", "-v", "info", "-i", path, "-i", src, "-lavfi", graph, "-f", "null", "-"],
                         capture_output=True).stderr.decode()
    line = [l for l in err.splitlines() if "PSNR" in l and "average:" in l][-1]
    return float(line.split("average:")[1].split()[0])

def med(values):
    return statistics.median(values)

rows, details, baseline = [], [], []
verdicts = []

jvm = {}
for cores, cpus in core_sets.items():
    samples = [run(jvm_cmd, cpus, None) for _ in range(runs)]
    jvm[cores] = (med([s[0] for s in samples]), med([s[2] for s in samples]))
    print(f"jvm alone, {cores} cores: " + ", ".join(f"{s[0]:.3f} s {s[2]} KiB" for s in samples), flush=True)

def wanted(parts):
    return all(any(o == p for p in parts) for o in only)

for sname, (sw0, sh0) in sources.items():
    src = os.path.join(work, sname + ".mp4")
    for (w, h, bitrate) in targets:
        sw, sh, x, y = fit(w, h, sw0, sh0)
        for cores, cpus in core_sets.items():
            cell = f"{sname} -> {w}x{h} {cores} cores"
            if not wanted([sname, f"{w}x{h}", cores]):
                continue
            fields = dict(src=src, w=w, h=h, sw=sw, sh=sh, x=x, y=y, bitrate=bitrate, gop=60)
            tools = ["cli", "ffmpeg"] + (["base"] if base_lib else [])
            outs = {t: os.path.join(work, t + ".ts") for t in tools}
            cmds = {"cli": cli_cmd, "ffmpeg": ffmpeg_cmd, "base": cli_cmd}
            envs = {t: None for t in tools}
            if base_lib:
                envs["base"] = dict(os.environ, LD_LIBRARY_PATH=base_lib)
            # The checked runs.
            check = {}
            for tool in tools:
                run(cmds[tool].format(out=outs[tool], **fields), cpus, outs[tool], envs[tool])
                counts, sizes = streamfile.packet_counts(outs[tool])
                check[tool] = dict(counts=counts, video=sizes.get("video", 0), ts=streamfile.stream_bytes(outs[tool]),
                                   psnr=psnr(outs[tool], src, w, h, sw, sh, x, y))
            c, f = check["cli"], check["ffmpeg"]
            same = (c["counts"] == f["counts"] and abs(c["video"] / f["video"] - 1) <= 0.01
                    and abs(c["ts"] / f["ts"] - 1) <= 0.01 and abs(c["psnr"] - f["psnr"]) <= 0.1)
            samples = {t: [] for t in tools}
            for i in range(runs):
                # Each tool in turn, the order rotating from run to run.
                order = tools[i % len(tools):] + tools[:i % len(tools)]
                for tool in order:
                    samples[tool].append(run(cmds[tool].format(out=outs[tool], **fields), cpus, outs[tool], envs[tool]))
            for tool in tools:
                print(f"{cell}, {tool}: " + ", ".join(f"{s[0]:.3f} s (first {s[1]:.3f} s, {s[2]} KiB, cpu {s[3]:.2f} s)"
                                                     for s in samples[tool]), flush=True)
            m = {t: [med([s[k] for s in samples[t]]) for k in range(4)] for t in samples}
            wall_ratio = m["cli"][0] / m["ffmpeg"][0]
            first_ratio = m["cli"][1] / m["ffmpeg"][1]
            rss_allowed = m["ffmpeg"][2] + jvm[cores][1]
            v_wall = "met" if wall_ratio <= 1.0 else "MISSED"
            v_first = "met" if first_ratio <= 1.0 else "MISSED"
            v_rss = "met" if m["cli"][2] <= rss_allowed else "MISSED"
            v_same = "met" if same else "MISSED"
            verdicts += [v_wall, v_first, v_rss, v_same]
            rows.append(f"| (8) {cell}: wall time, CLI / ffmpeg | {wall_ratio:.3f} | <= 1.00 | {v_wall} |")
            rows.append(f"| (9) {cell}: first block from process start, CLI / ffmpeg | {first_ratio:.3f} | <= 1.00 | {v_first} |")
            rows.append(f"| (9) {cell}: peak RSS, CLI / (ffmpeg + JVM alone) | {m['cli'][2] / rss_allowed:.3f} | <= 1.00 | {v_rss} |")
            rows.append(f"| (8) {cell}: same work (frames, bytes within 1 %, PSNR within 0.1 dB) | {'yes' if same else 'no'} | yes | {v_same} |")
            details.append(f"| {cell} | {m['cli'][0]:.2f} / {m['ffmpeg'][0]:.2f} | {m['cli'][3]:.2f} / {m['ffmpeg'][3]:.2f} "
                           f"| {m['cli'][1] * 1000:.0f} / {m['ffmpeg'][1] * 1000:.0f} "
                           f"| {m['cli'][2] // 1024} / {m['ffmpeg'][2] // 1024} + {jvm[cores][1] // 1024} "
                           f"| {c['counts'].get('video', 0)} / {f['counts'].get('video', 0)} "
                           f"| {c['video']} / {f['video']} | {c['ts']} / {f['ts']} | {c['psnr']:.2f} / {f['psnr']:.2f} |")
            if base_lib:
                b = m["base"]
                baseline.append(f"| {cell} | {b[0] / m['ffmpeg'][0]:.3f} | {b[0]:.2f} | {b[3]:.2f} | {b[1] * 1000:.0f} "
                                f"| {b[2] // 1024} | {check['base']['psnr']:.2f} |")

# The whole figures, for reading; the results block keeps to the four columns
# that run.sh collects.
print()
print("| cell | wall s, CLI / ffmpeg | CPU s, CLI / ffmpeg | first block ms, CLI / ffmpeg | peak RSS MiB, CLI / ffmpeg + JVM | video frames | video bytes | TS bytes | PSNR dB |")
print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
for d in details:
    print(d)
if baseline:
    print()
    print(f"The same CLI with the engine in {base_lib}:")
    print()
    print("| cell | wall time / ffmpeg's | wall s | CPU s | first block ms | peak RSS MiB | PSNR dB |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for b in baseline:
        print(b)
for cores in jvm:
    print(f"JVM alone, {cores} cores: {jvm[cores][0]:.3f} s, peak RSS {jvm[cores][1] // 1024} MiB")

print("\n=== RESULTS transcode_table ===")
for r in rows:
    print(r)
met = sum(v == "met" for v in verdicts)
print(f"| (8) transcode table: cells x measures met, {runs} runs each, medians | {met} of {len(verdicts)} | all | {'met' if met == len(verdicts) else 'MISSED'} |")
for cores in jvm:
    print(f"| JVM alone (loads the library, exits), {cores} cores: peak RSS MiB | {jvm[cores][1] // 1024} | info |  |")
print("=== END RESULTS ===")
PY
