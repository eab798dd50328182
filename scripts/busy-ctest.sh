#!/usr/bin/env bash
# Runs the whole ctest of a main build (every label) several times in a row
# while every core runs a busy loop, and reports what failed in each round:
# the way to find the tests that lean on wall-clock time rather than on
# events. Not part of scripts/test.sh (it is slow and it loads the machine).
#
#   bash scripts/busy-ctest.sh [--build-dir DIR] [--sanitize KIND]
#                              [--rounds N] [--jobs N] [--busy N]
#                              [--cpus LIST] [--limit SECS] [-- CTEST ARGS...]
#
#   --build-dir DIR  the build to use (default build-busy, or build-busy-KIND
#                    with --sanitize); configured and built first
#   --sanitize KIND  thread or address,undefined: the native suite under that
#                    sanitizer, as scripts/test.sh builds and runs it, instead
#                    of the main build (-DRAV27_FFMPEG=ON -DRAV27_JAVA=ON)
#   --rounds N       how many ctest runs (default 3)
#   --jobs N         ctest -j and build -j (default 2, as scripts/test.sh)
#   --busy N         busy loops (default one per core: nproc, or --cpus's)
#   --cpus LIST      confines the busy loops and ctest to these cores
#                    (taskset, e.g. 0,1 for a loaded 2-core machine)
#   --limit SECS     the busy loops end after this even if the script is
#                    killed (default 7200)
#   -- ARGS          more ctest arguments, e.g. -R service_tests
#
# Each round's ctest output goes to DIR/busy/round-N.log; the summary names
# the failed tests of each round. Exits non-zero when any round failed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build=
sanitize=
rounds=3
jobs=2
busy=
cpus=
limit=7200
extra=()
while [ $# -gt 0 ]; do
    case $1 in
        --build-dir) build=$2; shift 2 ;;
        --sanitize) sanitize=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --busy) busy=$2; shift 2 ;;
        --cpus) cpus=$2; shift 2 ;;
        --limit) limit=$2; shift 2 ;;
        --) shift; extra=("$@"); break ;;
        -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "busy-ctest: unknown argument $1 (--help lists them)" >&2; exit 2 ;;
    esac
done

pin=()
if [ -n "$cpus" ]; then
    pin=(taskset -c "$cpus")
    cores=$("${pin[@]}" nproc) || { echo "busy-ctest: taskset -c $cpus failed" >&2; exit 2; }
else
    cores=$(nproc)
fi
busy=${busy:-$cores}

# The variants and their run-time options as scripts/test.sh has them.
case $sanitize in
    "")
        variant=(-DRAV27_FFMPEG=ON -DRAV27_JAVA=ON)
        ;;
    thread)
        variant=(-DRAV27_SANITIZE=thread -DRAV27_FFMPEG=OFF -DRAV27_JAVA=OFF)
        export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp"
        ;;
    address,undefined)
        variant=(-DRAV27_SANITIZE=address,undefined -DRAV27_FFMPEG=OFF -DRAV27_JAVA=OFF)
        export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
        ;;
    *) echo "busy-ctest: --sanitize takes thread or address,undefined" >&2; exit 2 ;;
esac
build=${build:-build-busy${sanitize:+-${sanitize%%,*}}}

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
echo "busy-ctest: building $build"
. scripts/configure.sh
configure "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${variant[@]}" \
    >/dev/null && cmake --build "$build" -j "$jobs" >/dev/null ||
    { echo "busy-ctest: the build failed"; exit 1; }

# One busy loop per core, each ending by itself after the limit, so that
# none outlives a script that was killed without its trap.
pids=()
stop_busy() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    pids=()
}
trap stop_busy EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$busy"); do
    "${pin[@]}" timeout "$limit" bash -c 'while :; do :; done' &
    pids+=($!)
done
echo "busy-ctest: $busy busy loops on $cores cores${cpus:+ ($cpus)}, $rounds rounds of ctest -j $jobs"

logs="$build/busy"
mkdir -p "$logs"
summary=()
failed_any=0
for round in $(seq "$rounds"); do
    began=$(date +%s)
    log="$logs/round-$round.log"
    "${pin[@]}" ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs" "${extra[@]}" >"$log" 2>&1
    rc=$?
    took=$(($(date +%s) - began))
    # ctest's own list of what failed: "  12 - name (Failed)".
    failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' |
        sed -E 's/^\s+[0-9]+ - //' | tr '\n' ';' | sed 's/;$//; s/;/; /g')
    if [ "$rc" -eq 0 ]; then
        line="round $round: passed in $took s"
    else
        failed_any=1
        line="round $round: FAILED in $took s: ${failed:-ctest exit $rc} (log $log)"
    fi
    echo "busy-ctest: $line"
    summary+=("$line")
done
stop_busy

echo "busy-ctest: summary"
printf '  %s\n' "${summary[@]}"
exit "$failed_any"
