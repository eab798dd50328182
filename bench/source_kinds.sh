#!/usr/bin/env bash
# The whole transcode of each kind of source through the command-line
# program against the ffmpeg command line doing the same work, one row a
# kind and core set (2: taskset -c 0,1; all: every core this process may
# run on): a plain 720p H.264 mp4 (the control), the same turned 90 degrees
# by its display matrix, 720x576 shown 16:9 by its mkv, 120 pictures a
# second (the engine keeps every second), pictures at uneven steps, 1080i
# H.264 and 576i MPEG-2 in a transport stream (both made progressive by
# bwdif before they are scaled), AV1 and 10-bit HEVC in mkv, and sound
# alone (m4a, mp3). Every video row is made 1280x720 at 4 Mbit/s.
#
# Same work, checked per row before it is timed: the same number of
# pictures and sound frames, video and transport stream bytes (the marker
# fill at the end of the CLI's file left out) within 3 %. Then RUNS runs of
# each alternate; the ratio is of the median wall times. CPU time counts
# the CLI's service.
#
# Usage: bench/source_kinds.sh [RUNS]   (default 3)
#   OKU_BENCH_BUILD   build folder (default build-bench; built here, Release)
#   OKU_KINDS_ROWS    only these kinds and core sets, e.g. "fields1080 av1 2"
#                     (default: all; naming no kind means every kind, and the
#                     same for the core sets)
#   OKU_KINDS_SECONDS length of the sources (default 10)
# Prints every run, then a results block like the other benchmarks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OKU_BENCH_BUILD:-$root/build-bench}
runs=${1:-3}
seconds=${OKU_KINDS_SECONDS:-10}
work=$build/source_kinds
mkdir -p "$work"

. "$root/bench/support/builds.sh"
bench_need_tools source_kinds "(13) source kinds | n/a | <= 1.05" ffmpeg ffprobe java python3 taskset

if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAV27_TESTS=OFF \
        -DRAV27_JAVA=ON -DRAV27_FFMPEG=ON >"$work/cmake.log"
fi
cmake --build "$build" --target RAV27_transcoder_jni_kk oku_transcoder oku_transcoder_cli >"$work/build.log"
jar=$build/java/oku-transcoder.jar
cli=$build/java/oku-transcoder-cli.jar

# The sources, made once per length. A moving test picture with grain and
# pink noise at 48 kHz stereo (AAC 128 kbit/s), so that neither decoder nor
# encoder has it easy.
make() {  # name command (writing to $part)
    local out=$work/$1
    [[ -s $out ]] && return
    local part=$work/part.$1
    part=$part sh -c "$2"
    mv "$part" "$out"
}
pic() {  # size rate
    echo "-f lavfi -i testsrc2=size=$1:rate=$2,noise=alls=8:allf=t"
}
snd="-f lavfi -i anoisesrc=color=pink:amplitude=0.2:sample_rate=48000"
ff="ffmpeg -nostdin -v error -y"
x264="-c:v libx264 -preset fast -b:v 6M -maxrate 6M -bufsize 6M -pix_fmt yuv420p"
aac="-c:a aac -b:a 128k -ac 2"
tag=$seconds
make "plain-$tag.mp4" "$ff $(pic 1280x720 30) $snd -t $seconds $x264 -g 60 $aac -f mp4 \$part"
make "turned90-$tag.mp4" "python3 '$root/tests/e2e/damaged_media.py' rotate '$work/plain-$tag.mp4' \$part --degrees 90"
# Stored 720x576 with square pixels; only the container says 16:9.
make "wide-$tag.mkv" "$ff $(pic 720x576 25) $snd -t $seconds $x264 -g 50 $aac -f mp4 \$part.mp4 &&
    $ff -i \$part.mp4 -c copy -aspect 16:9 -f matroska \$part && rm \$part.mp4"
make "rate120-$tag.mp4" "$ff $(pic 1280x720 120) $snd -t $seconds $x264 -g 240 $aac -f mp4 \$part"
# 60 pictures a second for one second, then 20, in turn.
make "uneven-$tag.mp4" "$ff $(pic 1280x720 60) $snd -t $seconds \
    -vf \"select='if(lt(mod(t\\,2)\\,1)\\,1\\,not(mod(n\\,3)))'\" -fps_mode vfr $x264 $aac -f mp4 \$part"
# Fields of 50 pictures a second woven into 25 frames, moving sideways every field.
make "fields1080-$tag.mp4" "$ff $(pic 1920x1080 50) $snd -t $seconds \
    -vf scroll=horizontal=0.002,tinterlace=interleave_top,fieldorder=tff \
    -c:v libx264 -preset fast -b:v 10M -maxrate 10M -bufsize 10M -pix_fmt yuv420p -flags +ildct+ilme -x264opts tff=1 \
    $aac -f mp4 \$part"
make "fields576-$tag.ts" "$ff $(pic 720x576 50) $snd -t $seconds \
    -vf scroll=horizontal=0.004,tinterlace=interleave_top,fieldorder=tff \
    -c:v mpeg2video -b:v 6M -maxrate 8M -bufsize 2M -flags +ildct+ilme -top 1 -c:a mp2 -b:a 192k -f mpegts \$part"
