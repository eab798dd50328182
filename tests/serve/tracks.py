#!/usr/bin/env python3
"""Sound tracks and subtitles of the serve mode against real clients: the
master playlist's subtitle renditions and their WebVTT against ffmpeg's own
conversion of the same cues, the tone of /stream.ts?audio=N against the
source's track N as ffmpeg decodes it, a stream per choice of tracks, and
subtitles drawn into the picture. 127.0.0.1 only; every wait is bounded.

Usage: tracks.py --java JAVA --classpath CP --libdir DIR --source ROOT --scratch DIR CASE
"""

import array
import html
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve  # noqa: E402
from serve import Server  # noqa: E402
from hls import get, watch  # noqa: E402

CLIP_S = 20
TONES = [440, 880]
RATE = 48000
CUES_EN = """1
00:00:01,000 --> 00:00:03,500
Hello from the first track

2
00:00:05,250 --> 00:00:08,000
Second cue, <i>slanted</i>

3
00:00:12,000 --> 00:00:16,480
Fish & chips < 5
"""
CUES_FR = """1
00:00:02,000 --> 00:00:04,000
Bonjour

2
00:00:10,000 --> 00:00:14,000
Deuxième ligne
"""


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def make_sources(env):
    """tracks.mkv (two tones, two SubRip tracks: English, and French flagged forced), side.mp4 with
    side.en.srt beside it, and side.fr.srt, a link that leads out of the served folder."""
    root = env.path("root")
    os.makedirs(root, exist_ok=True)
    en = write(env.path("en.srt"), CUES_EN)
    fr = write(env.path("fr.srt"), CUES_FR)
    video = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25"]
    tones = [a for hz in TONES for a in ("-f", "lavfi", "-i", f"sine=frequency={hz}:sample_rate={RATE}")]
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *video, *tones, "-i", en, "-i", fr, "-t", str(CLIP_S),
                    "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3", "-map", "4", "-c:v", "libx264",
                    "-preset", "veryfast", "-c:a", "aac", "-c:s", "srt",
                    "-metadata:s:s:0", "language=eng", "-metadata:s:s:1", "language=fre",
                    "-metadata:s:s:1", "title=Signs", "-disposition:s:0", "0", "-disposition:s:1", "forced",
                    os.path.join(root, "tracks.mkv")], check=True, timeout=120)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *video, *tones[:4], "-t", str(CLIP_S), "-c:v", "libx264",
                    "-preset", "veryfast", "-c:a", "aac", os.path.join(root, "side.mp4")], check=True, timeout=120)
    write(os.path.join(root, "side.en.srt"), CUES_EN)
    os.symlink(fr, os.path.join(root, "side.fr.srt"))
    return root


def cues(vtt):
    """(start ms, end ms, text) of each cue of a WebVTT text, its tags removed and its escapes read."""
    out = []
    for block in re.split(r"\n\s*\n", vtt.replace("\r\n", "\n")):
        lines = block.strip().split("\n")
        for i, line in enumerate(lines):
            # The hours are left out when they are 0 (ffmpeg's own writes them so).
            m = re.match(r"(?:(\d+):)?(\d\d):(\d\d)\.(\d{3}) --> (?:(\d+):)?(\d\d):(\d\d)\.(\d{3})", line)
            if m:
                v = [int(x or 0) for x in m.groups()]
                start = ((v[0] * 60 + v[1]) * 60 + v[2]) * 1000 + v[3]
                end = ((v[4] * 60 + v[5]) * 60 + v[6]) * 1000 + v[7]
                text = html.unescape(re.sub(r"<[^>]+>", "", "\n".join(lines[i + 1:])))
                out.append((start, end, text))
                break
    return out


def ffmpeg_vtt(args):
    """ffmpeg's own WebVTT of a subtitle stream: the reference."""
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *args, "-f", "webvtt", "-"], capture_output=True,
                         timeout=60, check=True)
    return run.stdout.decode("utf-8")


def media_rows(master):
    """The EXT-X-MEDIA rows of a master playlist, each as a dict of its attributes."""
    rows = []
    for line in master.splitlines():
        if line.startswith("#EXT-X-MEDIA:"):
            rows.append(dict(re.findall(r'([A-Z-]+)=("[^"]*"|[^,]*)', line[len("#EXT-X-MEDIA:"):])))
    return rows


