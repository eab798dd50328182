#!/usr/bin/env bash
# Builds the benchmarks into build-bench (Release) and runs them all, then
# writes the results table of this run into bench/README.md. Not part of the
# test command.
#
#   bash bench/run.sh            all four
#   bash bench/run.sh --no-whole benchmarks 1-3 only
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench
whole=1
[[ ${1:-} == --no-whole ]] && whole=0

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAV27_BENCH=ON -DRAV27_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_buffer_path bench_allocs bench_polls

out=$build/bench-results
mkdir -p "$out" "$build/scratch"
# The files the benchmarks write go to the build folder's file system.
export OKU_BENCH_DIR=$build/scratch

"$build/bench/bench_buffer_path" --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
    --benchmark_color=false | tee "$out/buffer_path.txt"
"$build/bench/bench_allocs" --benchmark_color=false | tee "$out/allocs.txt"
"$build/bench/bench_polls" --benchmark_color=false | tee "$out/polls.txt"
if ((whole)); then
    bash "$root/bench/whole_transcode.sh" 5 | tee "$out/whole_transcode.txt"
else
    rm -f "$out/whole_transcode.txt"
fi

# The rows between the RESULTS markers, into the README's results section.
table=$out/table.md
{
    echo "Last run: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(uname -r)."
    echo
    echo "| measure | value | goal | verdict |"
    echo "| --- | --- | --- | --- |"
    for f in buffer_path allocs polls whole_transcode; do
        [[ -f $out/$f.txt ]] || continue
        sed -n '/^=== RESULTS/,/^=== END RESULTS/p' "$out/$f.txt" | grep -E '^\| \([1-4]\) ' || true
    done
    echo
    echo "Details (info rows):"
    echo
    echo "| measure | value | goal | verdict |"
    echo "| --- | --- | --- | --- |"
    for f in buffer_path allocs polls whole_transcode; do
        [[ -f $out/$f.txt ]] || continue
        sed -n '/^=== RESULTS/,/^=== END RESULTS/p' "$out/$f.txt" | grep '^|' | grep -vE '^\| \([1-4]\) ' || true
    done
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
