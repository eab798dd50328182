#!/usr/bin/env bash
# The whole test run from nothing: installs what is missing, builds every
# variant afresh and runs every test. Exits non-zero when anything fails.
#   main      the library, the FFmpeg engine, the Java side; every test (ctest)
#   tsan      the native suite under ThreadSanitizer
#   asan      the native suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   fuzz      the JNI session fuzzer and the media engine fuzzer, a minute each
#   armel     the device's ABI (armeabi-v7a, soft-float calling convention,
#             no _FILE_OFFSET_BITS for the library): the native suite under
#             qemu-user, and the built library's ABI and symbols checked
#   memcheck  the native suite under valgrind
#   jvm-asan  the JVM tests against the library built with AddressSanitizer
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export RAV27_JOBS="${RAV27_JOBS:-2}"
out="$root/out"
rm -rf "$out" build-main build-tsan build-asan build-fuzz build-armel build-valgrind build-asan-jvm
mkdir -p "$out"

bash scripts/setup.sh || { echo "test: setup failed"; exit 1; }
. scripts/configure.sh

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# A native build of the suite, with its tests run by ctest.
suite() {
    local dir=$1
    shift
    configure "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
        cmake --build "$dir" -j "$RAV27_JOBS" &&
        ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$RAV27_JOBS"
}

step_main() { suite build-main -DRAV27_FFMPEG=ON -DRAV27_JAVA=ON; }
step_tsan() {
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
        suite build-tsan -DRAV27_SANITIZE=thread -DRAV27_FFMPEG=OFF -DRAV27_JAVA=OFF
}
step_asan() {
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        suite build-asan -DRAV27_SANITIZE=address,undefined -DRAV27_FFMPEG=OFF -DRAV27_JAVA=OFF
}
step_fuzz() { bash scripts/fuzz.sh "$root/build-fuzz" 60; }
step_armel() { bash scripts/armel.sh "$root/build-armel"; }
step_memcheck() { bash scripts/memcheck.sh "$root/build-valgrind"; }
step_jvm_asan() { bash scripts/jvm-asan.sh "$root/build-asan-jvm"; }

failed=()
run() {
    local name=$1
    local began
    began=$(date +%s)
    echo "=== $name"
    if "step_${name//-/_}" >"$out/$name.log" 2>&1; then
        echo "=== $name: passed in $(($(date +%s) - began)) s"
    else
        echo "=== $name: FAILED after $(($(date +%s) - began)) s; the end of $out/$name.log:"
        tail -n 60 "$out/$name.log"
        failed+=("$name")
    fi
}

for name in main tsan asan fuzz armel memcheck jvm-asan; do
    run "$name"
done

if [ "${#failed[@]}" -gt 0 ]; then
    echo "test: FAILED: ${failed[*]}"
    exit 1
fi
echo "test: every step passed"