def case_renditions(env, c):
    make_sources(env)
    server = Server(env)
    try:
        rows = [
            # source, the renditions (NAME, LANGUAGE, DEFAULT, AUTOSELECT, FORCED, URI), each one's reference
            ("tracks.mkv", [('"eng"', '"en"', "NO", "NO", "NO", '"subs-0.m3u8"'),
                            ('"Signs"', '"fr"', "YES", "YES", "YES", '"subs-1.m3u8"')],
             [["-i", "root/tracks.mkv", "-map", "0:s:0"], ["-i", "root/tracks.mkv", "-map", "0:s:1"]]),
            # The file beside is numbered after the source's (none); the link that leads out is not offered.
            ("side.mp4", [('"en"', '"en"', "NO", "NO", "NO", '"subs-0.m3u8"')], [["-i", "root/side.en.srt"]]),
        ]
        for src, expected, references in rows:
            viewer = watch(server, src)
            code, heads, body = get(server, f"/hls/{viewer}/master.m3u8")
            master = body.decode()
            c.expect(code == 200 and heads.get("content-type") == "application/vnd.apple.mpegurl",
                     f"{src}: the master playlist ({code}, {heads.get('content-type')})")
            got = [(r.get("NAME"), r.get("LANGUAGE"), r.get("DEFAULT"), r.get("AUTOSELECT"), r.get("FORCED"), r.get("URI"))
                   for r in media_rows(master)]
            c.expect(got == expected, f"{src}: the renditions {got}")
            c.expect(all(r.get("TYPE") == "SUBTITLES" and r.get("GROUP-ID") == '"subs"' for r in media_rows(master)),
                     f"{src}: every rendition is of the subtitle group")
            variant = re.search(r"#EXT-X-STREAM-INF:([^\n]*)\n([^\n]*)", master)
            c.expect(variant is not None and 'SUBTITLES="subs"' in variant.group(1) and variant.group(2) == "index.m3u8",
                     f"{src}: the variant names the group and the viewer's playlist: {variant and variant.group(0)!r}")
            for n, reference in enumerate(references):
                code, _, body = get(server, f"/hls/{viewer}/subs-{n}.m3u8")
                playlist = body.decode()
                c.expect(code == 200 and f"\nsubs-{n}.vtt\n" in playlist and playlist.rstrip().endswith("#EXT-X-ENDLIST"),
                         f"{src}: rendition {n}'s playlist holds its WebVTT as one segment ({code})")
                code, heads, body = get(server, f"/hls/{viewer}/subs-{n}.vtt")
                vtt = body.decode("utf-8")
                c.expect(code == 200 and heads.get("content-type", "").startswith("text/vtt"),
                         f"{src}: rendition {n}'s WebVTT ({code}, {heads.get('content-type')})")
                c.expect(vtt.split("\n")[:2] == ["WEBVTT", "X-TIMESTAMP-MAP=MPEGTS:45000,LOCAL:00:00:00.000"],
                         f"{src}: rendition {n} maps its times onto the stream's: {vtt.split(chr(10))[:2]}")
                mine = cues(vtt)
                theirs = cues(ffmpeg_vtt([a.replace("root/", env.path("root") + "/") for a in reference]))
                c.expect(len(mine) == len(theirs) and len(mine) > 0,
                         f"{src}: rendition {n} has {len(mine)} cues, ffmpeg's conversion {len(theirs)}")
                for m, t in zip(mine, theirs):
                    c.expect(abs(m[0] - t[0]) <= 1 and abs(m[1] - t[1]) <= 1 and m[2] == t[2],
                             f"{src}: rendition {n}'s cue {m} is ffmpeg's {t}")
            code, _, _ = get(server, f"/hls/{viewer}/subs-{len(references)}.vtt")
            c.expect(code == 404, f"{src}: a rendition it does not have is 404 ({code})")
    finally:
        server.stop()


def tone(args):
    """The frequency of a sound, by its zero crossings over 3 s after its first second, as ffmpeg decodes it."""
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "30000000", *args, "-vn", "-ac", "1",
                          "-ar", str(RATE), "-t", "4", "-f", "s16le", "-"], capture_output=True, timeout=120, check=True)
    s = array.array("h", run.stdout)[RATE:]
    crossings = sum(1 for i in range(1, len(s)) if (s[i - 1] < 0) != (s[i] < 0))
    return crossings / 2 / (len(s) / RATE) if s else 0


