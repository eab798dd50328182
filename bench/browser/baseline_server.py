#!/usr/bin/env python3
"""The baseline of the browser bench: HLS served the way the well-known media
servers serve it, by one ffmpeg process per viewer that is killed and started
again at every seek.

It serves the serve mode's own watch page (the files of
java/com/oku/transcode/serve/web/, and the page's markup from --page, a copy
of what our server answered for /watch, or a stand-in of the same elements
when none is given), a VOD playlist of the whole source in segments of
--segment-seconds, and the segments an ffmpeg process makes:

    ffmpeg -ss T -i SRC (scaled as ours, libx264 veryfast CBR, AAC)
           -output_ts_offset T -f segment -segment_times T+S,T+2S,... segN.ts

A segment the running process has made is answered at once; one it will make
soon (at most --ahead segments past the last one made) once it is made; any
other (behind the process's start, or further ahead) kills the process and
starts a new one at that segment's start, and is answered once made.
/status answers 404: the page says it is not told.

    baseline_server.py --root DIR --web DIR [--listen HOST:PORT] [--page FILE]
                       [--segment-seconds S] [--ahead N] [--work DIR]

Prints "serving on http://HOST:PORT/" once it listens, and a line per
restart on stderr.
"""

import argparse
import html
import http.server
import json
import math
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

POLL_SECONDS = 0.01      # how often a waiting request looks for its segment
WAIT_SECONDS = 60.0      # the longest a segment request waits
AUDIO_BITRATE = 128000   # ours: AAC 128 kbit/s stereo, 48 kHz
TYPES = {".js": "text/javascript", ".css": "text/css", ".html": "text/html; charset=utf-8"}


def probe(path):
    """Duration (s) and picture rate of a source."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=avg_frame_rate:format=duration", "-of", "json", path],
                         capture_output=True, text=True, check=True).stdout
    info = json.loads(out)
    num, _, den = info["streams"][0].get("avg_frame_rate", "30/1").partition("/")
    rate = float(num) / float(den or 1) if float(den or 1) > 0 and float(num) > 0 else 30.0
    return float(info["format"]["duration"]), min(rate, 60.0)


class Transcode:
    """One viewer's ffmpeg process and the segments it has made."""

    def __init__(self, viewer, first, folder):
        self.first = first
        self.folder = folder
        self.listing = os.path.join(folder, "list.csv")
        v = viewer
        start = first * v.segment
        count = math.ceil(v.duration / v.segment)
        # Cut points in the output's timestamps, which the offset keeps at the source's.
        times = ",".join(f"{k * v.segment:.3f}" for k in range(first + 1, count))
        fit = (f"scale=w={v.width}:h={v.height}:force_original_aspect_ratio=decrease,"
               f"pad={v.width}:{v.height}:(ow-iw)/2:(oh-ih)/2,setsar=1,format=yuv420p")
        # The engine's settings: x264 veryfast, constant bitrate with filler and
        # a one-second buffer, a key frame every 2 s and one at each segment's
        # start, the source's picture rate; AAC 128 kbit/s stereo at 48 kHz.
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-ss", f"{start:.3f}", "-i", v.source,
               "-map", "0:v:0", "-map", "0:a:0?", "-vf", fit,
               "-c:v", "libx264", "-preset", "veryfast", "-b:v", str(v.bitrate), "-maxrate", str(v.bitrate),
               "-minrate", str(v.bitrate), "-bufsize", str(v.bitrate), "-x264-params", "nal-hrd=cbr",
               "-g", str(round(v.rate * 2)), "-force_key_frames", f"expr:gte(t,n_forced*{v.segment})",
               "-c:a", "aac", "-b:a", str(AUDIO_BITRATE), "-ac", "2", "-ar", "48000",
               "-output_ts_offset", f"{start:.3f}", "-f", "segment", "-segment_format", "mpegts",
               "-segment_start_number", str(first), "-segment_list", self.listing,
               "-segment_list_type", "csv"]
        if times:
            cmd += ["-segment_times", times]
        cmd.append(os.path.join(folder, "seg%d.ts"))
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stderr=open(os.path.join(folder, "ffmpeg.log"), "w"))

    def made(self):
        """The number past the last segment made (the list names each one once it is whole)."""
        try:
            with open(self.listing) as f:
                names = [line.split(",", 1)[0] for line in f if line.strip()]
        except FileNotFoundError:
            return self.first
        last = self.first - 1
        for name in names:
            m = re.fullmatch(r"seg(\d+)\.ts", name)
            if m:
                last = max(last, int(m.group(1)))
        return last + 1

    def ended(self):
        return self.proc.poll() is not None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class Viewer:
    def __init__(self, vid, source, width, height, bitrate, segment, work):
        self.id = vid
        self.source = source
        self.width, self.height, self.bitrate = width, height, bitrate
        self.segment = segment
        self.duration, self.rate = probe(source)
        self.count = math.ceil(self.duration / segment)
        self.work = os.path.join(work, vid)
        os.makedirs(self.work, exist_ok=True)
        self.lock = threading.Lock()
        self.run = None
        self.runs = 0

    def playlist(self):
        lines = ["#EXTM3U", "#EXT-X-VERSION:3", f"#EXT-X-TARGETDURATION:{math.ceil(self.segment)}",
                 "#EXT-X-PLAYLIST-TYPE:VOD", "#EXT-X-MEDIA-SEQUENCE:0"]
        for n in range(self.count):
            length = min(self.segment, self.duration - n * self.segment)
            lines += [f"#EXTINF:{length:.3f},", f"seg{n}.ts"]
        lines.append("#EXT-X-ENDLIST")
        return "\n".join(lines) + "\n"

    def runFor(self, n, ahead):
        """The process that makes segment n: the running one when n is within its reach, else a new one at n."""
        with self.lock:
            run = self.run
            if run is not None and run.first <= n <= run.made() + ahead and not (run.ended() and n >= run.made()):
                return run
            if run is not None:
                run.kill()
            self.runs += 1
            folder = os.path.join(self.work, f"run{self.runs}")
            os.makedirs(folder)
            print(f"baseline: viewer {self.id}: ffmpeg started at segment {n} ({n * self.segment:.1f} s)",
                  file=sys.stderr, flush=True)
            self.run = Transcode(self, n, folder)
            return self.run

    def segmentPath(self, n, ahead):
        """The file of segment n once whole, or None when its process was replaced or failed first."""
        run = self.runFor(n, ahead)
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if run.made() > n:
                return os.path.join(run.folder, f"seg{n}.ts")
            if self.run is not run or run.ended():
                return None
            time.sleep(POLL_SECONDS)
        return None

    def close(self):
        with self.lock:
            if self.run is not None:
                self.run.kill()
                self.run = None


