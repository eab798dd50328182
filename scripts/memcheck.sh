#!/usr/bin/env bash
# Runs every native test binary under valgrind memcheck: any memory error,
# or a definite leak, fails it. Suppressions: scripts/valgrind.supp
# (third-party noise only).
#
#   scripts/memcheck.sh [BUILD_DIR]          default: build-valgrind
#
# RAV27_JOBS sets the build's parallelism (default 2); RAV27_MEMCHECK_TIMEOUT
# bounds each binary (default 300 s; a hang is a failure).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-valgrind}")
jobs=${RAV27_JOBS:-2}
limit=${RAV27_MEMCHECK_TIMEOUT:-300}
began=$(date +%s)

fail() {
    echo "memcheck: FAILED ($1) after $(($(date +%s) - began)) s" >&2
    exit 1
}

command -v valgrind >/dev/null || fail "valgrind not found; run scripts/install-hardening.sh"

generator=()
if command -v ninja >/dev/null && [ ! -f "$build/CMakeCache.txt" ]; then generator=(-G Ninja); fi
. "$root/scripts/configure.sh"
configure "$build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAV27_JAVA=OFF -DRAV27_FFMPEG=OFF -DRAV27_TESTS=ON -DRAV27_SANITIZE= >/dev/null || fail "configure"
cmake --build "$build" -j "$jobs" || fail "build"

# name <TAB> working directory <TAB> command, for every native test ctest
# knows (the build's own checks, label "build", run Python and CMake).
mapfile -t tests < <(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    labels = next((p["value"] for p in t.get("properties", []) if p["name"] == "LABELS"), [])
    if "jvm" in t["name"] or "build" in labels or not t.get("command"):
        continue
    wd = next((p["value"] for p in t.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), ".")
    print("\t".join([t["name"], wd] + t["command"]))
')
[ "${#tests[@]}" -gt 0 ] || fail "no native tests found"

logs=$build/memcheck
rm -rf "$logs"
mkdir -p "$logs"
passed=0
failed=()
for line in "${tests[@]}"; do
    IFS=$'\t' read -r -a fields <<<"$line"
    name=${fields[0]}
    wd=${fields[1]}
    command=("${fields[@]:2}")
    start=$(date +%s)
    # Valgrind runs one thread at a time; without fair scheduling a thread
    # that keeps retaking a lock starves the others for seconds, and the
    # concurrency tests' 5 s watchdogs take that for a deadlock.
    # The tests' own replacement of the non-throwing operator new (to make an
    # allocation fail) must stay theirs: valgrind replaces the allocator in
    # the shared libraries only (nouserintercepts).
    (cd "$wd" && timeout --kill-after=10 "$limit" valgrind -q \
        --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        --show-leak-kinds=definite --num-callers=40 --fair-sched=yes \
        --suppressions="$root/scripts/valgrind.supp" \
        --soname-synonyms=somalloc=nouserintercepts \
        --log-file="$logs/$name.valgrind.log" \
        "${command[@]}" >"$logs/$name.out" 2>&1)
    status=$?
    took=$(($(date +%s) - start))
    if [ "$status" -eq 0 ] && [ ! -s "$logs/$name.valgrind.log" ]; then
        echo "memcheck: $name clean (${took} s)"
        passed=$((passed + 1))
    else
        case $status in
            99) why="memory errors or definite leaks" ;;
            124 | 137) why="timed out after $limit s" ;;
            *) why="exit status $status" ;;
        esac
        echo "memcheck: $name FAILED: $why (${took} s); $logs/$name.valgrind.log, $logs/$name.out" >&2
        grep -E '^\[  FAILED  \]' "$logs/$name.out" | sort -u | head -20 >&2
        head -60 "$logs/$name.valgrind.log" >&2
        failed+=("$name")
    fi
done

total=$(($(date +%s) - began))
if [ "${#failed[@]}" -ne 0 ]; then
    fail "${#failed[@]} of ${#tests[@]} binaries: ${failed[*]}"
fi
echo "memcheck: OK, ${passed} native test binaries clean under valgrind (no errors, no definite leaks) in ${total} s"