make "av1-$tag.mkv" "$ff $(pic 1280x720 30) $snd -t $seconds -c:v libsvtav1 -preset 10 -b:v 3M -g 60 $aac -f matroska \$part"
make "hevc10-$tag.mkv" "$ff $(pic 1280x720 30) $snd -t $seconds -c:v libx265 -preset fast -b:v 3M \
    -pix_fmt yuv420p10le -x265-params log-level=error:keyint=60 $aac -f matroska \$part"
make "sound-$tag.m4a" "$ff $snd -t $seconds $aac -f ipod \$part"
make "sound-$tag.mp3" "$ff $snd -t $seconds -ar 44100 -c:a libmp3lame -b:a 192k -ac 2 -f mp3 \$part"

cli_cmd="java -Djava.library.path=$build -cp $jar:$cli com.oku.transcode.cli.TranscodeCli --quiet -y --size 1280x720 --bitrate 4000000 {src} {out}"

PYTHONPATH="$root/bench/support${PYTHONPATH:+:$PYTHONPATH}" python3 - "$work" "$runs" "$tag" "${OKU_KINDS_ROWS:-}" "$cli_cmd" <<'PY'
import json, os, shlex, statistics, subprocess, sys, time

import proctree
import streamfile

work, runs, tag, only, cli_cmd = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].split(), sys.argv[5]
W, H, BITRATE = 1280, 720, 4000000
SAME = 0.03
proctree.adopt_orphans()

all_cpus = sorted(os.sched_getaffinity(0))
core_sets = {"2": all_cpus[:2], "all": all_cpus}

# kind: (source file, what the engine does before it fits the picture)
kinds = [
    ("plain", f"plain-{tag}.mp4", ""),
    ("turned90", f"turned90-{tag}.mp4", ""),
    ("wide", f"wide-{tag}.mkv", ""),
    ("rate120", f"rate120-{tag}.mp4", "fps=60,"),
    ("uneven", f"uneven-{tag}.mp4", ""),
    ("fields1080", f"fields1080-{tag}.mp4", "bwdif=mode=send_frame,"),
    ("fields576", f"fields576-{tag}.ts", "bwdif=mode=send_frame,"),
    ("av1", f"av1-{tag}.mkv", ""),
    ("hevc10", f"hevc10-{tag}.mkv", ""),
    ("sound-m4a", f"sound-{tag}.m4a", None),
    ("sound-mp3", f"sound-{tag}.mp3", None),
]

def even(v):
    return 2 * int(round(v / 2.0))

