#!/usr/bin/env bash
# The README's two commands as a newcomer runs them on a stock Debian 12
# server: a minbase root made with debootstrap (with git, ca-certificates,
# sudo and locales, as such a server has), a clone of this repository and
# the shared folder beside it copied in, then `bash scripts/demo.sh` and
# `bash scripts/test.sh` inside it, as root, in the POSIX locale, with an
# empty environment. Prints each step's time. Not part of the test command:
# it installs a whole system (about 6 GB with the builds).
#
#   bash scripts/fresh-machine.sh [options]
#
# Needs root (debootstrap, chroot and mounts; it installs debootstrap when
# missing). Each command runs in a mount and process namespace of its own,
# so that its mounts and whatever it left running end with it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
project="$(git -C "$here/.." rev-parse --show-toplevel)"

usage() {
  cat <<EOF
usage: bash scripts/fresh-machine.sh [options]

  --dir DIR       make the machine's root in DIR/root and its logs in DIR/logs
                  (default: a new folder under /var/tmp, removed when all passed)
  --keep          keep the folder even when all passed
  --again DIR     run the commands again in the root DIR/root made before,
                  with a new clone (for a second try of a fix)
  --cpus LIST     run the commands on these CPUs only (taskset), e.g. 0,1 as a
                  2-core machine
  --only STEP     run only demo or only test
  --jobs N        RAV27_JOBS for the test command (a newcomer sets none)
  --mirror URL    Debian mirror (default http://deb.debian.org/debian)
  --security URL  Debian security mirror (default http://deb.debian.org/debian-security)
  -h, --help      this text

The clone holds what is committed: uncommitted changes are not tried.
EOF
}

dir=""
keep=0
again=0
cpus=""
only=""
jobs=""
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
while [[ $# -gt 0 ]]; do
  case "$1" in
    --dir) dir=$(realpath -m "$2"); shift 2 ;;
    --keep) keep=1; shift ;;
    --again) dir=$(realpath -m "$2"); again=1; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --mirror) mirror=$2; shift 2 ;;
    --security) security=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "fresh-machine: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$only" in ""|demo|test) ;; *) echo "fresh-machine: --only takes demo or test" >&2; exit 2 ;; esac
[[ $(id -u) -eq 0 ]] || { echo "fresh-machine: run as root (debootstrap, chroot, mounts)" >&2; exit 2; }
shared="$(cd "$project/.." && pwd)/shared"
[[ -d "$shared" ]] || { echo "fresh-machine: no shared folder beside the project ($shared)" >&2; exit 2; }
if [[ -n "$(git -C "$project" status --porcelain --untracked-files=no)" ]]; then
  echo "fresh-machine: note: uncommitted changes are not in the clone"
fi

if [[ -z "$dir" ]]; then
  dir=$(mktemp -d /var/tmp/rav27-fresh.XXXXXX)
  made_dir=1
else
  mkdir -p "$dir"
  made_dir=0
fi
root="$dir/root"
logs="$dir/logs"
mkdir -p "$logs"
if [[ $again -eq 1 ]]; then
  [[ -d "$root/root" ]] || { echo "fresh-machine: no root made before in $dir" >&2; exit 2; }
else
  [[ ! -e "$root" ]] || { echo "fresh-machine: $root exists already; give another --dir" >&2; exit 2; }
fi

began=$(date +%s)
times=()
failed=0
# step NAME COMMAND...: runs it with its output to the terminal and to
# logs/NAME.log; records its time and whether it passed.
step() {
  local name=$1
  shift
  local t0 rc
  t0=$(date +%s)
  echo "=== fresh-machine: $name"
  # In a subshell of its own with -e, so that a step stops at its first
  # failure rather than be judged by its last command.
  set +e
  (set -e; "$@") 2>&1 | tee "$logs/$name.log"
  rc=${PIPESTATUS[0]}
  set -e
  local took=$(($(date +%s) - t0))
  if [[ $rc -eq 0 ]]; then
    times+=("$name: passed in $took s")
  else
    times+=("$name: FAILED (exit $rc) after $took s; its log: $logs/$name.log")
    failed=1
  fi
  echo "=== fresh-machine: ${times[-1]}"
  return "$rc"
}

make_root() {
  if ! command -v debootstrap >/dev/null 2>&1; then
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends debootstrap
  fi
  debootstrap --variant=minbase --include=git,ca-certificates,sudo,locales bookworm "$root" "$mirror"
  # The package sources of a stock installation: the release, its updates
  # and the security archive.
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  cat /etc/resolv.conf >"$root/etc/resolv.conf"
  # This network's own settings, as every server on it has them: the local
  # certificate authorities (an egress that inspects TLS) and npm's file
  # naming them. Nothing else of this machine's is carried over.
  local crt
  for crt in /usr/local/share/ca-certificates/*.crt; do
    [[ -f "$crt" ]] && cp "$crt" "$root/usr/local/share/ca-certificates/"
  done
  chroot "$root" update-ca-certificates >/dev/null
  [[ ! -f /etc/npmrc ]] || cp /etc/npmrc "$root/etc/npmrc"
}

copy_project() {
  rm -rf "$root/root/rav27" "$root/root/shared"
  git clone -q "$project" "$root/root/rav27"
  cp -a "$shared" "$root/root/shared"
  git -C "$root/root/rav27" log --oneline -1
}

# inside COMMAND: runs the shell command in the machine's root, from the
# clone's folder, as root with only HOME, PATH and TERM set (no LANG, no LC_*:
# the POSIX locale). Its own /proc, the host's devices, a /dev/shm of its own.
inside() {
  local pin=()
  [[ -z "$cpus" ]] || pin=(taskset -c "$cpus")
  local env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb)
  [[ -z "$jobs" ]] || env+=(RAV27_JOBS="$jobs")
  "${pin[@]}" unshare --mount --pid --fork --propagation private -- bash -c '
    set -e
    root=$1
    shift
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --bind /dev "$root/dev"
    mount --bind /dev/pts "$root/dev/pts"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    chroot "$root" /usr/bin/env -i "$@"
  ' fresh "$root" "${env[@]}" bash -c "cd /root/rav27 && $1" </dev/null
}

if [[ $again -eq 0 ]]; then
  step debootstrap make_root || exit 1
fi
step copy copy_project || exit 1
if [[ -z "$only" || "$only" == demo ]]; then
  step demo inside "bash scripts/demo.sh" || true
fi
if [[ -z "$only" || "$only" == test ]]; then
  step test inside "bash scripts/test.sh" || true
fi

echo
echo "fresh-machine: Debian 12 minbase in $root${cpus:+, on CPUs $cpus}; in all $(($(date +%s) - began)) s"
for t in "${times[@]}"; do echo "  $t"; done
if [[ $failed -eq 0 && $keep -eq 0 && $made_dir -eq 1 ]]; then
  # Nothing is mounted there any more: the mounts were the namespaces' own.
  if [[ -z "$(findmnt -rn -o TARGET | grep -F "$root" || true)" ]]; then
    rm -rf --one-file-system "$dir"
    echo "fresh-machine: removed $dir"
  fi
else
  echo "fresh-machine: kept $dir"
fi
exit "$failed"
