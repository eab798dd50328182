#!/usr/bin/env python3
"""HLS of the serve mode against real clients: a viewer made by /watch, its
playlist and segments fetched as hls.js and ffmpeg fetch them, each segment
checked with ffprobe and ffmpeg, a segment far ahead that seeks the viewer's
stream in place, and hostile requests. 127.0.0.1 only; every wait is bounded.

Usage: hls.py --java JAVA --classpath CP --libdir DIR --source ROOT --scratch DIR CASE
"""

import http.client
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve  # noqa: E402
from serve import Server, make_clip  # noqa: E402

SEGMENT_S = 2
FPS = 25
FRAME_S = 1.0 / FPS
CLIP_S = 90


def in_root(env, name):
    """The path of `name` in the served folder, which is made at the first call."""
    os.makedirs(env.path("root"), exist_ok=True)
    return os.path.join(env.path("root"), name)


def get(server, path, method="GET", headers=None, timeout=90):
    """(status, headers, body) of one request; the timing is the caller's."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def watch(server, src, query=""):
    """A new viewer of `src` through the page, by its id."""
    code, _, body = get(server, f"/watch?src={src}{query}")
    if code != 200:
        raise RuntimeError(f"/watch answered {code}: {body[:200]!r}")
    m = re.search(rb'data-viewer="([^"]+)"', body)
    if not m:
        raise RuntimeError("the page names no viewer")
    return m.group(1).decode()


def growing_get(server, path, viewer, timeout=90):
    """A segment answered as it grows: (status, headers, body, the viewer's /status when its first bytes came)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        first = r.read1(1 << 20)
        at_first = viewer_status(server, viewer)
        return r.status, {k.lower(): v for k, v in r.getheaders()}, first + r.read(), at_first
    finally:
        conn.close()


def is_growing(heads):
    """The headers of a segment answered while it is being made: chunked, no ranges."""
    return ("content-length" not in heads and heads.get("transfer-encoding") == "chunked"
            and heads.get("accept-ranges") == "none")


def packet_pids(body, count):
    return [((body[i + 1] & 0x1F) << 8) | body[i + 2] for i in range(0, min(len(body), count * 188), 188)]


def first_video_packet(path):
    """(pts in seconds, whether it is a key frame) of a file's first video packet, or None."""
    packets = serve.video_packets(path)
    if not packets:
        return None
    return float(packets[0]["pts_time"]), "K" in packets[0]["flags"]


def viewer_status(server, viewer):
    code, _, body = get(server, f"/status?viewer={viewer}")
    if code != 200:
        raise RuntimeError(f"/status?viewer= answered {code}")
    return json.loads(body)


def reference_seconds(env, clip, percent):
    """How long the program takes from a start at 0 to `percent` of the clip, with the same key frames."""
    out = env.path("reference.ts")
    cmd = [env.java, f"-Djava.library.path={env.libdir}", "-cp", env.classpath, "com.oku.transcode.cli.TranscodeCli",
           "--quiet", "-y", "--stop-at", str(percent), clip, out]
    child = {k: v for k, v in os.environ.items() if not k.startswith("OKU_")}
    child["OKU_TRANSCODER_KEYFRAME_MS"] = str(SEGMENT_S * 1000)
    began = time.monotonic()
    subprocess.run(cmd, capture_output=True, timeout=serve.CLIENT_TIMEOUT, env=child, check=True)
    return time.monotonic() - began


def case_segments(env, c):
    clip = make_clip(in_root(env, "clip.mp4"), CLIP_S, size="640x360", rate=FPS)
    server = Server(env, "--segment-seconds", str(SEGMENT_S))
    try:
        viewer = watch(server, "clip.mp4", "&size=640x480&bitrate=1000000")
        base = f"/hls/{viewer}/"
        code, heads, body = get(server, base + "index.m3u8")
        playlist = body.decode()
        c.expect(code == 200 and heads.get("content-type") == "application/vnd.apple.mpegurl"
                 and heads.get("cache-control") == "no-store", f"the playlist: {code} {heads.get('content-type')}")
        lengths = [float(x) for x in re.findall(r"^#EXTINF:([0-9.]+),$", playlist, re.M)]
        uris = re.findall(r"^(seg\d+\.ts)$", playlist, re.M)
        count = CLIP_S // SEGMENT_S
        c.expect(lengths == [float(SEGMENT_S)] * count, f"{count} segments of {SEGMENT_S} s: {len(lengths)}")
        c.expect(uris == [f"seg{n}.ts" for n in range(count)], "named seg0.ts on, relative")
        c.expect("#EXT-X-PLAYLIST-TYPE:VOD\n" in playlist and playlist.endswith("#EXT-X-ENDLIST\n")
                 and f"#EXT-X-TARGETDURATION:{SEGMENT_S}\n" in playlist, "VOD, its target duration, the list's end")
        code, heads, body = get(server, base + "index.m3u8", method="HEAD")
        c.expect(code == 200 and body == b"" and heads.get("content-length") == str(len(playlist)), "HEAD of the playlist")

        # The first segment starts the stream; one at 70 % seeks it in place, much sooner than a run from 0 gets there,
        # and is answered as it is made: its first bytes come while the file is still short of the segment's end.
        code, _, seg0 = get(server, base + "seg0.ts")
        c.expect(code == 200 and len(seg0) > 0, f"segment 0: {code}, {len(seg0)} bytes")
        before = viewer_status(server, viewer)
        far = int(count * 0.7)
        began = time.monotonic()
        code, heads, far_body, at_first = growing_get(server, base + f"seg{far}.ts", viewer)
        took = time.monotonic() - began
        after = viewer_status(server, viewer)
        reference = reference_seconds(env, clip, 70)
        print(f"segment {far} in {took:.3f} s; a run from 0 reaches 70 % in {reference:.3f} s", flush=True)
        c.expect(code == 200 and is_growing(heads) and len(far_body) > 0, f"segment {far}: {code}, growing: {heads}")
        # A seek's generation begins with this segment, so the segment's end in the file is its length.
        c.expect(at_first["seek_ms"] == far * SEGMENT_S * 1000 and at_first["bytes"] < len(far_body),
                 f"its first bytes came with {at_first['bytes']} bytes of the sought stream in the file, "
                 f"short of the segment's {len(far_body)}")
        tables = packet_pids(far_body, 3)
        c.expect(0 in tables and len(set(tables)) == 3, f"it starts with the tables (the PAT among them): PIDs {tables}")
        code, heads, whole_far = get(server, base + f"seg{far}.ts")
        c.expect(code == 200 and heads.get("accept-ranges") == "bytes" and whole_far == far_body
                 and int(heads.get("content-length", -1)) == len(far_body),
                 f"whole, it is a file of the same {len(far_body)} bytes: {code}, {heads.get('content-length')}")
        c.expect(took < reference / 2, f"answered in {took:.3f} s, under half of the {reference:.3f} s from 0")
        c.expect(after["stream"] == before["stream"] and after["pid"] == before["pid"] and before["pid"] is not None,
                 f"the same stream and worker, sought in place: {before['stream']}/{before['pid']} -> "
                 f"{after['stream']}/{after['pid']}")
        c.expect(after["seek_ms"] == far * SEGMENT_S * 1000, f"sought to {after['seek_ms']} ms")
        far_path = env.path(f"far{far}.ts")
        open(far_path, "wb").write(far_body)
        far_first = first_video_packet(far_path)
        rc, errors = serve.decode_errors(far_path)
        c.expect(far_first is not None and far_first[1] and rc == 0 and errors == "",
                 f"segment {far} as it grew: a key frame first {far_first}, decodes {'clean' if not errors else errors}")

        # Every segment in order, as a player fetches them: whole (or as it is made), a key frame first, at its time.
        offsets = []
        grown = 0
        for n in range(count):
            code, heads, body = get(server, base + f"seg{n}.ts")
            path = env.path(f"seg{n}.ts")
            open(path, "wb").write(body)
            whole = heads.get("accept-ranges") == "bytes" and int(heads.get("content-length", -1)) == len(body)
            grown += is_growing(heads)
            ok = (code == 200 and heads.get("content-type") == "video/mp2t" and (whole or is_growing(heads))
                  and len(body) > 0 and body[0] == 0x47)
            first = first_video_packet(path) if ok else None
            rc, errors = serve.decode_errors(path)
            c.expect(ok and first is not None and first[1] and rc == 0 and errors == "",
                     f"segment {n}: {code}, {len(body)} bytes, starts {first}, decodes {'clean' if not errors else errors}")
            if first:
                offsets.append(first[0] - n * SEGMENT_S)
        print(f"{grown} of {count} segments answered as they were made", flush=True)
        spread = max(offsets) - min(offsets) if offsets else 1
        c.expect(len(offsets) == count and spread < FRAME_S,
                 f"first pictures at N x {SEGMENT_S} s + {min(offsets or [0]):.3f} s, within {spread:.3f} s of each other")
        c.expect(far_first is not None and abs(far_first[0] - far * SEGMENT_S - offsets[0]) < FRAME_S,
                 f"segment {far} after the seek at the same time as from the start: {far_first}")

        url = f"http://127.0.0.1:{server.port}{base}index.m3u8"
        rc, errors = serve.decode_errors(url)
        c.expect(rc == 0 and errors == "", f"ffmpeg decodes the playlist clean: {errors[:300]}")
        frames = serve.video_frames(url)
        c.expect(frames == CLIP_S * FPS, f"every picture once through the playlist: {frames} of {CLIP_S * FPS}")

        # A segment is a file: ranges of it.
        whole = open(env.path("seg3.ts"), "rb").read()
        code, heads, body = get(server, base + "seg3.ts", headers={"Range": "bytes=188-"})
        c.expect(code == 206 and body == whole[188:] and heads.get("content-range") == f"bytes 188-{len(whole) - 1}/{len(whole)}",
                 f"Range: {code} {heads.get('content-range')}")
        code, heads, _ = get(server, base + "seg3.ts", headers={"Range": f"bytes={len(whole)}-"})
        c.expect(code == 416 and heads.get("content-range") == f"bytes */{len(whole)}", f"past its end: {code}")
        code, heads, body = get(server, base + "seg3.ts", method="HEAD")
        c.expect(code == 200 and body == b"" and heads.get("content-length") == str(len(whole)), "HEAD of a segment")
    finally:
        server.stop()


def case_hostile(env, c):
    make_clip(in_root(env, "clip.mp4"), 6, size="320x240", rate=FPS)
    server = Server(env)
    try:
        viewer = watch(server, "clip.mp4", "&size=320x240&bitrate=500000")
        rows = [
            (f"/hls/{viewer}/seg3.ts", 404, "no segment"), (f"/hls/{viewer}/seg-1.ts", 404, "no such HLS page"),
            (f"/hls/{viewer}/seg007.ts", 404, "no segment"), (f"/hls/{viewer}/seg{'9' * 40}.ts", 404, "no segment"),
            (f"/hls/{viewer}/segx.ts", 404, "no such HLS page"), (f"/hls/{viewer}/index.m3u", 404, "no such HLS page"),
            (f"/hls/{viewer}/../index.m3u8", 404, ""), (f"/hls/{viewer}", 404, "no such HLS page"),
            ("/hls/nobody/index.m3u8", 404, "no such viewer"), ("/hls/nobody/seg0.ts", 404, "no such viewer"),
            ("/hls/%00/seg0.ts", 400, "Bad Request"), (f"/hls/{viewer}/seg0.ts?" + "a" * 5000, 414, "characters long"),
            ("/hls/" + "v" * 5000 + "/index.m3u8", 414, "characters long"),
        ]
        for path, status, words in rows:
            code, _, body = get(server, path)
            text = body.decode("utf-8", "replace").strip()
            c.expect(code == status and words in text, f"{path[:60]}: {code} {text[:120]}")
        code, _, body = get(server, f"/hls/{viewer}/seg2.ts")
        c.expect(code == 200 and len(body) > 0, f"and the last segment is served: {code}")
        code, heads, _ = get(server, f"/hls/{viewer}/seg0.ts", method="POST")
        c.expect(code == 405 and heads.get("allow") == "GET, HEAD", f"POST of a segment: {code}")
    finally:
        server.stop()


def case_tail(env, c):
    """Sound that outlasts the picture: the segment past the last picture holds that sound, none is left empty."""
    clip = in_root(env, "tail.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size=320x240:rate={FPS}:duration=10",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=11", "-c:a", "aac", "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip], check=True, timeout=120)
    server = Server(env)
    try:
        viewer = watch(server, "tail.mp4", "&size=320x240&bitrate=500000")
        base = f"/hls/{viewer}/"
        _, _, body = get(server, base + "index.m3u8")
        lengths = [float(x) for x in re.findall(r"^#EXTINF:([0-9.]+),$", body.decode(), re.M)]
        c.expect(lengths == [2.0] * 5 + [1.0], f"6 segments, the last of 1 s: {lengths}")
        kinds = []
        for n in range(len(lengths)):
            code, _, seg = get(server, base + f"seg{n}.ts")
            path = env.path(f"tail{n}.ts")
            open(path, "wb").write(seg)
            run = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=codec_type", "-of", "csv=p=0", path],
                                 capture_output=True, text=True, timeout=60)
            kinds.append((code, sorted({k.strip(",") for k in run.stdout.split()})))
        c.expect(kinds[:5] == [(200, ["audio", "video"])] * 5, f"segments 0..4 with picture and sound: {kinds[:5]}")
        c.expect(kinds[5] == (200, ["audio"]), f"segment 5 with the sound past the picture: {kinds[5]}")
        url = f"http://127.0.0.1:{server.port}{base}index.m3u8"
        rc, errors = serve.decode_errors(url)
        c.expect(rc == 0 and errors == "", f"ffmpeg decodes the playlist clean: {errors[:300]}")
        frames = serve.video_frames(url)
        c.expect(frames == 10 * FPS, f"every picture once: {frames}")
    finally:
        server.stop()


