#!/usr/bin/env bash
# Builds the library with the FFmpeg engine and transcodes a clip with the
# command-line program, showing the progress, then tells what came out.
#   bash scripts/demo.sh [clip] [--size WxH] [--bitrate BPS] [more program options]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-demo"
work="$build/demo"

clip=""
if [[ $# -gt 0 && "$1" != --* ]]; then
  clip="$(realpath "$1")"
  shift
fi

# Debian packages the build and the run need, each with a file that shows it.
needed=()
need() { [[ -e "$2" ]] || command -v "$2" >/dev/null 2>&1 || needed+=("$1"); }
need cmake cmake
need ninja-build ninja
need g++ g++
need pkg-config pkg-config
need ffmpeg ffmpeg
need libavformat-dev /usr/include/x86_64-linux-gnu/libavformat/avformat.h
need libavcodec-dev /usr/include/x86_64-linux-gnu/libavcodec/avcodec.h
need libswscale-dev /usr/include/x86_64-linux-gnu/libswscale/swscale.h
need libswresample-dev /usr/include/x86_64-linux-gnu/libswresample/swresample.h
need libavutil-dev /usr/include/x86_64-linux-gnu/libavutil/avutil.h
need android-libutils-dev /usr/include/android/utils/RefBase.h
need android-liblog-dev /usr/include/android/android/log.h
need libgtest-dev /usr/include/gtest/gtest.h
need openjdk-17-jdk-headless javac
need python3 python3
if [[ ${#needed[@]} -gt 0 ]]; then
  echo "demo: installing ${needed[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${needed[@]}"
fi

echo "demo: building into $build"
cmake -S "$root" -B "$build" -G Ninja -DRAV27_FFMPEG=ON -DRAV27_TESTS=OFF >/dev/null
ninja -C "$build" RAV27_transcoder_jni_kk oku_transcoder oku_transcoder_cli >/dev/null

mkdir -p "$work"
if [[ -z "$clip" ]]; then
  clip="$work/sample.mp4"
  echo "demo: making a 10 s sample clip, $clip"
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$clip"
fi
out="$work/output.ts"

echo "demo: transcoding $clip"
status=0
java -Djava.library.path="$build" \
  -cp "$build/java/oku-transcoder.jar:$build/java/oku-transcoder-cli.jar" \
  com.oku.transcode.cli.TranscodeCli "$@" "$clip" "$out" || status=$?

if [[ -s "$out" ]]; then
  duration="$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$out" || echo "?")"
  video="$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height \
            -of csv=p=0 "$out" | head -1 || true)"
  echo "demo: $out"
  echo "demo:   duration $duration s, $(stat -c %s "$out") bytes, video $video"
fi
echo "demo: the program ended with status $status ($([[ $status -eq 0 ]] && echo success || echo failure))"
exit "$status"
