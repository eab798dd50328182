#!/usr/bin/env bash
# (11) The whole transcode with the engine in a service process of its own
# (this tree) against the engine in the application's process (a baseline
# built from a git revision, default 47e1585, the last in-process one),
# measured side by side in one run.
#
# Clip and settings of (4): 1280x720, 30 fps, 30 s, H.264 + AAC, to 640x480
# (letterboxed) at 2 Mbit/s. One driver binary (bench/service_whole.cpp)
# serves both builds: it links libtranscoder_client.so and the loader takes
# it from LD_LIBRARY_PATH; it writes every buffer to a file and hands it
# back, as the session does. What is timed is the driver's process from
# fork to exit: the service's start, its loading of FFmpeg and its
# confinement are part of the service's cost, as loading FFmpeg into the
# process is part of the in-process engine's.
#
# Cores: 2 (taskset -c 0,1: the first two this process may run on) and all.
# Per core set, one run of each unmeasured (page cache), then RUNS rounds,
# each running both builds, the order alternating from round to round.
# Medians of the wall time; the ratio is this tree's / the baseline's (and,
# as info, the median of each round's ratio).
# Info: CPU time of the driver and what it waited for (the service
# included: wait4 counts reaped children), the phases the driver reports,
# and whether both outputs are the same bytes.
#
# Usage: bench/service_whole.sh [RUNS] [BASE_REV]   (defaults 7, 47e1585)
#   OKU_CORE_SETS  which core sets, of "2,all" (the default)
#   OKU_BENCH_BUILD  build folder for this tree (default build-bench)
#   OKU_BENCH_JOBS   parallel build jobs (default 4)
# Prints every run, then a results block like the other benchmarks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OKU_BENCH_BUILD:-$root/build-bench}
runs=${1:-7}
base_rev=${2:-47e1585}
jobs=${OKU_BENCH_JOBS:-4}
work=$build/service_whole
mkdir -p "$work"

. "$root/bench/support/builds.sh"
bench_need_tools service_whole "(11) whole transcode, service / in-process, median wall time | n/a | <= 1.02" ffmpeg ffprobe git python3

bench_build_base "$base_rev"
# This tree's: the client and, as its dependency, the service.
bench_build_tree
if [[ ! -x $build/platform/transcoder_client/oku-transcoderd ]]; then
    bench_results service_whole "| (11) whole transcode, service / in-process, median wall time | n/a | <= 1.02 | not run: this tree built no service (RAV27_FFMPEG off?) |"
    exit 0
fi

# The driver uses only what both builds export.
driver=$work/bench_service_whole
bench_build_driver "$root/bench/service_whole.cpp" "$driver" -ldl

# The reference clip of (4), made the same way.
clip=$work/reference_1280x720_30s.mp4
if [[ ! -s $clip ]]; then
    ffmpeg -nostdin -v error -y \
        -f lavfi -i testsrc2=size=1280x720:rate=30 \
        -f lavfi -i sine=frequency=440:sample_rate=48000 \
        -t 30 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 -shortest "$clip.part.mp4"
    mv "$clip.part.mp4" "$clip"
fi

python3 - "$work" "$runs" "$driver" "$clip" "$base_build" "$build" "$base_id" <<'PY'
import filecmp, os, statistics, subprocess, sys, time

work, runs, driver, clip, base_build, new_build, base_id = sys.argv[1], int(sys.argv[2]), *sys.argv[3:8]
builds = {"base": base_build, "new": new_build}
cpus = sorted(os.sched_getaffinity(0))
core_sets = {"2": set(cpus[:2]), "all": set(cpus)}
phases = ["made", "input", "ready", "first", "complete", "stopped", "reset", "done"]

def env_for(build):
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = f"{build}/platform/transcoder_client:{build}/platform/binder"
    return env

def drive(which, cores):
    out = os.path.join(work, f"out-{which}.ts")
    cmd = [driver, clip, out]
    t0 = time.monotonic()
    child = subprocess.Popen(cmd, env=env_for(builds[which]), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, preexec_fn=lambda: os.sched_setaffinity(0, core_sets[cores]))
    stdout, stderr = child.communicate()
    wall = time.monotonic() - t0
    # Reaped by communicate(): its CPU time, with that of the service it
    # reaped, shows in our children's (cpu_of).
    if child.returncode != 0:
        sys.exit(f"{which}: {' '.join(cmd)} failed:\n{stderr}")
    fields = dict(line.split(" ", 1) for line in stdout.splitlines())
    expected = os.path.realpath(f"{builds[which]}/platform/transcoder_client")
    if os.path.dirname(os.path.realpath(fields["library"])) != expected:
        sys.exit(f"{which}: the driver loaded {fields['library']}, not the one of {expected}")
    return wall, {k: float(fields[k]) for k in phases + ["buffers", "bytes"]}

