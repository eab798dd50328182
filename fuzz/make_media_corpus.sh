#!/usr/bin/env bash
# Writes the seed inputs of media_engine_fuzzer into fuzz/media-corpus/:
# a tiny clip (64x48, 0.4 s, H.264 and AAC; MPEG-4 Part 2 and MP3 in the
# mkv) in each container the engine takes, and the damaged inputs of
# tests/e2e/damaged_media.py made from them. The files are kept in the tree;
# run this again only to change them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/fuzz/media-corpus
damage=$root/tests/e2e/damaged_media.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

clip() {  # OUTPUT VIDEO-CODEC AUDIO-CODEC
    ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=8000 \
        -t 0.4 -c:v "$2" -g 2 -pix_fmt yuv420p -c:a "$3" -b:a 16k -ar 8000 -ac 1 -shortest "$1"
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
python3 - "$work/pcm.mkv" "$out/pcm-beyond-any-rate.mkv" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
rate = data.find(b"\xb5\x88" + struct.pack(">d", 8000.0))
channels = data.find(b"\x9f\x81\x01")
assert rate >= 0 and channels >= 0, "no SamplingFrequency or Channels element"
data[rate + 2:rate + 10] = struct.pack(">d", 262144001.0)
data[channels + 2] = 48
open(sys.argv[2], "wb").write(data)
PY
ls -l "$out"
