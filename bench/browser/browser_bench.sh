#!/usr/bin/env bash
# (12) Watching in a browser: the serve mode's watch page in Debian's
# chromium (headless, playwright-core), fed by our server (HLS cut from the
# library's growing stream, seeks in place) and by a baseline server that
# restarts an ffmpeg process at every seek (bench/browser/baseline_server.py),
# side by side in one run.
#
# Per page load (a fresh server each time, so that no stream is left from the
# one before): from the navigation's start to the first frame shown; then a
# seek to 70 % of the clip (beyond what is transcoded by then), one back to
# 30 % (both on segment boundaries) and one to 57.5 % (inside a segment), each
# from the moment the video starts seeking to the first frame
# shown at the new position (requestVideoFrameCallback's media time), and
# that it plays on. The servers (and our workers, and the baseline's ffmpeg)
# on cores 0 and 1 with the browser on the others, then everything on every
# core. Both servers alternate in order from one repetition to the next;
# medians over the repetitions.
#
# Source: 1280x720, 30 fps, 120 s, H.264 + AAC (testsrc2 and a sine); output
# 640x480 at 2 Mbit/s (the page's defaults), segments of 2 s. The baseline
# encodes as the engine does: libx264 veryfast, constant bitrate with filler
# and a one-second buffer, a key frame at each segment, AAC 128 kbit/s stereo
# at 48 kHz, the picture fitted with bars.
#
# Usage: bench/browser/browser_bench.sh [RUNS] (default 5). Builds into
# build-bench (OKU_BENCH_BUILD) with RAV27_JAVA=ON and RAV27_FFMPEG=ON. Prints
# the side-by-side table, then a results block like the other benchmarks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${OKU_BENCH_BUILD:-$root/build-bench}
runs=${1:-5}
work=$build/browser_bench
mkdir -p "$work"

. "$root/bench/support/builds.sh"
bench_need_tools browser "(12) browser: page load to the first frame, ours, median ms | n/a | <= 300" \
    ffmpeg ffprobe java python3 node taskset
if [[ ! -d ${OKU_PLAYWRIGHT_DIR:-$root/tests/browser}/node_modules/playwright-core && -f $root/scripts/install-browser.sh ]]; then
    bash "$root/scripts/install-browser.sh" >&2
fi
if [[ ! -d ${OKU_PLAYWRIGHT_DIR:-$root/tests/browser}/node_modules/playwright-core || ! -x ${OKU_CHROMIUM:-/usr/bin/chromium} ]]; then
    bench_results browser "| (12) browser: page load to the first frame, ours, median ms | not run: chromium or playwright-core missing (scripts/install-browser.sh) | <= 300 |"
    exit 0
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAV27_TESTS=OFF -DRAV27_JAVA=ON -DRAV27_FFMPEG=ON \
    >"$work/cmake.log"
cmake --build "$build" ${jobs:+-j "$jobs"} --target RAV27_transcoder_jni_kk oku_transcoder oku_transcoder_cli >"$work/build.log"

media=$work/media
clip=$media/clip_1280x720_120s.mp4
if [[ ! -s $clip ]]; then
    mkdir -p "$media"
    ffmpeg -nostdin -v error -y \
        -f lavfi -i testsrc2=size=1280x720:rate=30 \
        -f lavfi -i sine=frequency=440:sample_rate=48000 \
        -t 120 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 -shortest "$clip.part.mp4"
    mv "$clip.part.mp4" "$clip"
fi

PYTHONPATH="$root/bench/support${PYTHONPATH:+:$PYTHONPATH}" python3 "$root/bench/browser/compare.py" \
    --build "$build" --root "$root" --clip "$clip" --work "$work" --runs "$runs"
