#!/usr/bin/env bash
# Fuzzes for a long while, outside the test command: each libFuzzer target
# of scripts/fuzz.sh (or the one named) for SECONDS on N worker processes,
# seeded from its kept corpus (fuzz/corpus, fuzz/media-corpus) and from what
# the long runs before found. It keeps going past a crash, hang, leak or
# out-of-memory, and keeps every failing input. At the end it merges the
# kept corpus and what was found (libFuzzer's -merge=1: only inputs that add
# coverage) into a fresh folder, or with --into-kept straight into the kept
# corpus (new inputs only, named by their hash: review them and commit by
# hand), and prints the figures.
#
#   scripts/fuzz-long.sh [--build-dir DIR] [--time SECONDS] [--workers N]
#                        [--target NAME] [--timeout SECONDS] [--into-kept]
#       defaults: build-fuzz-long, 3600 per target, 2 workers, both targets,
#       25 s per input; NAME is jni_session_fuzzer or media_engine_fuzzer
#
# In BUILD_DIR/fuzz-long/TARGET: corpus/ what the long runs found (kept from
# run to run), merged/ the merged corpus, artifacts/ every failing input
# (crash-, timeout-, oom-, leak-; replay one as scripts/fuzz.sh says),
# fuzz.log and merge.log. RAV27_JOBS sets the build's parallelism (default
# 2). Ctrl-C stops the fuzzing early and still merges what was found.
# Exit status: 0, or 2 when this run found failing inputs, or 1 when the
# script itself failed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/fuzz.sh"

fail() {
    echo "fuzz-long: FAILED ($1) after $(($(date +%s) - began)) s" >&2
    exit 1
}

usage() {
    sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'
}

# Its own build folder by default: scripts/test.sh starts build-fuzz afresh,
# and a scripts/fuzz.sh run there would rebuild the binaries that the
# workers are started from.
build=$root/build-fuzz-long
seconds=3600
workers=2
# Above the engine's own bound on opening a source and on each read or seek
# (10 s), which an input may meet more than once before its run ends.
input_timeout=25
into_kept=false
targets=("${fuzz_targets[@]}")
while [ $# -gt 0 ]; do
    case $1 in
        --build-dir) build=${2:?--build-dir needs a folder}; shift ;;
        --time) seconds=${2:?--time needs seconds}; shift ;;
        --workers) workers=${2:?--workers needs a number}; shift ;;
        --timeout) input_timeout=${2:?--timeout needs seconds}; shift ;;
        --target)
            [ -n "${fuzz_seeds[${2:-none}]:-}" ] || { echo "fuzz-long: --target takes one of: ${fuzz_targets[*]}" >&2; exit 1; }
            targets=("$2"); shift ;;
        --into-kept) into_kept=true ;;
        -h|--help) usage; exit 0 ;;
        *) echo "fuzz-long: unknown argument $1 (--help lists them)" >&2; exit 1 ;;
    esac
    shift
done
for number in "$seconds" "$workers" "$input_timeout"; do
    [[ $number =~ ^[1-9][0-9]*$ ]] || fail "not a positive whole number: $number"
done
build=$(realpath -m "$build")

# Ctrl-C (or a TERM) stops the fuzzing of the current target; what it found
# is merged all the same and the targets after it are skipped. The fuzzer
# is sent a TERM, which timeout passes on to every process of the run, and
# libFuzzer ends on it. An INT would not do: the -fork parent ignores it
# while its children run (it starts them with system()), and a child's
# shell that dies of it counts as one more crash to ignore.
stopping=false
fuzzer_pid=
trap 'stopping=true; [ -z "$fuzzer_pid" ] || kill -TERM "$fuzzer_pid" 2>/dev/null' INT TERM

# count DIR: the files in DIR.
count() {
    find "$1" -maxdepth 1 -type f 2>/dev/null | wc -l
}

