#!/usr/bin/env bash
# Installs every Debian package the project needs that is missing
# (scripts/packages.txt, then the hardening set, then the browser tests'
# chromium, node and playwright-core). Does nothing when all are
# present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mapfile -t packages < <(grep -vE '^\s*(#|$)' "$here/packages.txt")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    # Another apt at work (an unattended upgrade, a second set-up) holds the
    # locks for a while: wait for it rather than fail.
    lock=(-o DPkg::Lock::Timeout=600)
    "${sudo[@]}" apt-get "${lock[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
    echo "setup: installed ${missing[*]}"
else
    echo "setup: all ${#packages[@]} packages present"
fi
bash "$here/install-hardening.sh"
bash "$here/install-browser.sh"