def case_left(env, c):
    """At --max-streams 1, a page that has been closed (it no longer asks /status?viewer=) gives its
    running stream up to a new page's, instead of holding it until the idle stop."""
    make_clip(in_root(env, "long.mp4"), 180, size="320x240", rate=FPS)
    make_clip(in_root(env, "other.mp4"), 10, size="320x240", rate=FPS)
    server = Server(env, "--max-streams", "1")
    try:
        first = watch(server, "long.mp4", "&size=1280x720&bitrate=8000000")
        viewer_status(server, first)
        code, _, _ = get(server, f"/hls/{first}/seg0.ts")
        c.expect(code == 200, f"the first page's segment 0: {code}")
        second = watch(server, "other.mp4", "&size=320x240&bitrate=500000")
        viewer_status(server, first)
        code, heads, body = get(server, f"/hls/{second}/seg0.ts")
        c.expect(code == 503 and heads.get("retry-after") and b"--max-streams 1" in body,
                 f"while the first page still asks how it stands, the second waits: 503 ({code} {body[:80]!r})")
        # The first page is closed now: it asks nothing more. The second asks again, as its page does.
        deadline = time.monotonic() + 60
        while code == 503 and time.monotonic() < deadline:
            time.sleep(0.5)
            code, _, body = get(server, f"/hls/{second}/seg0.ts")
        c.expect(code == 200, f"once the first page has left, the second's segment 0 comes: {code} {body[:80]!r}")
        c.expect(server.wait_line("its pages have left, and a new stream needs its place"), "the log says why")
        s = viewer_status(server, first)
        c.expect(s["state"] == "stopped", f"the first page's stream was stopped, not finished: {s['state']}")
    finally:
        server.stop()


CASES = {"segments": case_segments, "hostile": case_hostile, "tail": case_tail, "left": case_left}


if __name__ == "__main__":
    sys.exit(serve.main(CASES, "hls"))
