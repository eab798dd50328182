#!/usr/bin/env bash
# Installs what the hardening scripts need (scripts/packages-hardening.txt):
# clang and its sanitizer runtimes for the fuzzer, valgrind, and the armel
# cross compiler and qemu-user for the device's build. Idempotent: installs
# only what is missing, and updates the package lists only then.
# The armel builds of the Android libraries, GoogleTest and p7zip are not
# installed here (they do not install beside the amd64 ones): scripts/armel.sh
# downloads and unpacks them into its build folder, for which apt must know
# the armel architecture.
set -euo pipefail

list=$(dirname "$0")/packages-hardening.txt
mapfile -t packages < <(grep -vE '^\s*(#|$)' "$list")

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
update=false
if ! dpkg --print-foreign-architectures | grep -qx armel; then
    "${sudo[@]}" dpkg --add-architecture armel
    update=true
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ] && ! $update; then
    echo "install-hardening: all ${#packages[@]} packages present"
    exit 0
fi

for p in "${missing[@]}"; do
    case $p in
        *:*)
            arch=${p##*:}
            dpkg --print-foreign-architectures | grep -qx "$arch" || "${sudo[@]}" dpkg --add-architecture "$arch"
            ;;
    esac
done
# Waits for another apt's locks rather than failing at once.
lock=(-o DPkg::Lock::Timeout=600)
"${sudo[@]}" apt-get "${lock[@]}" update -qq
if [ "${#missing[@]}" -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
    echo "install-hardening: installed ${missing[*]}"
else
    echo "install-hardening: armel added as a foreign architecture"
fi