def cpu_of(fn):
    before = os.times()
    result = fn()
    after = os.times()
    return result, (after.children_user - before.children_user) + (after.children_system - before.children_system)

rows, info = [], []
# One run of each: page cache, and the outputs compared. x264's threads make
# the bytes differ from run to run, so what must match is the packets of
# each stream and, within 1 %, the size.
def packets(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                          "stream=codec_name,nb_read_packets", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    # A program lists its streams again: each once, in order.
    return " ".join(dict.fromkeys(out.split()))
streams, sizes = {}, {}
for which in builds:
    drive(which, "all")
    out = os.path.join(work, f"out-{which}.ts")
    streams[which], sizes[which] = packets(out), os.path.getsize(out)
same = streams["base"] == streams["new"] and abs(sizes["new"] - sizes["base"]) <= 0.01 * sizes["base"]

for cores in [c for c in core_sets if c in os.environ.get("OKU_CORE_SETS", "2,all").split(",")]:
    for which in builds:
        drive(which, cores)  # unmeasured: the first on this core set
    walls = {w: [] for w in builds}
    cpu = {w: [] for w in builds}
    phase = {w: {p: [] for p in phases} for w in builds}
    for i in range(runs):
        for which in (("base", "new") if i % 2 == 0 else ("new", "base")):
            (wall, fields), seconds = cpu_of(lambda: drive(which, cores))
            walls[which].append(wall)
            cpu[which].append(seconds)
            for p in phases:
                phase[which][p].append(fields[p])
    for which in builds:
        print(f"{cores} cores, {which}: wall s " + " ".join(f"{v:.3f}" for v in walls[which]) +
              "; cpu s " + " ".join(f"{v:.2f}" for v in cpu[which]), flush=True)
    b, n = statistics.median(walls["base"]), statistics.median(walls["new"])
    ratio = n / b
    verdict = "met" if ratio <= 1.02 else "MISSED"
    label = f"{cores} cores" if cores != "all" else f"all {len(cpus)} cores"
    rows.append(f"| (11) whole transcode, {label}: service (this tree) / in-process ({base_id[:7]}), median wall time, "
                f"{runs} runs each, interleaved | {ratio:.3f} | <= 1.02 | {verdict} |")
    # Each round's two runs are neighbours in time: their ratio is less
    # moved by other work on the machine than the medians are.
    paired = statistics.median(walls["new"][k] / walls["base"][k] for k in range(runs))
    info.append(f"| whole transcode, {label}: median over rounds of service / in-process, wall time | {paired:.3f} | info |  |")
    spread = lambda v: f"{min(v):.2f}-{max(v):.2f}"
    info.append(f"| whole transcode, {label}: median wall s, in-process / service (min-max) "
                f"| {b:.3f} ({spread(walls['base'])}) / {n:.3f} ({spread(walls['new'])}) | info |  |")
    cb, cn = statistics.median(cpu["base"]), statistics.median(cpu["new"])
    info.append(f"| whole transcode, {label}: median CPU s (user + system, service included), in-process / service "
                f"| {cb:.2f} / {cn:.2f} ({cn / cb:.3f}) | info |  |")
    med = {w: {p: statistics.median(phase[w][p]) for p in phases} for w in builds}
    def steps(w):
        m = med[w]
        return (f"{m['made']:.1f} / {m['input'] - m['made']:.1f} / {m['ready'] - m['input']:.1f} / "
                f"{m['first'] - m['ready']:.1f} / {m['complete'] - m['first']:.0f} / {m['stopped'] - m['complete']:.1f} / "
                f"{m['reset'] - m['stopped']:.1f} / {m['done'] - m['reset']:.1f}")
    info.append(f"| whole transcode, {label}: median ms in the driver, constructor / setInputMedia / the calls up to "
                f"start / start to the first buffer / first buffer to COMPLETE / stop / reset / the last reference; "
                f"in-process "
                f"| {steps('base')} | info |  |")
    info.append(f"| whole transcode, {label}: the same, service | {steps('new')} | info |  |")
    info.append(f"| whole transcode, {label}: median wall s outside main (exec, loading, exit), in-process / service "
                f"| {b - med['base']['done'] / 1000:.3f} / {n - med['new']['done'] / 1000:.3f} | info |  |")

print("\n=== RESULTS service_whole ===")
for r in rows:
    print(r)
print(f"| (11) whole transcode: both outputs the same packets per stream ({streams['new']}), size within 1 % "
      f"({sizes['base']} / {sizes['new']} B) | {'yes' if same else 'NO'} | yes | {'met' if same else 'MISSED'} |")
for r in info:
    print(r)
print("=== END RESULTS ===")
PY