def case_audio(env, c):
    root = make_sources(env)
    server = Server(env)
    try:
        for n, hz in enumerate(TONES):
            reference = tone(["-i", os.path.join(root, "tracks.mkv"), "-map", f"0:a:{n}"])
            heard = tone(["-i", server.url(f"src=tracks.mkv&audio={n}")])
            c.expect(abs(reference - hz) < hz * 0.01 and abs(heard - reference) < reference * 0.01,
                     f"/stream.ts?audio={n} plays {heard:.1f} Hz, the source's track {n} {reference:.1f} Hz")
        heard = tone(["-i", server.url("src=tracks.mkv")])
        c.expect(abs(heard - TONES[0]) < TONES[0] * 0.01, f"without audio=, the first track: {heard:.1f} Hz")

        def stream_id(query):
            code, heads, body = get(server, f"/stream.ts?{query}", method="HEAD")
            if code != 200:
                raise RuntimeError(f"HEAD /stream.ts?{query} answered {code}")
            return heads.get("x-transcode-stream")

        one = stream_id("src=tracks.mkv&audio=1")
        c.expect(stream_id("src=tracks.mkv&audio=1") == one, "the same track joins the same stream")
        others = {stream_id(q) for q in ("src=tracks.mkv&audio=0", "src=tracks.mkv&audio=1&burn=0", "src=tracks.mkv&burn=1")}
        c.expect(one not in others and len(others) == 3, f"another sound or burn is another stream: {one}, {others}")
        refusals = [
            ("src=tracks.mkv&audio=2", 400, b"audio 2: the source has 2 sound tracks (0..1)"),
            ("src=tracks.mkv&burn=2", 400, b"burn 2: the source has 2 subtitle tracks (0..1)"),
            ("src=side.mp4&burn=0", 400, b"burn 0: the source has 0 subtitle tracks"),
            ("src=tracks.mkv&audio=one", 400, b"is not a track number"),
            ("src=tracks.mkv&audio=1&audio=0", 400, b"given twice"),
            ("audio=1", 400, b"give src too"),
        ]
        for query, status, words in refusals:
            code, _, body = get(server, f"/stream.ts?{query}")
            c.expect(code == status and words in body, f"/stream.ts?{query}: {status} {words!r} ({code} {body[:100]!r})")
        viewer = watch(server, "tracks.mkv")
        code, _, body = get(server, f"/hls/{viewer}/switch?audio=2")
        c.expect(code == 400 and b"2 sound tracks" in body, f"a switch to a track it does not have: 400 ({code})")
    finally:
        server.stop()


def lower_band_difference(a, b, width=320, height=240):
    """The mean difference of two grey pictures in their lower quarter, and in their upper half."""
    def mean(rows):
        total = sum(abs(a[y * width + x] - b[y * width + x]) for y in rows for x in range(width))
        return total / (len(rows) * width)
    return mean(range(height * 3 // 4, height)), mean(range(0, height // 2))


def case_burn(env, c):
    make_sources(env)
    server = Server(env)
    try:
        def picture(query):
            run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "30000000", "-i",
                                  server.url(query), "-ss", "2", "-frames:v", "1", "-vf", "scale=320:240", "-pix_fmt",
                                  "gray", "-f", "rawvideo", "-"], capture_output=True, timeout=120, check=True)
            return run.stdout
        plain = picture("src=tracks.mkv")
        burnt = picture("src=tracks.mkv&burn=0")
        c.expect(len(plain) == len(burnt) == 320 * 240, f"two pictures at 2 s ({len(plain)}, {len(burnt)} bytes)")
        lower, upper = lower_band_difference(plain, burnt)
        c.expect(lower > 4 * max(upper, 0.5), f"burn=0 draws the cue of 2 s into the lower band: {lower:.2f} against "
                 f"{upper:.2f} above it")
    finally:
        server.stop()


CASES = {"renditions": case_renditions, "audio": case_audio, "burn": case_burn}


if __name__ == "__main__":
    sys.exit(serve.main(CASES, "tracks"))
