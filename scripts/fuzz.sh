#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer on every target) and, for each, first replays
# its whole kept corpus once, each input as it is, then fuzzes it for a
# bounded time on a copy of that corpus: jni_session_fuzzer (the exported
# functions over the scripted client, seeds in fuzz/corpus) and
# media_engine_fuzzer (the FFmpeg engine's reading path, seeds in
# fuzz/media-corpus). Fails on any crash, sanitizer report, leak, hang
# (-timeout) or harness check; a kept input that fails is named.
#
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]     defaults: build-fuzz, 60 per target
#
# RAV27_JOBS sets the build's parallelism (default 2). A failing input is
# kept in BUILD_DIR/fuzz-run/TARGET/artifacts; replay it with
#   JNI_FUZZ_TRACE=1 BUILD_DIR/fuzz/jni_session_fuzzer FILE
#   MEDIA_FUZZ_TRACE=1 BUILD_DIR/fuzz/media_engine_fuzzer FILE
#
# scripts/fuzz-long.sh sources this file for the build and the targets'
# table; sourced, it only defines them (and the replay, to try it alone).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
began=$(date +%s)

# The targets in the order they run, each one's kept corpus and the longest
# input it is fed.
fuzz_targets=(jni_session_fuzzer media_engine_fuzzer)
declare -A fuzz_seeds=([jni_session_fuzzer]=$root/fuzz/corpus [media_engine_fuzzer]=$root/fuzz/media-corpus)
declare -A fuzz_max_len=([jni_session_fuzzer]=1024 [media_engine_fuzzer]=16384)
# Seconds one input may run before it counts as a hang.
fuzz_timeout=30

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

fail() {
    echo "fuzz: FAILED ($1) after $(($(date +%s) - began)) s" >&2
    exit 1
}

# build_fuzzers BUILD_DIR: configures the folder for clang with the
# sanitizers and builds every target.
build_fuzzers() {
    local build=$1
    command -v clang++ >/dev/null || fail "clang++ not found; run scripts/install-hardening.sh"
    local generator=()
    if command -v ninja >/dev/null && [ ! -f "$build/CMakeCache.txt" ]; then generator=(-G Ninja); fi
    . "$root/scripts/configure.sh"
    CC=clang CXX=clang++ configure "$build" "${generator[@]}" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DRAV27_FUZZ=ON -DRAV27_SANITIZE=address,undefined \
        -DRAV27_JAVA=OFF -DRAV27_TESTS=OFF -DRAV27_FFMPEG=OFF >/dev/null || fail "configure"
    cmake --build "$build" -j "${RAV27_JOBS:-2}" --target "${fuzz_targets[@]}" || fail "build"
}

# sanitizer_reports LOG NAME: how many reports LOG holds, the harness's own
# checks (lines that start with the target's name) included.
sanitizer_reports() {
    grep -cE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer|^$2: " "$1"
}

# show_reports LOG NAME: the reports with what follows them, on stderr.
show_reports() {
    grep -E -A40 "ERROR: |runtime error:|^$2: " "$1" | head -80 >&2
}

