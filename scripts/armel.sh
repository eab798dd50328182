#!/usr/bin/env bash
# Builds the library and its native tests for the device's ABI, armeabi-v7a
# (ARMv7-A, Thumb-2, VFPv3-D16, soft-float calling convention), with
# Debian's armel cross compiler, and runs every test through ctest: the
# native suite under qemu-user, and the checks of the built library's ABI
# and of the symbols it takes from the platform.
#
#   scripts/armel.sh [BUILD_DIR]        default: build-armel
#
# Needs the packages of scripts/packages-hardening.txt (scripts/install-hardening.sh).
# RAV27_JOBS sets the build's and the tests' parallelism (default 2).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-armel}
jobs=${RAV27_JOBS:-2}
began=$(date +%s)

fail() {
    echo "armel: FAILED ($1) after $(($(date +%s) - began)) s" >&2
    exit 1
}

for tool in arm-linux-gnueabi-g++ arm-linux-gnueabi-nm arm-linux-gnueabi-readelf qemu-arm-static cmake; do
    command -v "$tool" >/dev/null || fail "$tool not found; run scripts/install-hardening.sh"
done

# The armel builds of the Android libraries want a libc6:armel of the build
# machine's exact version, which the archive may lag behind, so they do not
# install beside the amd64 ones: they, GoogleTest and what libutils loads
# are unpacked into the build folder instead. Their headers are the build
# machine's (android-libutils-dev), the same on every architecture.
debs=(android-liblog android-libutils android-libcutils android-libbase android-libbacktrace
    libbsd0 libmd0 p7zip-full libgtest-dev)
mkdir -p "$build"
build=$(cd "$build" && pwd)
sysroot=$build/sysroot
if [ ! -f "$sysroot/.unpacked" ]; then
    rm -rf "$sysroot" "$build/debs"
    mkdir -p "$build/debs"
    dpkg --print-foreign-architectures | grep -qx armel || fail "armel is not a foreign architecture; run scripts/install-hardening.sh"
    # The package lists may have been cleaned since the install step.
    (cd "$build/debs" && { apt-get download "${debs[@]/%/:armel}" || { apt-get -o DPkg::Lock::Timeout=600 update -qq && apt-get download "${debs[@]/%/:armel}"; }; }) \
        || fail "apt-get download of the armel packages"
    for deb in "$build"/debs/*.deb; do
        dpkg-deb -x "$deb" "$sysroot" || fail "unpacking $deb"
    done
    touch "$sysroot/.unpacked"
fi

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
if [ -f "$build/CMakeCache.txt" ]; then generator=(); fi
. "$root/scripts/configure.sh"
configure "$build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armel-toolchain.cmake" \
    -DRAV27_ARMEL_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAV27_JAVA=OFF -DRAV27_FFMPEG=OFF -DRAV27_TESTS=ON || fail "configure"
cmake --build "$build" -j "$jobs" || fail "build"
built=$(date +%s)

# ctest runs each test binary through the toolchain's emulator (qemu-arm-static);
# the build checks (label "build") read the built library on the build machine.
ctest --test-dir "$build" --output-on-failure --timeout 400 -j "$jobs" || fail "tests"

count=$(ctest --test-dir "$build" -N -L native | sed -n 's/^Total Tests: //p')
now=$(date +%s)
echo "armel: OK, ${count} native test binaries passed under qemu-arm (build $((built - began)) s, tests $((now - built)) s, total $((now - began)) s)"
