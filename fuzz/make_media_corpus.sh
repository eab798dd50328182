#!/usr/bin/env bash
# Writes the seed inputs of media_engine_fuzzer into fuzz/media-corpus/:
# a tiny clip (64x48, 0.4 s, H.264 and AAC; MPEG-4 Part 2 and MP3 in the
# mkv) in each container the engine takes, and the damaged inputs of
# tests/e2e/damaged_media.py made from them; then the same clip in other
# containers and codecs (flv, avi, fragmented mp4, AC-3, program stream,
# PCM in a mov), interlaced, at uneven steps, sound alone and with subtitles. The files are kept in the tree; run this again only to
# change them. Each stays within the fuzzer's -max_len (16384 bytes):
# libFuzzer cuts a longer input short when it fuzzes or merges.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/fuzz/media-corpus
damage=$root/tests/e2e/damaged_media.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

clip() {  # OUTPUT VIDEO-CODEC AUDIO-CODEC [OUTPUT-OPTION...], a later option winning
    local output=$1 video=$2 audio=$3
    shift 3
    ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=8000 \
        -t 0.4 -c:v "$video" -g 2 -pix_fmt yuv420p -c:a "$audio" -b:a 16k -ar 8000 -ac 1 -shortest "$@" "$output"
}
clip "$out/clip.mp4" libx264 aac
clip "$out/clip.ts" libx264 aac
clip "$out/clip.mkv" mpeg4 libmp3lame
python3 "$damage" timescale "$out/clip.mp4" "$out/timescale-zero.mp4"
python3 "$damage" no-mdat "$out/clip.mp4" "$out/no-mdat.mp4"
python3 "$damage" cut "$out/clip.ts" "$out/cut.ts" --fraction 0.5
python3 "$damage" flip "$out/clip.ts" "$out/flipped.ts" --seed 19 --fraction 0.02
python3 "$damage" zero "$out/clip.ts" "$out/zeroed.ts" --seed 3 --fraction 0.02
python3 "$damage" flip "$out/clip.mkv" "$out/flipped.mkv" --seed 5 --fraction 0.01
# Sound no resampler can be set up for: the mkv's PCM track made to claim
# 48 channels at 262,144,001 Hz (its SamplingFrequency and Channels).
clip "$work/pcm.mkv" mpeg4 pcm_s16le
python3 "$damage" sound "$work/pcm.mkv" "$out/pcm-beyond-any-rate.mkv" --rate 262144001 --channels 48
python3 "$damage" sound "$work/pcm.mkv" "$out/pcm-at-0-hz.mkv" --rate 0 --channels 1
# Other containers and codecs. AC-3 and MP2 take no rate below 32 kHz and no
# bitrate below 32 kb/s.
clip "$out/clip-nelly.flv" flv1 nellymoser
clip "$out/clip.avi" mpeg4 libmp3lame
clip "$out/clip-frag.mp4" libx264 aac -movflags frag_keyframe+empty_moov+default_base_moof
clip "$out/clip-ac3.mkv" libx264 ac3 -ar 32000 -b:a 32k
clip "$out/clip.mpg" mpeg2video mp2 -ar 32000 -b:a 32k -f vob
clip "$out/clip-pcm.mov" libx264 pcm_s16le
# Fields, uneven steps, sound alone: the deinterlacer, the variable-rate
# timing, and a stream with no picture.
clip "$out/clip-fields.mkv" libx264 aac -vf tinterlace=interleave_top,fieldorder=tff -flags +ildct+ilme -x264opts tff=1
clip "$out/clip-fields-mpeg2.ts" mpeg2video mp2 -vf tinterlace=interleave_top -flags +ildct+ilme -top 1 \
    -ar 32000 -b:a 32k
clip "$out/clip-uneven.mp4" libx264 aac -vf "select='lt(mod(n,4),2)'" -fps_mode vfr -t 1.2
clip "$out/clip-sound.m4a" libx264 aac -vn
# Subtitles beside the picture (SubRip and ASS in the mkv): the demuxer's
# way past a track it does not decode.
printf '1\n00:00:00,100 --> 00:00:00,300\n<i>Hi</i>\n\n' >"$work/cue.srt"
ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=8000 \
    -i "$work/cue.srt" -map 0 -map 1 -map 2 -t 0.4 -c:v libx264 -g 2 -pix_fmt yuv420p -c:a aac -b:a 16k -ar 8000 \
    -ac 1 -c:s srt "$out/clip-subtitles.mkv"
# Subtitle files alone, as the subtitles request reads the files beside a
# source: SubRip and ASS with override tags and line breaks.
printf '1\n00:00:00,100 --> 00:00:00,300\n<i>Hi</i>\nthere\n\n2\n00:00:01,000 --> 00:00:02,500\nBye\n\n' >"$out/cues.srt"
printf '[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:00.10,0:00:00.30,Default,,0,0,0,,{\\i1}Hi{\\i0}\\Nthere\n' >"$out/cues.ass"
# A header asking for gigabytes: the fragmented mp4's first fragment made to
# declare 83,886,080 samples in each track, which libavformat indexes (2.7 GB
# a track) before it reads one.
python3 "$damage" samples "$out/clip-frag.mp4" "$out/samples-beyond-memory.mp4" --count 83886080
# A last fragment 300 years on: the declared duration no storage holds.
python3 "$damage" late "$out/clip-frag.mp4" "$out/fragment-300-years-on.mp4" --seconds 9466000000
# Found by the fuzzer, kept as found (minimised), not made here:
#   nellymoser-beyond-full-scale.flv  sound far beyond full scale at 8 kHz
ls -l "$out"