STAND_IN = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{name}</title>
<link rel="stylesheet" href="/assets/watch.css">
</head>
<body>
<main id="watch" data-viewer="{id}" data-playlist="/hls/{id}/index.m3u8" data-status="/status?viewer={id}" data-duration="{duration:.3f}">
<header><h1>{name}</h1></header>
<video id="video" controls autoplay playsinline preload="auto"></video>
<div class="bar"><label for="seek">Position</label><input type="range" id="seek" min="0" max="{duration:.3f}" step="1" value="0"><output id="clock" for="seek">0:00</output></div>
<div class="bar"><label for="done">Transcoded</label><progress id="done" max="100"></progress><span id="percent"></span></div>
<p>Transcoding: <span id="state" role="status" aria-live="polite">starting</span></p>
<p id="playback" role="alert"></p>
</main>
<script src="/assets/hls.min.js"></script>
<script src="/assets/watch.js"></script>
</body>
</html>
"""


def page_for(template, viewer, name):
    if template is None:
        return STAND_IN.format(name=html.escape(name), id=viewer.id, duration=viewer.duration)
    # Our server's page, pointed at this viewer.
    text = template
    for attribute, value in (("data-viewer", viewer.id), ("data-playlist", f"/hls/{viewer.id}/index.m3u8"),
                             ("data-status", f"/status?viewer={viewer.id}")):
        text = re.sub(f'{attribute}="[^"]*"', f'{attribute}="{value}"', text, count=1)
    return text


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, options):
        super().__init__(address, Handler)
        self.options = options
        self.viewers = {}
        self.template = open(options.page).read() if options.page else None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, code, body, kind="text/plain; charset=utf-8"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        options = self.server.options
        try:
            if url.path == "/watch":
                source = os.path.realpath(os.path.join(options.root, query.get("src", "")))
                if not source.startswith(os.path.realpath(options.root) + os.sep) or not os.path.isfile(source):
                    return self.answer(404, "no such source\n")
                width, _, height = query.get("size", "640x480").partition("x")
                vid = secrets.token_hex(8)
                viewer = Viewer(vid, source, int(width), int(height), int(query.get("bitrate", "2000000")),
                                options.segment_seconds, options.work)
                self.server.viewers[vid] = viewer
                return self.answer(200, page_for(self.server.template, viewer, query.get("src", "")), TYPES[".html"])
            if url.path.startswith("/assets/"):
                name = os.path.basename(url.path)
                path = os.path.join(options.web, name)
                if not os.path.isfile(path):
                    return self.answer(404, "no such asset\n")
                with open(path, "rb") as f:
                    return self.answer(200, f.read(), TYPES.get(os.path.splitext(name)[1], "application/octet-stream"))
            m = re.fullmatch(r"/hls/([0-9a-f]+)/(index\.m3u8|seg(\d+)\.ts)", url.path)
            viewer = self.server.viewers.get(m.group(1)) if m else None
            if viewer is None:
                return self.answer(404, "no such viewer or file\n")
            if m.group(2) == "index.m3u8":
                return self.answer(200, viewer.playlist(), "application/vnd.apple.mpegurl")
            n = int(m.group(3))
            if n >= viewer.count:
                return self.answer(404, "no such segment\n")
            path = viewer.segmentPath(n, options.ahead)
            if path is None:
                return self.answer(503, "the segment's transcoding was replaced or failed\n")
            with open(path, "rb") as f:
                return self.answer(200, f.read(), "video/mp2t")
            return self.answer(404, "not here\n")
        except (BrokenPipeError, ConnectionResetError):
            return None  # the player gave the request up


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True)
    p.add_argument("--web", required=True, help="the watch page's files (hls.min.js, watch.js, watch.css)")
    p.add_argument("--listen", default="127.0.0.1:0")
    p.add_argument("--page", help="the watch page's markup, as our server answered it")
    p.add_argument("--segment-seconds", type=float, default=2.0)
    p.add_argument("--ahead", type=int, default=3, help="segments past the last one made that are waited for")
    p.add_argument("--work")
    options = p.parse_args()
    own_work = options.work is None
    options.work = options.work or tempfile.mkdtemp(prefix="baseline-hls-")
    host, _, port = options.listen.rpartition(":")
    server = Server((host, int(port)), options)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print(f"serving on http://{host}:{server.server_address[1]}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    for viewer in list(server.viewers.values()):
        viewer.close()
    if own_work:
        shutil.rmtree(options.work, ignore_errors=True)


if __name__ == "__main__":
    main()