# replay NAME SEEDS RUN: every kept input once, unmutated, in one process
# (given files, libFuzzer runs each once and stops at the first failure);
# sets replay_inputs and replay_ms. A failing input is the one started last
# and not finished; a process that fails after finishing them all (a leak
# reported at exit) has each input run alone to find it.
replay() {
    local name=$1 seeds=$2 run=$3
    local log=$run/replay.log inputs started finished status reports
    mapfile -d '' -t inputs < <(find "$seeds" -maxdepth 1 -type f -print0 | sort -z)
    replay_inputs=${#inputs[@]}
    [ "$replay_inputs" -gt 0 ] || fail "$name: no kept inputs in $seeds"
    local began_ms=$(($(date +%s%N) / 1000000))
    # The per-input alarm catches a hang; the bound on the whole process
    # only catches a target that does not answer the alarm.
    TMPDIR=$run/tmp timeout --kill-after=30 $((replay_inputs * fuzz_timeout * 2 + 120)) \
        "$build/fuzz/$name" -timeout="$fuzz_timeout" -rss_limit_mb=2048 "${inputs[@]}" >"$log" 2>&1
    status=$?
    replay_ms=$(($(date +%s%N) / 1000000 - began_ms))
    reports=$(sanitizer_reports "$log" "$name")
    started=$(grep -c '^Running: ' "$log")
    finished=$(grep -c '^Executed ' "$log")
    [ "$status" -eq 0 ] && [ "$reports" -eq 0 ] && [ "$finished" -eq "$replay_inputs" ] && return 0

    show_reports "$log" "$name"
    local culprits=()
    if [ "$started" -gt "$finished" ]; then
        culprits=("$(sed -n 's/^Running: //p' "$log" | tail -1)")
    else
        local input
        for input in "${inputs[@]}"; do
            if ! TMPDIR=$run/tmp timeout --kill-after=30 $((fuzz_timeout * 2 + 60)) \
                "$build/fuzz/$name" -timeout="$fuzz_timeout" -rss_limit_mb=2048 "$input" >"$run/alone.log" 2>&1 ||
                [ "$(sanitizer_reports "$run/alone.log" "$name")" -ne 0 ]; then
                culprits+=("$input")
            fi
        done
    fi
    local what="kept input ${culprits[*]}"
    [ "${#culprits[@]}" -gt 0 ] || what="kept inputs of $seeds together (none alone)"
    fail "$name: $what failed in the replay: exit status $status, $reports reports; log $log"
}

# fuzz NAME SEEDS MAX_LEN: the replay of the seeds, then one target for
# $seconds on a copy of them.
fuzz() {
    local name=$1 seeds=$2 max_len=$3
    local run=$build/fuzz-run/$name
    rm -rf "$run"
    mkdir -p "$run/corpus" "$run/artifacts" "$run/tmp"
    replay "$name" "$seeds" "$run"
    cp "$seeds"/* "$run/corpus/"
    local log=$run/fuzz.log
    # The harness makes its scratch folder under TMPDIR. A hang is a
    # failure: -timeout per input, and the run as a whole is bounded.
    TMPDIR=$run/tmp timeout --kill-after=30 $((seconds + 180)) "$build/fuzz/$name" "$run/corpus" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -timeout="$fuzz_timeout" -max_len="$max_len" \
        -print_final_stats=1 -artifact_prefix="$run/artifacts/" >"$log" 2>&1
    local status=$?
    local execs rate units reports artifacts
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    units=$(ls "$run/corpus" | wc -l)
    reports=$(sanitizer_reports "$log" "$name")
    artifacts=$(ls "$run/artifacts" | wc -l)
    if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ] || [ "$artifacts" -ne 0 ]; then
        show_reports "$log" "$name"
        ls "$run/artifacts" >&2
        fail "$name: exit status $status, $reports reports, $artifacts failing inputs in $run/artifacts; log $log"
    fi
    [ -n "$execs" ] || fail "$name: no statistics in $log"
    printf 'fuzz: %s OK, %d kept inputs replayed in %d.%02d s, then %s executions (%s/s) in %s s, corpus %s inputs, no crash, sanitizer report or leak\n' \
        "$name" "$replay_inputs" $((replay_ms / 1000)) $((replay_ms % 1000 / 10)) \
        "$execs" "$rate" "$seconds" "$units"
}

[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

# One compound command, read whole before it starts: bash reads a script as
# it goes, and an edit of this file during a run would otherwise change
# what the run does next.
{
    build=$(realpath -m "${1:-$root/build-fuzz}")
    seconds=${2:-60}
    build_fuzzers "$build"
    for target in "${fuzz_targets[@]}"; do
        fuzz "$target" "${fuzz_seeds[$target]}" "${fuzz_max_len[$target]}"
    done
    echo "fuzz: total $(($(date +%s) - began)) s"
    exit 0
}
