#!/usr/bin/env bash
# Builds the benchmarks into build-bench (Release; OKU_BENCH_BUILD moves it)
# and runs them all, then writes the results table of this run into
# bench/README.md. Not part of the test command.
#
#   bash bench/run.sh            all of them
#   bash bench/run.sh --no-whole benchmarks 1-3 only (no media transcoded)
#
# The buffer path runs twice: on a tmpfs (OKU_BENCH_TMPFS, default
# /dev/shm) and on the build folder's file system.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OKU_BENCH_BUILD:-$root/build-bench}
export OKU_BENCH_BUILD=$build
tmpfs=${OKU_BENCH_TMPFS:-/dev/shm}
whole=1
[[ ${1:-} == --no-whole ]] && whole=0

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAV27_BENCH=ON -DRAV27_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_buffer_path bench_allocs bench_polls bench_service_latency

# Other work on the machine weighs on the timings: the load (1, 5, 15 min)
# as the benchmarks begin (our own build included) and as they end.
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
out=$build/bench-results
# Nothing of an earlier run may end up in this run's table.
rm -rf "$out"
mkdir -p "$out" "$build/scratch"
# Every benchmark writes its files in a folder of its own under this one.
export OKU_BENCH_DIR=$build/scratch

# The mount that holds a folder, the top one where mounts are stacked.
fs_of() { df --output=fstype,source,target "$1" | tail -n1 | awk '{print $1 " (" $2 " on " $3 ")"}'; }
if [[ $(df --output=fstype "$tmpfs" | tail -n1) != tmpfs ]]; then
    echo "warning: $tmpfs is not a tmpfs; its rows name the file system it is" >&2
fi

buffer_path() {
    "$build/bench/bench_buffer_path" --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
        --benchmark_color=false
}
OKU_BENCH_DIR=$tmpfs buffer_path | tee "$out/buffer_path_tmpfs.txt"
buffer_path | tee "$out/buffer_path_build.txt"
"$build/bench/bench_allocs" --benchmark_color=false | tee "$out/allocs.txt"
"$build/bench/bench_polls" --benchmark_color=false | tee "$out/polls.txt"
if ((whole)); then
    bash "$root/bench/whole_transcode.sh" 5 | tee "$out/whole_transcode.txt"
    bash "$root/bench/serve_bench.sh" 3 | tee "$out/serve.txt"
    bash "$root/bench/serve_load.sh" 300 | tee "$out/serve_load.txt"
    bash "$root/bench/probe_bench.sh" 500 | tee "$out/probe.txt"
    # The watch page in a browser, ours against a server that restarts
    # ffmpeg at every seek.
    bash "$root/bench/browser/browser_bench.sh" 5 | tee "$out/browser.txt"
    bash "$root/bench/transcode_table.sh" 5 | tee "$out/transcode_table.txt"
    # Each kind of source (turned, 16:9 by its container, 120 fps, uneven
    # steps, fields, AV1, 10-bit HEVC, sound alone) against ffmpeg.
    bash "$root/bench/source_kinds.sh" 3 | tee "$out/source_kinds.txt"
    # Seek latency against the engine as it was when its goal was set
    # (0b34d0a), or another revision.
    bash "$root/bench/seek_latency.sh" 7 "${OKU_SEEK_BASE:-0b34d0a}" | tee "$out/seek_latency.txt"
    # The service's send to the listener, on every core and on two; the clip
    # is made once, beside the build.
    mkdir -p "$build/service_latency"
    export OKU_BENCH_CLIP=$build/service_latency/clip_1280x720_10s.mp4
    "$build/bench/bench_service_latency" --benchmark_color=false | tee "$out/service_latency_all.txt"
    taskset -c 0,1 "$build/bench/bench_service_latency" --benchmark_color=false | tee "$out/service_latency_2.txt"
    bash "$root/bench/service_whole.sh" 9 "${OKU_INPROCESS_BASE:-47e1585}" | tee "$out/service_whole.txt"
fi

load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# The rows between the RESULTS markers, into the README's results section:
# the rows of a goal, "(N) ...", in one table, the info rows in another.
results=(buffer_path_tmpfs buffer_path_build allocs polls whole_transcode serve serve_load probe browser transcode_table source_kinds seek_latency
    service_latency_all service_latency_2 service_whole)
rows() {
    for f in "${results[@]}"; do
        [[ -f $out/$f.txt ]] || continue
        sed -n '/^=== RESULTS/,/^=== END RESULTS/p' "$out/$f.txt" | grep '^|' || true
    done
}
table=$out/table.md
{
    echo "Last run: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(uname -r), load average $load_start at the start, $load_end at the end."
    echo "Files: (1) on $(fs_of "$tmpfs") and on the build folder's $(fs_of "$build/scratch"); the others on the latter."
    ((whole)) || echo "Not run this time: (4) and the others that transcode media (--no-whole)."
    echo
    echo "| measure | value | goal | verdict |"
    echo "| --- | --- | --- | --- |"
    rows | grep -E '^\| \([0-9]+\) ' || true
    echo
    echo "Details (info rows):"
    echo
    echo "| measure | value | goal | verdict |"
    echo "| --- | --- | --- | --- |"
    rows | grep -vE '^\| \([0-9]+\) ' || true
} >"$table"

readme=$root/bench/README.md
python3 - "$readme" "$table" <<'PY'
import sys
readme, table = sys.argv[1], open(sys.argv[2]).read()
text = open(readme).read()
begin, end = "<!-- results:begin -->", "<!-- results:end -->"
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
open(readme, "w").write(head + begin + "\n" + table + end + tail)
PY
cat "$table"