def shown(src):
    """The picture's shape as a player shows it: the sample aspect applied, a quarter turn swapped; its rate."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "V:0", "-show_streams", "-of", "json", src],
                         check=True, capture_output=True).stdout
    s = json.loads(out)["streams"][0]
    w, h = int(s["width"]), int(s["height"])
    num, den = (int(x) for x in (s.get("sample_aspect_ratio") or "1:1").replace("0:1", "1:1").split(":"))
    w = w * num / den
    turn = 0
    for d in s.get("side_data_list", []):
        if "rotation" in d:
            turn = abs(int(d["rotation"])) % 180
    if turn == 90:
        w, h = h, w
    rn, rd = (int(x) for x in s["avg_frame_rate"].split("/"))
    return w, h, rn / rd if rd else 30.0

def fit(sw, sh):
    # fitPicture in VideoEncoder.cpp.
    shape, frame = sw / sh, W / H
    w, h = W, H
    if shape > frame:
        h = even(W / shape)
    else:
        w = even(H * shape)
    w, h = max(2, min(w, W)), max(2, min(h, H))
    return w, h, even((W - w) / 2.0), even((H - h) / 2.0)

def ffmpeg_cmd(src, pre):
    """The engine's settings on the ffmpeg command line (VideoEncoder.cpp, AudioEncoder.cpp, TsMuxer.cpp): libx264
    veryfast, nal-hrd=cbr with bitrate = minrate = maxrate = bufsize, a key frame every 2 s, yuv420p in the limited
    range; the picture scaled bicubic to keep its shape and padded black; AAC 128 kbit/s stereo; MPEG-TS."""
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src]
    if pre is None:
        return cmd + ["-vn", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "mpegts"]
    sw, sh, rate = shown(src)
    w, h, x, y = fit(sw, sh)
    if pre.startswith("fps="):
        rate = float(pre[4:-1])
    b = str(BITRATE)
    cmd += ["-vf", f"{pre}scale={w}:{h}:flags=bicubic,pad={W}:{H}:{x}:{y}:black,setsar=1",
            "-pix_fmt", "yuv420p", "-color_range", "tv", "-c:v", "libx264", "-preset", "veryfast",
            "-x264-params", "nal-hrd=cbr", "-b:v", b, "-minrate", b, "-maxrate", b, "-bufsize", b,
            "-g", str(int(round(2 * rate)))]
    # Each picture at its own time, as the engine keeps them; ffmpeg's
    # mpegts default would make the average rate's steps of them.
    cmd += ["-fps_mode", "passthrough"]
    return cmd + ["-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "mpegts"]

class Failed(Exception):
    pass

def run(cmd, cpus, out):
    """Wall time and CPU time (user + system) of the program and of every process it started."""
    if os.path.exists(out):
        os.unlink(out)
    with open(os.path.join(work, "stderr.txt"), "w+b") as err:
        began = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - began
        cpu = usage.ru_utime + usage.ru_stime
        for _, orphan_cpu, _ in proctree.reap_orphans():
            cpu += orphan_cpu
        if os.waitstatus_to_exitcode(status) != 0:
            err.seek(0)
            text = err.read().decode(errors="replace")
            print(f"failed: {' '.join(cmd)}\n{text}", flush=True)
            raise Failed(text.strip().splitlines()[0] if text.strip() else "no message")
    return wall, cpu

def within(a, b):
    return b == a or (b > 0 and abs(a / b - 1) <= SAME)

def wanted(kind, cores):
    kinds_named = [o for o in only if o not in core_sets]
    cores_named = [o for o in only if o in core_sets]
    return (not kinds_named or kind in kinds_named) and (not cores_named or cores in cores_named)

med = statistics.median
rows, details, verdicts = [], [], []
for kind, name, pre in kinds:
    src = os.path.join(work, name)
    for cores, cpus in core_sets.items():
        if not wanted(kind, cores):
            continue
        row = f"{kind} {cores} cores"
        outs = {"cli": os.path.join(work, "cli.ts"), "ffmpeg": os.path.join(work, "ffmpeg.ts")}
        cmds = {"cli": shlex.split(cli_cmd.format(src=src, out=outs["cli"])),
                "ffmpeg": ffmpeg_cmd(src, pre) + [outs["ffmpeg"]]}
        check = {}
        try:
            for tool in cmds:
                run(cmds[tool], cpus, outs[tool])
                counts, sizes = streamfile.packet_counts(outs[tool])
                check[tool] = dict(counts=counts, video=sizes.get("video", 0), audio=sizes.get("audio", 0),
                                   ts=streamfile.stream_bytes(outs[tool]))
        except Failed as e:
            verdicts += ["MISSED"]
            rows.append(f"| (13) {row}: wall time, CLI / ffmpeg | not run: {tool} failed ({e}) | <= 1.05 | MISSED |")
            continue
        c, f = check["cli"], check["ffmpeg"]
        same = (c["counts"].get("video", 0) == f["counts"].get("video", 0)
                and abs(c["counts"].get("audio", 0) - f["counts"].get("audio", 0)) <= 2
                and within(c["video"], f["video"]) and within(c["ts"], f["ts"]))
        samples = {t: [] for t in cmds}
        for i in range(runs):
            order = ["cli", "ffmpeg"] if i % 2 == 0 else ["ffmpeg", "cli"]
            for tool in order:
                samples[tool].append(run(cmds[tool], cpus, outs[tool]))
        for tool in cmds:
            print(f"{row}, {tool}: " + ", ".join(f"{s[0]:.3f} s (cpu {s[1]:.2f} s)" for s in samples[tool]), flush=True)
        m = {t: (med([s[0] for s in samples[t]]), med([s[1] for s in samples[t]])) for t in samples}
        ratio = m["cli"][0] / m["ffmpeg"][0]
        v_wall = "met" if ratio <= 1.05 else "MISSED"
        v_same = "met" if same else "MISSED"
        verdicts += [v_wall, v_same]
        rows.append(f"| (13) {row}: wall time, CLI / ffmpeg | {ratio:.3f} | <= 1.05 | {v_wall} |")
        rows.append(f"| (13) {row}: same work (pictures, sound frames, bytes within 3 %) | {'yes' if same else 'no'} | yes | {v_same} |")
        details.append(f"| {row} | {m['cli'][0]:.2f} / {m['ffmpeg'][0]:.2f} | {m['cli'][1]:.2f} / {m['ffmpeg'][1]:.2f} "
                       f"| {m['cli'][1] / m['ffmpeg'][1]:.3f} "
                       f"| {c['counts'].get('video', 0)} / {f['counts'].get('video', 0)} "
                       f"| {c['counts'].get('audio', 0)} / {f['counts'].get('audio', 0)} "
                       f"| {c['video']} / {f['video']} | {c['ts']} / {f['ts']} |")

print()
print("| row | wall s, CLI / ffmpeg | CPU s, CLI / ffmpeg | CPU ratio | pictures | sound frames | video bytes | TS bytes |")
print("| --- | --- | --- | --- | --- | --- | --- | --- |")
for d in details:
    print(d)

print("\n=== RESULTS source_kinds ===")
for r in rows:
    print(r)
met = sum(v == "met" for v in verdicts)
print(f"| (13) source kinds: rows x measures met, {runs} runs each, medians | {met} of {len(verdicts)} | all | {'met' if met == len(verdicts) else 'MISSED'} |")
print("=== END RESULTS ===")
PY
