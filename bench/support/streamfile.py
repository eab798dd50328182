"""What the benchmarks compare of two outputs: the packets ffprobe counts
per kind with their bytes, and a transport stream's bytes before the
library's marker fill."""
import json
import subprocess

PACKET = 188
# The marker packets' first bytes (PID 0x1FFF, payload "TC\x01\x00").
MARKER = bytes([0x47, 0x1F, 0xFF, 0x10, 0x54, 0x43, 0x01, 0x00])


def packet_counts(path):
    """Packets and their payload bytes per codec type, as ffprobe reads them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=codec_type,size", "-of", "json", path],
                         check=True, capture_output=True).stdout
    counts, sizes = {}, {}
    for p in json.loads(out)["packets"]:
        t = p["codec_type"]
        counts[t] = counts.get(t, 0) + 1
        sizes[t] = sizes.get(t, 0) + int(p["size"])
    return counts, sizes


def stream_bytes(path):
    """The file's length without the marker fill at its end."""
    data = open(path, "rb").read()
    end = len(data)
    while end >= PACKET and data[end - PACKET:end - PACKET + len(MARKER)] == MARKER:
        end -= PACKET
    return end
