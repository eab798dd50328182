#!/usr/bin/env python3
"""Damaged or altered media made from a good clip, the same bytes for the same seed.

    damaged_media.py KIND SOURCE DESTINATION [--seed N] [--fraction F]
                     [--rate HZ] [--channels N] [--seconds S] [--count N]
                     [--degrees D]

KIND:
  flip       F of the bytes (0.002 to 0.05) get random bits flipped
  zero       F of the bytes are zeroed
  cut        only the first F of the file is kept
  timescale  every track's mdhd timescale becomes 0 (mp4)
  no-mdat    the mdat box is taken out, the moov stays (mp4)
  duration   every duration the moov declares (mvhd, tkhd, mdhd) becomes F of
             itself, the media stays whole (mp4)
  sound      the first sound track claims --rate HZ and --channels N, its
             samples unchanged (mkv; PCM takes them as they are)
  late       the last fragment of the first track starts at --seconds S, so
             the file declares that duration (fragmented mp4)
  rotate     the first track's matrix (tkhd) turns the picture --degrees D
             clockwise to show it upright, as a phone held upright writes it
             (mp4); with --mirror, after mirroring it left to right
  samples    every track run of the first fragment declares --count N
             samples, all of the track's default size and duration, and
             holds none (a free box keeps its bytes; fragmented mp4)
"""

import argparse
import math
import random
import struct
import sys


def boxes(data, start, end):
    """(type, offset, size) of each ISO box between start and end."""
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1 and at + 16 <= end:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            return
        yield kind.decode("latin-1"), at, size, header
        at += size


CONTAINERS = {"moov", "trak", "mdia"}

# Where each box's duration lies after its version and flags: (offset,
# width) for version 0, then version 1.
DURATIONS = {
    "mvhd": ((12, 4), (20, 8)),
    "tkhd": ((16, 4), (24, 8)),
    "mdhd": ((12, 4), (20, 8)),
}


def zero_timescales(data):
    out = bytearray(data)
    found = 0

    def walk(start, end):
        nonlocal found
        for kind, at, size, header in boxes(out, start, end):
            if kind in CONTAINERS:
                walk(at + header, at + size)
            elif kind == "mdhd":
                version = out[at + header]
                # version 0: 4-byte times, version 1: 8-byte times, then the timescale
                offset = at + header + 4 + (8 if version == 0 else 16)
                out[offset:offset + 4] = b"\0\0\0\0"
                found += 1

    walk(0, len(out))
    if found == 0:
        sys.exit("no mdhd box")
    return bytes(out)


def shrunk_durations(data, fraction):
    out = bytearray(data)
    found = set()

    def walk(start, end):
        for kind, at, size, header in boxes(out, start, end):
            if kind in CONTAINERS:
                walk(at + header, at + size)
            elif kind in DURATIONS:
                version = out[at + header]
                offset, width = DURATIONS[kind][1 if version == 1 else 0]
                offset += at + header + 4
                form = ">I" if width == 4 else ">Q"
                value = struct.unpack(form, out[offset:offset + width])[0]
                out[offset:offset + width] = struct.pack(form, max(1, int(value * fraction)))
                found.add(kind)

    walk(0, len(out))
    if found != set(DURATIONS):
        sys.exit("missing " + ", ".join(sorted(set(DURATIONS) - found)))
    return bytes(out)


def without_mdat(data):
    kept = [data[at:at + size] for kind, at, size, _ in boxes(data, 0, len(data)) if kind != "mdat"]
    if len(b"".join(kept)) == len(data):
        sys.exit("no mdat box")
    return b"".join(kept)


def mkv_sound(data, rate, channels):
    """The SamplingFrequency (an 8-byte float) and Channels (one byte) of
    the first audio track."""
    out = bytearray(data)
    at = out.find(b"\xb5\x88")
    count = out.find(b"\x9f\x81")
    if at < 0 or count < 0:
        sys.exit("no SamplingFrequency or one-byte Channels element")
    out[at + 2:at + 10] = struct.pack(">d", rate)
    out[count + 2] = channels
    return bytes(out)


def first_child(data, start, end, path):
    """(offset, header) of the first box down the path of types, or None."""
    for kind, at, size, header in boxes(data, start, end):
        if kind == path[0]:
            return (at, header) if len(path) == 1 else first_child(data, at + header, at + size, path[1:])
    return None


