#!/usr/bin/env bash
# Installs what the hardening scripts need (scripts/packages-hardening.txt):
# clang and its sanitizer runtimes for the fuzzer, valgrind, and the armhf
# cross toolchain, Android libraries, GoogleTest and qemu-user. Idempotent:
# installs only what is missing, and updates the package lists only then.
# p7zip-full:armhf is not installed here: scripts/armhf.sh unpacks it into its
# build folder.
set -euo pipefail

list=$(dirname "$0")/packages-hardening.txt
mapfile -t packages < <(grep -vE '^\s*(#|$)' "$list")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
    echo "install-hardening: all ${#packages[@]} packages present"
    exit 0
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
for p in "${missing[@]}"; do
    case $p in
        *:armhf)
            dpkg --print-foreign-architectures | grep -qx armhf || "${sudo[@]}" dpkg --add-architecture armhf
            ;;
    esac
done
# Waits for another apt's locks rather than failing at once.
lock=(-o DPkg::Lock::Timeout=600)
"${sudo[@]}" apt-get "${lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
echo "install-hardening: installed ${missing[*]}"
