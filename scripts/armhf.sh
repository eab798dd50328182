#!/usr/bin/env bash
# Builds the library and its native tests for 32-bit ARM (armhf, the device's
# architecture) with Debian's cross compiler, and runs every native test
# under qemu-user through ctest.
#
#   scripts/armhf.sh [BUILD_DIR]        default: build-armhf
#
# Needs the packages of scripts/packages-hardening.txt (scripts/install-hardening.sh).
# RAV27_JOBS sets the build's parallelism (default 2).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-armhf}
jobs=${RAV27_JOBS:-2}
began=$(date +%s)

fail() {
    echo "armhf: FAILED ($1) after $(($(date +%s) - began)) s" >&2
    exit 1
}

for tool in arm-linux-gnueabihf-g++ qemu-arm-static cmake; do
    command -v "$tool" >/dev/null || fail "$tool not found; run scripts/install-hardening.sh"
done

# Debian's libbacktrace (under libutils) needs p7zip's 7z.so, and the armhf
# p7zip-full cannot be installed beside the amd64 one: unpack it here.
mkdir -p "$build"
build=$(cd "$build" && pwd)
p7zip=$build/p7zip
if [ ! -f "$p7zip/usr/lib/p7zip/7z.so" ]; then
    rm -f "$build"/p7zip-full_*_armhf.deb
    # The package lists may have been cleaned since the install step.
    (cd "$build" && { apt-get download p7zip-full:armhf || { apt-get -o DPkg::Lock::Timeout=600 update -qq && apt-get download p7zip-full:armhf; }; }) \
        || fail "apt-get download p7zip-full:armhf"
    dpkg-deb -x "$build"/p7zip-full_*_armhf.deb "$p7zip" || fail "unpacking p7zip-full:armhf"
fi

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
if [ -f "$build/CMakeCache.txt" ]; then generator=(); fi
cmake -S "$root" -B "$build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
    -DRAV27_ARMHF_P7ZIP_DIR="$p7zip" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAV27_JAVA=OFF -DRAV27_FFMPEG=OFF -DRAV27_TESTS=ON || fail "configure"
cmake --build "$build" -j "$jobs" || fail "build"
built=$(date +%s)

# ctest runs each test binary through the toolchain's emulator (qemu-arm-static).
ctest --test-dir "$build" --output-on-failure --timeout 400 || fail "tests under qemu-arm"

# The build checks (label "build") run on the build machine, not under qemu.
count=$(ctest --test-dir "$build" -N -L native | sed -n 's/^Total Tests: //p')
now=$(date +%s)
echo "armhf: OK, ${count} native test binaries passed under qemu-arm (build $((built - began)) s, tests $((now - built)) s, total $((now - began)) s)"