def late_fragment(data, seconds):
    out = bytearray(data)
    mdhd = first_child(out, 0, len(out), ["moov", "trak", "mdia", "mdhd"])
    moofs = [(at, size, header) for kind, at, size, header in boxes(out, 0, len(out)) if kind == "moof"]
    tfdt = first_child(out, moofs[-1][0] + moofs[-1][2], moofs[-1][0] + moofs[-1][1], ["traf", "tfdt"]) if moofs else None
    if mdhd is None or tfdt is None:
        sys.exit("no mdhd or no tfdt: not a fragmented mp4")
    version = out[mdhd[0] + mdhd[1]]
    at = mdhd[0] + mdhd[1] + 4 + (8 if version == 0 else 16)
    timescale = struct.unpack(">I", out[at:at + 4])[0]
    version = out[tfdt[0] + tfdt[1]]
    form, width = (">Q", 8) if version == 1 else (">I", 4)
    at = tfdt[0] + tfdt[1] + 4
    out[at:at + width] = struct.pack(form, int(seconds * timescale))
    return bytes(out)


def turned(data, degrees, mirror=False):
    out = bytearray(data)
    tkhd = first_child(out, 0, len(out), ["moov", "trak", "tkhd"])
    if tkhd is None:
        sys.exit("no tkhd box")
    at, header = tkhd
    version = out[at + header]
    # After version and flags: times, track id, reserved, duration (4 or 8
    # bytes each as the version says), 8 reserved, layer, group, volume, 2
    # reserved; then the matrix {a, b, u, c, d, v, x, y, w}.
    offset = at + header + 4 + (20 if version == 0 else 32) + 16
    angle = math.radians(-degrees)  # the matrix turns counterclockwise
    a, b = round(math.cos(angle)) * 65536, -round(math.sin(angle)) * 65536
    c, d = round(math.sin(angle)) * 65536, round(math.cos(angle)) * 65536
    if mirror:  # the stored picture mirrored left to right before it is turned
        a, b = -a, -b
    out[offset:offset + 16] = struct.pack(">iiii", a, b, 0, c)
    out[offset + 16:offset + 20] = struct.pack(">i", d)
    return bytes(out)


def countless_runs(data, count):
    out = bytearray(data)
    moofs = [(at, size, header) for kind, at, size, header in boxes(out, 0, len(out)) if kind == "moof"]
    found = 0
    if moofs:
        at, size, header = moofs[0]
        for kind, traf, traf_size, traf_header in boxes(out, at + header, at + size):
            if kind != "traf":
                continue
            for inner, run, run_size, _ in boxes(out, traf + traf_header, traf + traf_size):
                if inner == "trun" and run_size >= 24:
                    # version 0, no flags: no per-sample fields, no data offset
                    out[run:run + 16] = struct.pack(">I4sII", 16, b"trun", 0, count)
                    out[run + 16:run + run_size] = struct.pack(">I4s", run_size - 16, b"free") + bytes(run_size - 24)
                    found += 1
    if found == 0:
        sys.exit("no trun box in a first moof: not a fragmented mp4")
    return bytes(out)


def damage(data, kind, rng, fraction, extra):
    if kind == "timescale":
        return zero_timescales(data)
    if kind == "no-mdat":
        return without_mdat(data)
    if kind == "duration":
        return shrunk_durations(data, fraction)
    if kind == "sound":
        return mkv_sound(data, extra.rate, extra.channels)
    if kind == "late":
        return late_fragment(data, extra.seconds)
    if kind == "samples":
        return countless_runs(data, extra.count)
    if kind == "rotate":
        return turned(data, extra.degrees, extra.mirror)
    if kind == "cut":
        return data[:max(1, int(len(data) * fraction))]
    out = bytearray(data)
    for _ in range(max(1, int(len(out) * fraction))):
        at = rng.randrange(len(out))
        out[at] = out[at] ^ rng.randrange(1, 256) if kind == "flip" else 0
    return bytes(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["flip", "zero", "cut", "timescale", "no-mdat", "duration", "sound", "late", "samples", "rotate"])
    parser.add_argument("source")
    parser.add_argument("destination")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fraction", type=float, default=0.01)
    parser.add_argument("--rate", type=float, default=48000)
    parser.add_argument("--channels", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=0)
    parser.add_argument("--count", type=int, default=83886080)
    parser.add_argument("--degrees", type=int, default=90)
    parser.add_argument("--mirror", action="store_true")
    args = parser.parse_args()
    with open(args.source, "rb") as f:
        data = f.read()
    out = damage(data, args.kind, random.Random(args.seed), args.fraction, args)
    with open(args.destination, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
