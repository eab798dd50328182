#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer on every target) and runs each for a bounded
# time on a copy of its seed corpus: jni_session_fuzzer (the exported
# functions over the scripted client, seeds in fuzz/corpus) and
# media_engine_fuzzer (the FFmpeg engine's reading path, seeds in
# fuzz/media-corpus). Fails on any crash, sanitizer report, leak, hang
# (-timeout) or harness check.
#
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]     defaults: build-fuzz, 60 per target
#
# RAV27_JOBS sets the build's parallelism (default 2). A failing input is
# kept in BUILD_DIR/fuzz-run/TARGET/artifacts; replay it with
#   JNI_FUZZ_TRACE=1 BUILD_DIR/fuzz/jni_session_fuzzer FILE
#   MEDIA_FUZZ_TRACE=1 BUILD_DIR/fuzz/media_engine_fuzzer FILE
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-fuzz}")
seconds=${2:-60}
jobs=${RAV27_JOBS:-2}
began=$(date +%s)

fail() {
    echo "fuzz: FAILED ($1) after $(($(date +%s) - began)) s" >&2
    exit 1
}

command -v clang++ >/dev/null || fail "clang++ not found; run scripts/install-hardening.sh"

generator=()
if command -v ninja >/dev/null && [ ! -f "$build/CMakeCache.txt" ]; then generator=(-G Ninja); fi
. "$root/scripts/configure.sh"
CC=clang CXX=clang++ configure "$build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAV27_FUZZ=ON -DRAV27_SANITIZE=address,undefined \
    -DRAV27_JAVA=OFF -DRAV27_TESTS=OFF -DRAV27_FFMPEG=OFF >/dev/null || fail "configure"
cmake --build "$build" -j "$jobs" --target jni_session_fuzzer media_engine_fuzzer || fail "build"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# fuzz NAME SEEDS MAX_LEN: one target for $seconds on a copy of its seeds.
fuzz() {
    local name=$1 seeds=$2 max_len=$3
    local run=$build/fuzz-run/$name
    rm -rf "$run"
    mkdir -p "$run/corpus" "$run/artifacts" "$run/tmp"
    cp "$seeds"/* "$run/corpus/"
    local log=$run/fuzz.log
    # The harness makes its scratch folder under TMPDIR. A hang is a
    # failure: -timeout per input, and the run as a whole is bounded.
    TMPDIR=$run/tmp timeout --kill-after=30 $((seconds + 180)) "$build/fuzz/$name" "$run/corpus" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -max_len="$max_len" \
        -print_final_stats=1 -artifact_prefix="$run/artifacts/" >"$log" 2>&1
    local status=$?
    local execs rate units reports artifacts
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    units=$(ls "$run/corpus" | wc -l)
    reports=$(grep -cE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer|$name: " "$log")
    artifacts=$(ls "$run/artifacts" | wc -l)
    if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ] || [ "$artifacts" -ne 0 ]; then
        grep -E -A40 "ERROR: |runtime error:|$name: " "$log" | head -80 >&2
        ls "$run/artifacts" >&2
        fail "$name: exit status $status, $reports reports, $artifacts failing inputs in $run/artifacts; log $log"
    fi
    [ -n "$execs" ] || fail "$name: no statistics in $log"
    echo "fuzz: $name OK, ${execs} executions (${rate}/s) in ${seconds} s, corpus ${units} inputs, no crash, sanitizer report or leak"
}

fuzz jni_session_fuzzer "$root/fuzz/corpus" 1024
fuzz media_engine_fuzzer "$root/fuzz/media-corpus" 16384
echo "fuzz: total $(($(date +%s) - began)) s"
