#!/usr/bin/env bash
# (4) The whole transcoding as a user runs it: the Java command-line program
# (TranscodeCli, through libRAV27_transcoder_jni_kk.so and the FFmpeg engine)
# against the ffmpeg command line doing the same transcode with the same
# encoder settings into an MPEG-TS file. A reference clip (1280x720, 30 fps,
# 30 s, H.264 + AAC) is made once; hyperfine times both commands alternately
# over several runs and the wall-time ratio of the medians is reported.
#
# The ffmpeg side copies the engine's settings (platform/transcoder_client/
# ffmpeg/VideoEncoder.cpp, AudioEncoder.cpp): libx264 preset veryfast,
# nal-hrd=cbr with bitrate = minrate = maxrate = bufsize, a GOP of 2 s,
# yuv420p, the picture scaled bicubic to keep its shape and letterboxed in
# black (1280x720 into 640x480: 640x360 at y=60), sample aspect 1:1, codec
# threads automatic; AAC (FFmpeg's native encoder) 128 kbit/s stereo at the
# source's rate.
#
# Usage: bench/whole_transcode.sh [RUNS]   (default 5). Builds into
# build-bench with RAV27_FFMPEG=ON. Prints a results block like the other
# benchmarks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OKU_BENCH_BUILD:-$root/build-bench}
runs=${1:-5}
work=$build/whole_transcode
mkdir -p "$work"

. "$root/bench/support/builds.sh"
bench_need_tools whole_transcode "(4) Java CLI / ffmpeg, median wall time | n/a | <= 1.10" ffmpeg ffprobe java python3
if [[ ! -f $root/java/com/oku/transcode/cli/TranscodeCli.java || ! -d $root/platform/transcoder_client/ffmpeg ]]; then
    bench_results whole_transcode "| (4) Java CLI / ffmpeg, median wall time | n/a | <= 1.10 | not run: the CLI or the FFmpeg engine is not in the tree |"
    exit 0
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAV27_BENCH=ON -DRAV27_TESTS=OFF \
    -DRAV27_JAVA=ON -DRAV27_FFMPEG=ON >"$work/cmake.log"
cmake --build "$build" --target RAV27_transcoder_jni_kk oku_transcoder oku_transcoder_cli >"$work/build.log"

jar=$(find "$build/java" -maxdepth 1 -name 'oku-transcoder.jar' | head -n1)
cli=$(find "$build/java" -maxdepth 1 -name 'oku-transcoder-cli.jar' | head -n1)
libdir=$(dirname "$(find "$build" -maxdepth 1 -name 'libRAV27_transcoder_jni_kk.so' | head -n1)")

clip=$work/reference_1280x720_30s.mp4
if [[ ! -s $clip ]]; then
    ffmpeg -nostdin -v error -y \
        -f lavfi -i testsrc2=size=1280x720:rate=30 \
        -f lavfi -i sine=frequency=440:sample_rate=48000 \
        -t 30 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 -shortest "$clip"
fi

java_cmd="java -Djava.library.path=$libdir -cp $jar:$cli com.oku.transcode.cli.TranscodeCli --quiet -y --size 640x480 --bitrate 2000000 $clip $work/cli.ts"
ffmpeg_cmd="ffmpeg -nostdin -v error -y -i $clip -vf scale=640:360:flags=bicubic,pad=640:480:0:60:black,setsar=1 -pix_fmt yuv420p -color_range tv -c:v libx264 -preset veryfast -x264-params nal-hrd=cbr -b:v 2000000 -minrate 2000000 -maxrate 2000000 -bufsize 2000000 -g 60 -c:a aac -b:a 128k -ac 2 -f mpegts $work/ffmpeg.ts"

# One run each first: both must succeed and give the same kind of stream.
$java_cmd 2>"$work/cli.log"
$ffmpeg_cmd
probe() {
    ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -show_entries format=duration,size \
        -of compact=p=0:nk=1 "$1" | tr '\n' ' '
}
echo "cli:    $(probe "$work/cli.ts")"
echo "ffmpeg: $(probe "$work/ffmpeg.ts")"
# x264 writes its settings into the stream: they must be the same.
x264_options() {
    ffmpeg -nostdin -v error -y -i "$1" -map 0:v -c copy -f h264 "$work/$2.h264"
    strings -n 20 "$work/$2.h264" | grep -m1 -o 'options:.*'
}
if [[ "$(x264_options "$work/cli.ts" cli)" == "$(x264_options "$work/ffmpeg.ts" ffmpeg)" ]]; then
    same_options=yes
else
    same_options=NO
    diff <(x264_options "$work/cli.ts" cli | tr ' ' '\n') <(x264_options "$work/ffmpeg.ts" ffmpeg | tr ' ' '\n') || true
fi

json=$work/hyperfine.json
if command -v hyperfine >/dev/null; then
    hyperfine --warmup 1 --runs "$runs" --export-json "$json" -n java_cli "$java_cmd" -n ffmpeg "$ffmpeg_cmd"
    read -r cli_med ff_med < <(python3 -c '
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
print(r["java_cli"]["median"], r["ffmpeg"]["median"])' "$json")
else
    # Alternating runs, medians by hand.
    cli_times=()
    ff_times=()
    for ((i = 0; i < runs; i++)); do
        t0=$(date +%s.%N); $java_cmd 2>/dev/null; t1=$(date +%s.%N); cli_times+=("$(echo "$t1 - $t0" | bc)")
        t0=$(date +%s.%N); $ffmpeg_cmd; t1=$(date +%s.%N); ff_times+=("$(echo "$t1 - $t0" | bc)")
    done
    median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
    cli_med=$(median "${cli_times[@]}")
    ff_med=$(median "${ff_times[@]}")
fi

ratio=$(python3 -c "print(f'{$cli_med / $ff_med:.3f}')")
verdict=$(python3 -c "print('met' if $cli_med / $ff_med <= 1.10 else 'MISSED')")
bench_results whole_transcode "| (4) Java CLI / ffmpeg, median wall time, $runs runs | $ratio | <= 1.10 | $verdict |" \
    "| (4) Java CLI median wall time, s | $(python3 -c "print(f'{$cli_med:.2f}')") |  |  |" \
    "| (4) ffmpeg median wall time, s | $(python3 -c "print(f'{$ff_med:.2f}')") |  |  |" \
    "| (4) x264 settings written in both streams identical | $same_options | yes | $([[ $same_options == yes ]] && echo met || echo MISSED) |"