# long_fuzz NAME: one target's run, its merge and its figures.
long_fuzz() {
    local name=$1
    local kept=${fuzz_seeds[$name]} max_len=${fuzz_max_len[$name]}
    local dir=$build/fuzz-long/$name bin=$build/fuzz/$name
    local log=$dir/fuzz.log merge_log=$dir/merge.log
    rm -rf "$dir/tmp"
    mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
    local stamp=$dir/tmp/started
    touch "$stamp"
    local found_before
    found_before=$(count "$dir/corpus")

    # -fork rather than -jobs/-workers: with -fork=N one process hands short
    # jobs on subsets of the corpus to N children and merges what each
    # found, so the run has one deadline, one coverage figure and one
    # corpus, and with the -ignore_ flags a failing input ends only its
    # child's job. -jobs runs independent fuzzers that each stop at their
    # first failure and share findings only through the folder they reload.
    # New inputs go to the first corpus folder named, the long runs' own.
    # The harness makes its scratch folder under TMPDIR, and so does -fork.
    # -fork looks at its deadline only as a job ends, and a job may last up
    # to 300 s: the bound on the whole run leaves room for that.
    echo "fuzz-long: $name for $seconds s on $workers workers, log $log"
    TMPDIR=$dir/tmp timeout --kill-after=60 $((seconds + 300 + 2 * input_timeout + 120)) "$bin" \
        -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -timeout="$input_timeout" -rss_limit_mb=2048 -max_len="$max_len" \
        -artifact_prefix="$dir/artifacts/" "$dir/corpus" "$kept" >"$log" 2>&1 &
    fuzzer_pid=$!
    # A trapped signal ends wait early; wait again for the fuzzer's own end.
    while :; do
        wait "$fuzzer_pid"
        kill -0 "$fuzzer_pid" 2>/dev/null || break
    done
    fuzzer_pid=
    # The exit status of -fork is its last child's, a failure or not: the
    # log says whether the run came to its end.
    if ! grep -qE '^INFO: exiting: |libFuzzer: (run interrupted|exiting as requested)' "$log"; then
        tail -20 "$log" >&2
        fail "$name: the fuzzing did not come to its end; log $log"
    fi

    # The last status line holds the run's totals: executions, coverage
    # (cov: edges, ft: features) and the time since the start.
    local status_line execs cov ft elapsed rate jobs_failed
    status_line=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -1)
    [ -n "$status_line" ] || fail "$name: no status line in $log"
    jobs_failed=$(sed -E 's|.* oom/timeout/crash: ([0-9/]+) .*|\1|' <<<"$status_line")
    execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$status_line")
    cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$status_line")
    ft=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$status_line")
    elapsed=$(sed -nE 's/^INFO: exiting: .* time: ([0-9]+)s.*/\1/p' "$log" | tail -1)
    [ -n "$elapsed" ] || elapsed=$(sed -E 's/.* time: ([0-9]+)s.*/\1/' <<<"$status_line")
    rate=$((execs / (elapsed > 0 ? elapsed : 1)))

    local found kept_before output merged merge_inputs
    found=$(count "$dir/corpus")
    kept_before=$(count "$kept")
    if $into_kept; then
        output=$kept
        merge_inputs=("$dir/corpus")
    else
        output=$dir/merged
        rm -rf "$output"
        mkdir -p "$output"
        merge_inputs=("$kept" "$dir/corpus")
    fi
    TMPDIR=$dir/tmp "$bin" -merge=1 -timeout="$input_timeout" -rss_limit_mb=2048 -max_len="$max_len" \
        -artifact_prefix="$dir/artifacts/" "$output" "${merge_inputs[@]}" >"$merge_log" 2>&1 ||
        { tail -20 "$merge_log" >&2; fail "$name: the merge failed; log $merge_log"; }
    merged=$(count "$output")

    # This run's failing inputs by kind, from one listing of the folder.
    local new_artifacts kind kinds=() failing others n
    new_artifacts=$(find "$dir/artifacts" -maxdepth 1 -type f -newer "$stamp" -printf '%f\n')
    failing=$(grep -c . <<<"$new_artifacts")
    others=$failing
    for kind in crash timeout oom leak; do
        n=$(grep -c "^$kind-" <<<"$new_artifacts")
        kinds+=("$kind- $n")
        others=$((others - n))
    done
    [ "$others" -eq 0 ] || kinds+=("other $others")

    echo "fuzz-long: $name: ${execs} executions in ${elapsed} s (${rate}/s) on $workers workers, cov: $cov ft: $ft"
    echo "fuzz-long: $name: corpus $kept_before kept + $found found by long runs ($((found - found_before)) new in this one), $merged after merging into $output"
    local joined
    joined=$(printf '%s, ' "${kinds[@]}")
    echo "fuzz-long: $name: failing inputs found in this run: ${joined%, } (in $dir/artifacts, $(count "$dir/artifacts") there in all); jobs ended by oom/timeout/crash: $jobs_failed"
    [ "$failing" -eq 0 ] || found_failing=true
}

# One compound command, read whole before it starts: bash reads a script as
# it goes, and an edit of this file during a run would otherwise change
# what the run does next.
{
    build_fuzzers "$build"
    found_failing=false
    for target in "${targets[@]}"; do
        $stopping && { echo "fuzz-long: stopped; $target not fuzzed"; continue; }
        long_fuzz "$target"
    done
    echo "fuzz-long: total $(($(date +%s) - began)) s"
    $found_failing && exit 2
    exit 0
}
