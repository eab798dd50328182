#!/usr/bin/env bash
# Builds the library with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc) and runs the JVM tests against it, the ASan runtime preloaded into
# the JVM. Any sanitizer report fails the run.
#
#   scripts/jvm-asan.sh [BUILD_DIR]          default: build-asan-jvm
#
# RAV27_JOBS sets the build's parallelism (default 2).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-asan-jvm}")
jobs=${RAV27_JOBS:-2}
began=$(date +%s)

fail() {
    echo "jvm-asan: FAILED ($1) after $(($(date +%s) - began)) s" >&2
    exit 1
}

command -v java >/dev/null || fail "java not found"
asan=$(g++ -print-file-name=libasan.so)
[ -f "$asan" ] || fail "no libasan.so for g++ ($asan)"

generator=()
if command -v ninja >/dev/null && [ ! -f "$build/CMakeCache.txt" ]; then generator=(-G Ninja); fi
. "$root/scripts/configure.sh"
CC=gcc CXX=g++ configure "$build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAV27_SANITIZE=address,undefined -DRAV27_FFMPEG=OFF \
    -DRAV27_JAVA=ON -DRAV27_TESTS=ON >/dev/null || fail "configure"
# The library, the client it loads and the jars; the native test binaries
# have runs of their own.
cmake --build "$build" -j "$jobs" --target RAV27_transcoder_jni_kk oku_transcoder oku_transcoder_tests \
    || fail "build"

library=$build/libRAV27_transcoder_jni_kk.so
[ -f "$library" ] || library=$(find "$build" -name libRAV27_transcoder_jni_kk.so | head -1)
# A run against an uninstrumented library would prove nothing. An
# instrumented one refuses to load unless the runtime came first, so a
# passing run also shows that the preload took.
# (nm's output is read whole: grep -q stopping early would fail the pipe.)
symbols=$(nm -D --undefined-only "$library")
grep -q __asan_ <<<"$symbols" || fail "$library is not built with AddressSanitizer"

jvm_tests=$(ctest --test-dir "$build" -N -R jvm | sed -n 's/^Total Tests: //p')
[ "${jvm_tests:-0}" -gt 0 ] || fail "no JVM tests (ctest -R jvm)"

reports=$build/asan-reports
rm -rf "$reports"
mkdir -p "$reports"
# The JVM takes SIGSEGV for its own null checks and safepoints (handle_segv=0),
# and keeps memory until exit by design (detect_leaks=0). Reports go to files
# as well as to the test's output, so that none is missed.
export LD_PRELOAD=$asan
export ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1:log_path=$reports/asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan
ctest --test-dir "$build" -R jvm --output-on-failure --timeout 300
status=$?
unset LD_PRELOAD

found=$(ls "$reports" | wc -l)
if [ "$found" -ne 0 ]; then
    head -60 "$reports"/* >&2
    fail "$found sanitizer reports in $reports"
fi
[ "$status" -eq 0 ] || fail "JVM tests (ctest exit status $status)"
echo "jvm-asan: OK, ${jvm_tests} JVM test(s) passed against the AddressSanitizer+UBSan library, no sanitizer report ($(($(date +%s) - began)) s)"
