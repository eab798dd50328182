#!/usr/bin/env bash
# Builds the library with the FFmpeg engine (optimised) and runs the
# command-line program's serve mode: an HTTP server that hands the growing
# transport stream of a file on to a player. See usage() below.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/program.sh"
build="$root/build-demo"

usage() {
  cat <<EOF
usage: bash scripts/serve.sh [--build-dir DIR] [--listen HOST:PORT] [--root DIR] [options]

Builds the library and the program (optimised, into build-demo/, the demo's
build), installs what is missing first, and serves the files of --root (the
working folder by default) on --listen (127.0.0.1:8080 by default):

  http://HOST:PORT/                                        open it in a browser: the files,
                                                           and a page that plays each
  http://HOST:PORT/stream.ts?src=PATH&size=WxH&bitrate=N   PATH relative to the root
  http://HOST:PORT/stream.ts?src=PATH&t=SECONDS            PATH from there (without src:
                                                           the newest stream's source)
  http://HOST:PORT/status                                  where the streams stand (JSON)

Each stream is a worker process of its own: several sources play at once (at
most --max-streams), one viewer's seek moves only that viewer's stream, and a
worker nobody reads stops after --idle-stop seconds (60).

It prints "serving on http://HOST:PORT/" once it listens, then a line per
request; Ctrl-C stops it. The library's log goes to BUILD/serve/library.log
(OKU_LOG_FILE, unless already set).

script options:
  --build-dir DIR   build into DIR (default build-demo)
  -h, --help        this text, and the serve mode's options if it is built

The serve mode's options (--listen, --root, --work, --poll-ms, --idle-stop,
--max-streams, --segment-seconds, --max-clients, --request-timeout) go to the
program.
EOF
}

# The serve mode's options, all of which take a value.
known() {
  case "$1" in
    --listen|--root|--work|--poll-ms|--idle-stop|--max-streams|--segment-seconds|--max-clients|--request-timeout) return 0 ;;
    *) return 1 ;;
  esac
}

program=()
help=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    -h|--help) help=1; shift ;;
    --build-dir)
      [[ $# -ge 2 ]] || { echo "serve: --build-dir needs a folder" >&2; exit 2; }
      build="$(realpath -m "$2")"; shift 2 ;;
    --build-dir=*) build="$(realpath -m "${1#*=}")"; shift ;;
    --*=*)
      known "${1%%=*}" || { echo "serve: unknown option ${1%%=*} (bash scripts/serve.sh --help)" >&2; exit 2; }
      program+=("$1"); shift ;;
    --*)
      known "$1" || { echo "serve: unknown option $1 (bash scripts/serve.sh --help)" >&2; exit 2; }
      [[ $# -ge 2 ]] || { echo "serve: $1 needs a value" >&2; exit 2; }
      program+=("$1" "$2"); shift 2 ;;
    *) echo "serve: unexpected argument $1 (bash scripts/serve.sh --help)" >&2; exit 2 ;;
  esac
done
cli_jar="$build/java/oku-transcoder-cli.jar"

if [[ $help -eq 1 ]]; then
  usage
  program_help "The serve mode's options" serve || true
  exit 0
fi

program_install serve
program_build serve

mkdir -p "$build/serve"
export OKU_LOG_FILE="${OKU_LOG_FILE:-$build/serve/library.log}"
echo "serve: the library's log goes to $OKU_LOG_FILE"
exec java -Djava.library.path="$build" -jar "$cli_jar" serve ${program[@]+"${program[@]}"}
