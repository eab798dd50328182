#!/usr/bin/env bash
# Builds the library with the FFmpeg engine (optimised) and transcodes a clip
# with the command-line program, showing the progress, then tells what this
# run made. See usage() below.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/program.sh"
build="$root/build-demo"
work=""

usage() {
  cat <<EOF
usage: bash scripts/demo.sh [demo options] [CLIP] [program options]

Builds the library and the program (optimised, into build-demo/), installs
what is missing first, and transcodes CLIP (by default a 10 s sample clip,
made once and kept) into OUT/output.ts. Then it tells what this run made:
the output's duration, size and video stream, and the program's end status.

demo options:
  --build-dir DIR   build into DIR (default build-demo)
  --out-dir DIR     where output.ts, the sample clip and the library's log go
                    (default BUILD/demo)
  -h, --help        this text, and the program's options if it is built

Every other option goes to the program, in any order with CLIP: for instance
  bash scripts/demo.sh --size 320x240 --bitrate 500000
  bash scripts/demo.sh clip.mp4 --size 1280x720 --seek-at 30 --seek-to 2000
The library's log goes to OUT/library.log (OKU_LOG_FILE; the program names it
at the end). For its verbose lines add --verbose.
EOF
}

# The program's options that take a value, to tell CLIP from a value.
takes_value() {
  case "$1" in
    --size|--bitrate|--sink|--seek-at|--seek-to|--stop-after|--stop-at|--poll-ms|--progress|--progress-file|--log)
      return 0 ;;
    *) return 1 ;;
  esac
}

clip=""
program=()
help=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    -h|--help) help=1; shift ;;
    --build-dir|--out-dir)
      [[ $# -ge 2 ]] || { echo "demo: $1 needs a folder" >&2; exit 2; }
      if [[ "$1" == --build-dir ]]; then build="$(realpath -m "$2")"; else work="$(realpath -m "$2")"; fi
      shift 2 ;;
    --build-dir=*) build="$(realpath -m "${1#*=}")"; shift ;;
    --out-dir=*) work="$(realpath -m "${1#*=}")"; shift ;;
    --) shift
        while [[ $# -gt 0 ]]; do
          if [[ -z "$clip" ]]; then clip="$1"; else program+=("$1"); fi
          shift
        done ;;
    -*)
      program+=("$1")
      if [[ "$1" != *=* ]] && takes_value "$1" && [[ $# -ge 2 ]]; then program+=("$2"); shift; fi
      shift ;;
    *)
      if [[ -n "$clip" ]]; then echo "demo: one clip at a time ($clip, then $1)" >&2; exit 2; fi
      clip="$1"; shift ;;
  esac
done
[[ -n "$work" ]] || work="$build/demo"
cli_jar="$build/java/oku-transcoder-cli.jar"

if [[ $help -eq 1 ]]; then
  usage
  if ! program_help "The program's options"; then
    echo
    echo "The program's own options are listed here once it is built (run the demo once)."
  fi
  exit 0
fi
if [[ -n "$clip" ]]; then
  [[ -f "$clip" ]] || { echo "demo: no such clip: $clip" >&2; exit 2; }
  clip="$(realpath "$clip")"
fi

program_install demo
program_build demo

mkdir -p "$work"
if [[ -z "$clip" ]]; then
  clip="$work/sample.mp4"
  if [[ -s "$clip" ]]; then
    echo "demo: the sample clip, $clip"
  else
    echo "demo: making a 10 s sample clip, $clip"
    ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 \
      -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 \
      -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$work/sample.part.mp4"
    mv "$work/sample.part.mp4" "$clip"
  fi
fi

# Only what this run makes is reported. The output is the demo's own, so
# the program writes over it (-y) should it come back.
out="$work/output.ts"
log="$work/library.log"
rm -f "$out" "$log"

echo "demo: transcoding $clip"
status=0
OKU_LOG_FILE="$log" java -Djava.library.path="$build" -jar "$cli_jar" -y ${program[@]+"${program[@]}"} -- "$clip" "$out" ||
  status=$?

if [[ -s "$out" ]]; then
  duration="$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$out" 2>/dev/null || true)"
  video="$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height \
            -of csv=p=0 "$out" 2>/dev/null | head -1 || true)"
  echo "demo: $out"
  echo "demo:   duration ${duration:-unknown} s, $(stat -c %s "$out") bytes, video ${video:-none found}"
else
  echo "demo: no output was made"
fi
echo "demo: the program ended with status $status ($([[ $status -eq 0 ]] && echo success || echo failure))"
exit "$status"
