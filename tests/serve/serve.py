#!/usr/bin/env python3
"""The serve mode of the command-line program (`transcode serve`) against real
HTTP clients: ffmpeg, ffprobe and curl, and Python's http.client and sockets
for what no player sends. Everything talks to 127.0.0.1 only, and every wait
is bounded.

Each case starts its own server on a free port, in a scratch folder of its own,
and exits non-zero when a check fails. Usage:
  serve.py --java JAVA --classpath CP --libdir DIR --source ROOT --scratch DIR CASE
"""

import argparse
import http.client
import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Checks, make_clip as shared_make_clip  # noqa: E402

TS_PACKET = 188
BLOCK = 140 * TS_PACKET
MARKER_FILL_BYTES = 543 * TS_PACKET
STATUS_OK = -6010
CLIENT_TIMEOUT = 120  # seconds: the longest any one client may take


class Server:
    """`transcode serve` in a process of its own; stopped with SIGTERM."""

    def __init__(self, env, *args, fault=None, root=None, work=None, name="server", locale=None, group=False):
        self.root = root or env.path("root")
        self.work = work or env.path("work-" + name)
        os.makedirs(self.root, exist_ok=True)
        self.log_path = env.path(name + ".log")
        # The default is half the cores: one on a 2-core machine, fewer than most cases run at once.
        limit = [] if "--max-streams" in args else ["--max-streams", "8"]
        cmd = [env.java, f"-Djava.library.path={env.libdir}", f"-Djava.io.tmpdir={env.tmp}", "-cp", env.classpath,
               "com.oku.transcode.cli.TranscodeCli", "serve", "--listen", "127.0.0.1:0", "--root", self.root,
               "--work", self.work, *limit, *args]
        child_env = {k: v for k, v in os.environ.items() if not k.startswith("OKU_")}
        if fault:
            child_env["OKU_TRANSCODER_FAULT"] = fault
        if locale:
            for k in [k for k in child_env if k == "LANG" or k.startswith("LC_")]:
                del child_env[k]
            child_env["LC_ALL"] = locale
        child_env["OKU_LOG_FILE"] = env.path(name + "-library.log")
        print("$", " ".join(cmd), f"(fault {fault})" if fault else "", flush=True)
        self.log = open(self.log_path, "w+b")
        # group: the server leads a process group of its own, as a shell's
        # foreground job does, for a Ctrl-C to the whole group.
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                                     env=child_env, start_new_session=group)
        self.lines = []
        self.ready = threading.Event()
        self.port = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.ready.wait(30) or self.port is None:
            self.stop()
            raise RuntimeError("the server did not say where it listens within 30 s")

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            m = re.match(r"^serving on http://127\.0\.0\.1:(\d+)/$", line)
            if m:
                self.port = int(m.group(1))
                self.ready.set()
        self.ready.set()

    def url(self, query=""):
        return f"http://127.0.0.1:{self.port}/stream.ts" + (f"?{query}" if query else "")

    def get(self, path, timeout=10):
        """(status, headers, body) of one GET through http.client."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def status(self):
        code, _, body = self.get("/status")
        if code != 200:
            raise RuntimeError(f"/status answered {code}")
        return json.loads(body)

    def wait_status(self, ok, timeout=90, step=0.01):
        """Polls /status until ok(status) holds; answers the last status."""
        deadline = time.monotonic() + timeout
        s = self.status()
        while not ok(s) and time.monotonic() < deadline:
            time.sleep(step)
            s = self.status()
        return s

    def wait_line(self, text, timeout=10):
        """Whether a line holding `text` comes within the bound."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in l for l in self.lines):
                return True
            time.sleep(0.05)
        return False

    def wait_lines(self, text, count, timeout=10):
        """The request lines holding `text`, once there are `count` of them or the bound has passed."""
        deadline = time.monotonic() + timeout
        while True:
            found = [l for l in self.request_lines() if re.search(text, l)]
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def request_lines(self):
        return [l for l in self.lines if re.match(r"^serve: \d{4}-\d\d-\d\dT", l)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.reader.join(5)
        self.log.seek(0)
        err = self.log.read().decode("utf-8", "replace").strip()
        self.log.close()
        print("--- server output:\n" + "\n".join(self.lines[-40:]) + ("\n--- stderr:\n" + err[-2000:] if err else ""))
        return self.proc.returncode


class Env:
    def __init__(self, args):
        self.java = args.java
        self.classpath = args.classpath
        self.libdir = args.libdir
        self.source = args.source
        self.scratch = args.scratch
        self.tmp = self.path("tmp")
        os.makedirs(self.tmp)

    def path(self, name):
        return os.path.join(self.scratch, name)

    def cli(self, *args):
        """The program's file transcode, for reference."""
        cmd = [self.java, f"-Djava.library.path={self.libdir}", "-cp", self.classpath,
               "com.oku.transcode.cli.TranscodeCli", "--quiet", "-y", *args]
        env = {k: v for k, v in os.environ.items() if not k.startswith("OKU_")}
        print("$", " ".join(cmd), flush=True)
        return subprocess.run(cmd, capture_output=True, text=True, timeout=CLIENT_TIMEOUT, env=env)


def running_past(percent):
    """A /status condition: the transcoding has reached `percent`, or has ended."""
    return lambda s: s["state"] in ("done", "failed", "stopped") or (
        s["state"] == "running" and (s["percent"] or 0) >= percent)


def make_clip(path, seconds, size="640x360", rate=30, audio=True):
    return shared_make_clip(path, seconds, size, rate, audio)


def start(cmd, out=None):
    """A client in the background; its stdout to `out` (a path) or a pipe."""
    print("$", " ".join(cmd), "&", flush=True)
    return subprocess.Popen(cmd, stdout=open(out, "wb") if out else subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)


def finish(proc, timeout=CLIENT_TIMEOUT):
    """(exit status, stdout, stderr) of a background client; a hang is killed and fails."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return -999, out or b"", (err or b"") + b" (killed: timed out)"
    return proc.returncode, out or b"", err or b""


def curl(url, out, headers=None):
    cmd = ["curl", "-sS", "--max-time", str(CLIENT_TIMEOUT), "-o", out]
    if headers:
        cmd += ["-D", headers]
    return start(cmd + [url])


def read_headers(path):
    heads = {}
    with open(path, "rb") as f:
        for line in f.read().decode("latin-1").split("\r\n")[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                heads[k.strip().lower()] = v.strip()
    return heads


def probe(path_or_url, timeout=60):
    run = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", path_or_url],
                         capture_output=True, text=True, timeout=timeout)
    return json.loads(run.stdout or "{}"), run.stderr.strip()


def duration_of(path):
    info, _ = probe(path)
    return float(info.get("format", {}).get("duration", "nan"))


def video_frames(path):
    run = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=120, check=True)
    return int(run.stdout.strip().splitlines()[0])


def video_packets(path):
    run = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-of", "json",
                          "-show_entries", "packet=pts_time,flags", path],
                         capture_output=True, text=True, timeout=60, check=True)
    return json.loads(run.stdout).get("packets", [])


def decode_errors(path):
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                         capture_output=True, text=True, timeout=120)
    return run.returncode, run.stderr.strip()


def is_marker(packet):
    pid = ((packet[1] & 0x1F) << 8) | packet[2]
    return packet[0] == 0x47 and pid == 0x1FFF and packet[4:8] == b"TC\x01\x00"


def file_stream(path):
    """(stream data before the marker fill, the fill's status or None) of a finished file."""
    data = open(path, "rb").read()
    end = len(data)
    status = None
    while end >= TS_PACKET and is_marker(data[end - TS_PACKET:end]):
        status = struct.unpack_from("<i", data, end - TS_PACKET + 8)[0]
        end -= TS_PACKET
    return data[:end], status


def whole_packets(data):
    return len(data) % TS_PACKET == 0 and all(data[i] == 0x47 for i in range(0, len(data), TS_PACKET))


def ffmpeg_read(url, timeout=CLIENT_TIMEOUT):
    """ffmpeg decoding a URL to nothing, with its progress on stdout."""
    return start(["ffmpeg", "-nostdin", "-v", "error", "-nostats", "-progress", "pipe:1", "-rw_timeout", "30000000",
                  "-i", url, "-f", "null", "-"])


def progress_values(out):
    values = {}
    for line in out.decode("utf-8", "replace").splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            values[k.strip()] = v.strip()
    return values


def stream_file(server, stream_id):
    """The file a stream of the server grows in, by its id ("s3": stream-3.ts)."""
    return os.path.join(server.work, f"stream-{stream_id[1:]}.ts")


def stream_of(status, src):
    """The newest stream of `src` in a /status answer."""
    found = [st for st in status["streams"] if st["src"] == src]
    return found[-1] if found else None


def server_stream_file(server):
    """The file the server's stream grew in (the newest in its work folder)."""
    names = sorted((n for n in os.listdir(server.work) if n.endswith(".ts")),
                   key=lambda n: int(re.sub(r"\D", "", n) or 0))
    return os.path.join(server.work, names[-1]) if names else None


# ---------------------------------------------------------------------------


def case_players(env, c):
    """ffmpeg, ffprobe and curl on one growing stream, and a client that joins late."""
    os.makedirs(env.path("root"))
    clip = make_clip(os.path.join(env.path("root"), "movie.mp4"), 20)
    size, bitrate = "1280x720", 4000000
    ref = env.path("reference.ts")
    run = env.cli("--size", size, "--bitrate", str(bitrate), clip, ref)
    c.expect(run.returncode == 0, f"the file transcode of the same source succeeds ({run.returncode})")
    ref_frames = video_frames(ref)
    source_duration = duration_of(clip)

    server = Server(env)
    try:
        query = f"src=movie.mp4&size={size}&bitrate={bitrate}"
        first = curl(server.url(query), env.path("first.ts"), env.path("first.h"))
        s = server.wait_status(lambda s: s["state"] == "running" and s["bytes"] > 0, timeout=60)
        c.expect(s["state"] == "running", f"the transcoding runs ({s})")
        player = ffmpeg_read(server.url(query))
        probed, probe_errors = probe(server.url(query), timeout=60)
        streams = {st["codec_type"]: st for st in probed.get("streams", [])}
        video, audio = streams.get("video", {}), streams.get("audio", {})
        c.expect(video.get("codec_name") == "h264" and (video.get("width"), video.get("height")) == (1280, 720),
                 f"ffprobe on the URL: H.264 1280x720 ({video.get('codec_name')} {video.get('width')}x{video.get('height')})")
        c.expect(audio.get("codec_name") == "aac", f"ffprobe on the URL: AAC ({audio.get('codec_name')})")
        c.expect(probe_errors == "", f"ffprobe reads it without errors ({probe_errors[:200]!r})")

        s = server.wait_status(running_past(40), timeout=60)
        late = curl(server.url(), env.path("late.ts"), env.path("late.h"))
        late_code, _, late_err = finish(late)
        c.expect(late_code == 0, f"the late client's curl exits 0 ({late_code} {late_err[-200:]!r})")
        late_heads = read_headers(env.path("late.h"))
        c.expect(late_heads.get("x-transcode-state") == "running",
                 f"the late client joined while the transcoding ran, at {s['percent']} % "
                 f"(X-Transcode-State {late_heads.get('x-transcode-state')})")

        code, _, err = finish(first)
        c.expect(code == 0, f"curl saving the stream exits 0 ({code} {err[-200:]!r})")
        heads = read_headers(env.path("first.h"))
        c.expect(heads.get("content-type") == "video/mp2t", f"Content-Type video/mp2t ({heads.get('content-type')})")
        c.expect(heads.get("transfer-encoding") == "chunked", f"chunked ({heads.get('transfer-encoding')})")
        p_code, p_out, p_err = finish(player)
        values = progress_values(p_out)
        c.expect(p_code == 0 and p_err.strip() == b"",
                 f"ffmpeg -i URL -f null - decodes to the end without errors ({p_code} {p_err[-300:]!r})")
        frames = int(values.get("frame", "-1"))
        c.expect(frames == ref_frames, f"ffmpeg read {frames} frames, the file transcode has {ref_frames}")
        played = int(values.get("out_time_us", "0")) / 1e6
        c.expect(abs(played - source_duration) <= 0.2,
                 f"ffmpeg played {played:.3f} s of the source's {source_duration:.3f} s")

        s = server.wait_status(lambda s: s["state"] != "running", timeout=30)
        c.expect(s["state"] == "done" and s["status"] == "MARKER_STATUS_OK",
                 f"/status ends done, MARKER_STATUS_OK ({s['state']}, {s['status']})")
        data, status = file_stream(server_stream_file(server))
        c.expect(status == STATUS_OK, f"the server's file ends with the success fill ({status})")
        got = open(env.path("first.ts"), "rb").read()
        c.expect(got == data, f"curl's bytes equal the file's stream data exactly ({len(got)} and {len(data)} bytes)")
        c.expect(s["stream_bytes"] == len(data), f"/status stream_bytes {s['stream_bytes']} is that length")
        c.expect(not any(is_marker(got[i:i + TS_PACKET]) for i in range(0, len(got), TS_PACKET)),
                 "no packet of the marker fill reached the client")
        c.expect(open(env.path("late.ts"), "rb").read() == data, "the late client got the same bytes from the start")
        info, _ = probe(env.path("first.ts"))
        saved = float(info.get("format", {}).get("duration", "nan"))
        c.expect(abs(saved - source_duration) <= 0.2, f"the saved stream lasts {saved:.3f} s ({source_duration:.3f} s)")

        after = curl(server.url(query), env.path("after.ts"), env.path("after.h"))
        code, _, _ = finish(after)
        after_heads = read_headers(env.path("after.h"))
        c.expect(code == 0 and open(env.path("after.ts"), "rb").read() == data,
                 "a client after the end gets the same bytes from the file")
        c.expect(after_heads.get("x-transcode-status") == "MARKER_STATUS_OK",
                 f"and the end status as a header, known before it started ({after_heads.get('x-transcode-status')})")
        # curl, ffmpeg, ffprobe and the client after the end asked with that query.
        lines = server.wait_lines(re.escape(" GET /stream.ts?" + query + " 200 "), 4)
        c.expect(len(lines) == 4, f"the log has a line for each of the 4 streams of that query ({len(lines)})")
    finally:
        server.stop()


def case_seek(env, c):
    """A seek by time while the stream runs: the new response gets a stream of its own from the new
    position; the old response goes on from where it was to its end."""
    os.makedirs(env.path("root"))
    clip = make_clip(os.path.join(env.path("root"), "movie.mp4"), 20)
    server = Server(env)
    target = 9.0
    try:
        old = curl(server.url("src=movie.mp4&size=1280x720&bitrate=4000000"), env.path("old.ts"), env.path("old.h"))
        s = server.wait_status(running_past(10), timeout=60)
        c.expect(s["state"] == "running", f"seeking while the transcoding runs, at {s['percent']} %")
        new = curl(server.url(f"t={target:g}"), env.path("new.ts"), env.path("new.h"))
        code, _, err = finish(old)
        c.expect(code == 0, f"the response of the old position ends cleanly: curl exits 0 ({code} {err[-200:]!r})")
        code, _, err = finish(new)
        c.expect(code == 0, f"the response of the new position: curl exits 0 ({code} {err[-200:]!r})")
        heads = read_headers(env.path("new.h"))
        c.expect(heads.get("x-transcode-seek-ms") == str(int(target * 1000)),
                 f"X-Transcode-Seek-Ms {heads.get('x-transcode-seek-ms')}")
        s = server.wait_status(lambda s: s["state"] != "running", timeout=60)
        c.expect(s["state"] == "done" and s["status"] == "MARKER_STATUS_OK" and s["seek_ms"] == int(target * 1000),
                 f"/status: done, MARKER_STATUS_OK, seek_ms {s['seek_ms']}")
        data, status = file_stream(server_stream_file(server))
        got = open(env.path("new.ts"), "rb").read()
        c.expect(got == data, f"the new response equals the restarted file's stream data ({len(got)}, {len(data)})")
        info, errors = probe(env.path("new.ts"))
        start_time = float(info.get("format", {}).get("start_time", "nan"))
        c.expect(abs(start_time - target) <= 1.0, f"first timestamp {start_time:.3f} s within 1 s of {target} s")
        packets = video_packets(env.path("new.ts"))
        c.expect(bool(packets) and "K" in packets[0]["flags"], "it starts with a key frame")
        code, text = decode_errors(env.path("new.ts"))
        c.expect(code == 0 and text == "", f"it decodes without errors ({text[:200]!r})")
        played = float(info.get("format", {}).get("duration", "nan"))
        source = duration_of(clip)
        c.expect(abs(played - (source - target)) <= 1.0, f"it plays the rest: {played:.2f} s of {source - target:.2f} s")

        old_data = open(env.path("old.ts"), "rb").read()
        c.expect(len(old_data) > 0 and whole_packets(old_data), f"the old response is whole packets ({len(old_data)} bytes)")
        c.expect(got[:BLOCK] not in old_data, "no byte of the new position reached the old response")
        old_packets = video_packets(env.path("old.ts"))
        c.expect(bool(old_packets) and float(old_packets[0]["pts_time"]) < 1.0
                 and max(float(p["pts_time"]) for p in old_packets) > source - 1.0,
                 "the old response went on through the other's seek: timestamps from 0 to the end")
        old_stream = [st for st in s["streams"] if st["seek_ms"] is None]
        c.expect(len(old_stream) == 1 and old_stream[0]["state"] == "done"
                 and open(env.path("old.ts"), "rb").read() == file_stream(stream_file(server, old_stream[0]["id"]))[0],
                 "and got its own stream's data whole")

        later = curl(server.url("src=movie.mp4&size=1280x720&bitrate=4000000"), env.path("later.ts"), env.path("later.h"))
        code, _, _ = finish(later)
        info, _ = probe(env.path("later.ts"))
        later_start = float(info.get("format", {}).get("start_time", "nan"))
        later_heads = read_headers(env.path("later.h"))
        c.expect(code == 0 and later_start < 1.0 and "x-transcode-seek-ms" not in later_heads
                 and abs(float(info.get("format", {}).get("duration", "nan")) - source) <= 0.2,
                 f"a later viewer of that source starts from 0, not from someone's seek ({later_start:.3f} s)")

        # A seek after the end starts the stream again; refused seeks are 4xx.
        code, _, body = server.get("/stream.ts?t=abc")
        c.expect(code == 400, f"t=abc: 400 ({code} {body[:80]!r})")
        code, _, body = server.get("/stream.ts?t=100")
        c.expect(code == 400 and b"beyond the end" in body, f"t=100 past the 20 s source: 400 ({code} {body[:80]!r})")
        again = curl(server.url("t=16"), env.path("again.ts"))
        code, _, _ = finish(again)
        info, _ = probe(env.path("again.ts"))
        start_time = float(info.get("format", {}).get("start_time", "nan"))
        c.expect(code == 0 and abs(start_time - 16) <= 1.0, f"a seek after the end: from {start_time:.3f} s")
    finally:
        server.stop()


def case_fault(env, c):
    """An engine fault ends the response early, and /status names the error."""
    os.makedirs(env.path("root"))
    make_clip(os.path.join(env.path("root"), "movie.mp4"), 8)
    for fault, name, at_least in (("after:20:100:-4100", "MARKER_STATUS_UNKNOWN_ERROR", 20 * BLOCK),
                                  ("open:2:-4011", "MARKER_STATUS_CODEC_ALLOC", 0)):
        server = Server(env, fault=fault, name="server-" + fault.split(":")[0])
        try:
            saved = env.path(f"fault-{fault.split(':')[0]}.ts")
            client = curl(server.url("src=movie.mp4"), saved)
            code, _, err = finish(client)
            c.expect(code == 18, f"{fault}: curl sees the transfer cut short, exit 18 ({code} {err[-200:]!r})")
            s = server.wait_status(lambda s: s["state"] != "running", timeout=30)
            c.expect(s["state"] == "failed" and s["status"] == name and s["percent"] == -1,
                     f"{fault}: /status failed, {name}, percent -1 ({s['state']}, {s['status']}, {s['percent']})")
            got = open(saved, "rb").read() if os.path.exists(saved) else b""
            data, status = file_stream(server_stream_file(server))
            c.expect(got == data and len(got) >= at_least,
                     f"{fault}: the client got the stream data up to the fault, without the fill ({len(got)} bytes)")
            c.expect(status is not None and status != STATUS_OK, f"{fault}: the file's fill has the error status ({status})")
            if at_least:
                player = ffmpeg_read(server.url("src=movie.mp4"))
                p_code, p_out, p_err = finish(player)
                frames = int(progress_values(p_out).get("frame", "0"))
                c.expect(0 < frames < 8 * 30, f"{fault}: ffmpeg reads what came before the fault ({frames} frames)")
        finally:
            server.stop()


HOSTILE_SRC = [
    ("../outside.mp4", 403), ("%2e%2e/outside.mp4", 403), ("link-out.mp4", 403), ("sub/../../outside.mp4", 403),
    ("ABS_OUTSIDE", 403), ("missing.mp4", 404), ("sub", 415), ("fifo", 415), ("/dev/zero", 403),
    ("movie.mp4%00.txt", 400), ("streams/stream-9.ts", 403), ("other.mp4", 200), ("notes.txt", 415),
]
HOSTILE_QUERY = [
    ("src=movie.mp4&size=99999x99999", 400), ("src=movie.mp4&size=640x480x3", 400), ("src=movie.mp4&size=abc", 400),
    ("src=movie.mp4&bitrate=1", 400), ("src=movie.mp4&bitrate=99999999999", 400), ("src=movie.mp4&bitrate=-5", 400),
    ("src=movie.mp4&bitrate=2e6", 400), ("t=-1", 400), ("t=1e99", 400), ("t=99999999999", 400), ("t=", 400),
    ("src=movie.mp4&src=other.mp4", 400), ("src=movie.mp4&evil=1", 400), ("src=%zz", 400), ("src=", 400),
]


def raw_exchange(port, data, timeout=10, slow=None):
    """Sends raw bytes (one at a time every `slow` s, if given); answers (first bytes back, seconds, closed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    began = time.monotonic()
    got = b""
    try:
        try:
            if slow:
                for i in range(len(data)):
                    s.sendall(data[i:i + 1])
                    time.sleep(slow)
            else:
                s.sendall(data)
        except OSError:
            pass
        try:
            while len(got) < 200:
                chunk = s.recv(200)
                if not chunk:
                    break
                got += chunk
            closed = True
        except socket.timeout:
            closed = False
        except OSError:
            closed = True
    finally:
        s.close()
    return got, time.monotonic() - began, closed


def status_of(reply):
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", reply)
    return int(m.group(1)) if m else None


def case_hostile(env, c):
    """Hostile requests while a stream runs: each a clear 4xx (or a closed connection where
    Jetty reads the request), none harms the stream."""
    root = env.path("root")
    os.makedirs(os.path.join(root, "sub"))
    make_clip(os.path.join(root, "movie.mp4"), 60)
    make_clip(os.path.join(root, "other.mp4"), 2, size="320x240")
    outside = make_clip(env.path("outside.mp4"), 2, size="320x240")
    os.symlink(outside, os.path.join(root, "link-out.mp4"))
    os.mkfifo(os.path.join(root, "fifo"))
    with open(os.path.join(root, "notes.txt"), "w") as f:
        f.write("not a media file\n")
    timeout = 1
    server = Server(env, "--request-timeout", str(timeout), work=os.path.join(root, "streams"))
    try:
        # Before any stream: a regular file that is no media is refused by the library.
        code, _, body = server.get("/stream.ts?src=notes.txt")
        c.expect(code == 415 and b"not a media file" in body, f"notes.txt, idle: 415 ({code} {body[:100]!r})")
        code, _, body = server.get("/stream.ts")
        c.expect(code == 400 and b"src is needed" in body, f"no src and no stream: 400 ({code} {body[:80]!r})")

        query = "src=movie.mp4&size=1280x720&bitrate=4000000"
        victim = curl(server.url(query), env.path("victim.ts"))
        s = server.wait_status(lambda s: s["state"] == "running" and s["bytes"] > 0, timeout=60)
        c.expect(s["state"] == "running", "the stream runs")

        slow_results = {}

        def slow(name, *args, **kw):
            slow_results[name] = raw_exchange(server.port, *args, **kw)

        # The slow and half-open ones run beside the rest.
        slow_threads = [
            threading.Thread(target=slow, args=("nothing", b""), kwargs={"timeout": timeout + 8}),
            threading.Thread(target=slow, args=("half a request line", b"GET /stream.ts?src=mov"),
                             kwargs={"timeout": timeout + 8}),
            threading.Thread(target=slow, args=("headers never ended", b"GET /status HTTP/1.1\r\nHost: x\r\n"),
                             kwargs={"timeout": timeout + 8}),
            threading.Thread(target=slow, args=("a byte every 0.2 s", b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                             kwargs={"timeout": timeout + 8, "slow": 0.2}),
        ]
        for t in slow_threads:
            t.start()

        for src, want in HOSTILE_SRC:
            value = outside if src == "ABS_OUTSIDE" else src
            quoted = value if "%" in value else "".join(ch if ch.isalnum() or ch in "./-_" else "%%%02X" % ord(ch)
                                                        for ch in value)
            code, _, body = server.get("/stream.ts?src=" + quoted)
            c.expect(code == want and len(body.strip()) > 10,
                     f"src={src}: {want} ({code} {body.decode('utf-8', 'replace').strip()[:110]!r})")
        for q, want in HOSTILE_QUERY:
            code, _, body = server.get("/stream.ts?" + q)
            c.expect(code == want, f"{q}: {want} ({code} {body.decode('utf-8', 'replace').strip()[:100]!r})")
        code, heads, body = server.get("/stream.ts?src=other.mp4")
        c.expect(code == 200 and heads.get("x-transcode-src") == "other.mp4" and whole_packets(body) and len(body) > 0,
                 f"another source while one runs: 200, a stream of its own ({code} {heads.get('x-transcode-src')})")
        for length in (5000, 200000):
            code, _, body = server.get("/stream.ts?src=" + "a" * length)
            c.expect(code == 414, f"a URL of {length} characters: 414 ({code})")
        reply, took, closed = raw_exchange(server.port, b"GET /stream.ts?src=" + b"a" * 2_000_000 + b" HTTP/1.1\r\n\r\n")
        c.expect(status_of(reply) in (None, 414, 431) and closed and took < 5,
                 f"a URL of 2 MB (past the 256 KiB of a head Jetty reads): connection closed at once "
                 f"({status_of(reply)}, {took:.1f} s)")
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        conn.request("POST", "/stream.ts?src=movie.mp4", body=b"x")
        r = conn.getresponse()
        c.expect(r.status == 405 and r.getheader("Allow") == "GET, HEAD", f"POST: 405, Allow: GET, HEAD ({r.status})")
        r.read()
        conn.close()
        code, _, _ = server.get("/../../etc/passwd")
        c.expect(code in (400, 404), f"a path outside the pages: {code}")
        reply, _, _ = raw_exchange(server.port, b"\x00\x01garbage\r\n\r\n")
        c.expect(status_of(reply) == 400, f"a garbage request line: 400 ({reply[:40]!r})")
        reply, _, closed = raw_exchange(server.port, b"GET /status HTTP/1.1\r\n" +
                                        b"".join(b"X-%d: y\r\n" % i for i in range(500)) + b"\r\n")
        c.expect(status_of(reply) != 200 and closed, f"500 header lines: not served ({reply[:40]!r})")
        # Clients that go away mid-stream.
        for i in range(4):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            conn.request("GET", "/stream.ts")
            r = conn.getresponse()
            r.read(1000 + i * BLOCK)
            conn.close()
        for t in slow_threads:
            t.join(timeout + 20)
        for name, (reply, took, closed) in sorted(slow_results.items()):
            c.expect(closed and status_of(reply) != 200 and timeout * 0.9 <= took < timeout + 4,
                     f"{name}: the connection is closed after {took:.1f} s (request timeout {timeout} s), "
                     f"nothing served ({reply[:30]!r})")
        s = stream_of(server.status(), "movie.mp4")
        c.expect(s["state"] in ("running", "done"),
                 f"the stream still runs or has ended well after all of them ({s['state']} at {s['percent']} %)")
        ran_through = s["state"] == "running"

        code, _, err = finish(victim)
        c.expect(code == 0, f"the stream's client: curl exits 0 ({code} {err[-200:]!r})")
        s = server.wait_status(lambda s: stream_of(s, "movie.mp4")["state"] != "running", timeout=60)
        victim_stream = stream_of(s, "movie.mp4")
        data, status = file_stream(stream_file(server, victim_stream["id"]))
        c.expect(victim_stream["state"] == "done" and status == STATUS_OK
                 and open(env.path("victim.ts"), "rb").read() == data,
                 f"the stream is unharmed: success, and its client's bytes equal the file's ({victim_stream})")
        code, text = decode_errors(env.path("victim.ts"))
        c.expect(code == 0 and text == "", f"and it decodes without errors ({text[:200]!r})")
        c.expect(ran_through, "the stream was still running when the hostile requests were done")
        refused = len([1 for _, want in HOSTILE_SRC + HOSTILE_QUERY if want >= 400]) + 5
        fails = server.wait_lines(r" 4\d\d \d+ bytes ", refused)
        c.expect(len(fails) >= refused,
                 f"one log line per refused request ({len(fails)} lines)")
        c.expect(all("\x00" not in l and len(l) < 1200 for l in server.lines), "log lines stay short and printable")
    finally:
        server.stop()


def request(port, method, path, headers=None, timeout=30):
    """(status, headers, body, chunked) of one request through http.client."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        body = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body, r.chunked
    finally:
        conn.close()


def raw_head(port, method, path, headers=None, timeout=30):
    """The header names of a response as they came on the wire (no client folds their case here)."""
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    head = got.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    return [line.split(":", 1)[0] for line in head[1:] if ":" in line]


DLNA_NAMES = ("transferMode.dlna.org", "contentFeatures.dlna.org")


def expect_names(c, names, wanted, what):
    """Each wanted header sent, in the case the DLNA guidelines write it, and in no other case."""
    for want in wanted:
        c.expect(want in names and all(n == want for n in names if n.lower() == want.lower()),
                 f"{what}: the header {want} as written ({[n for n in names if n.lower() == want.lower()]})")


def comparable(heads):
    """The headers a HEAD and a GET must share (the date and the length framing aside)."""
    return {k: v for k, v in heads.items() if k not in ("date",)}


def case_http(env, c):
    """HTTP as players speak it: HEAD, byte ranges of a finished stream, the DLNA headers and a seek
    by TimeSeekRange.dlna.org."""
    os.makedirs(env.path("root"))
    clip = make_clip(os.path.join(env.path("root"), "movie.mp4"), 20)
    source_duration = duration_of(clip)
    server = Server(env)
    query = "src=movie.mp4&size=1280x720&bitrate=4000000"
    try:
        # Refusals and pages answer HEAD as GET, without a body.
        for path in ("/status", "/", "/help", "/nothing", "/stream.ts?src=missing.mp4", "/stream.ts?size=1x1"):
            g_code, g_heads, g_body, _ = request(server.port, "GET", path)
            h_code, h_heads, h_body, _ = request(server.port, "HEAD", path)
            c.expect(h_code == g_code and h_body == b"" and h_heads.get("content-type") == g_heads.get("content-type")
                     and (path == "/status" or h_heads.get("content-length") == str(len(g_body))),
                     f"HEAD {path}: {h_code} like GET's {g_code}, no body, same type and length "
                     f"({h_heads.get('content-length')}, {len(g_body)})")
        code, heads, _, _ = request(server.port, "DELETE", "/status")
        c.expect(code == 405 and heads.get("allow") == "GET, HEAD", f"DELETE: 405, Allow: GET, HEAD ({code})")

        # A HEAD of a stream not there yet starts it; the GET that follows joins it.
        h_code, h_heads, h_body, _ = request(server.port, "HEAD", "/stream.ts?" + query)
        c.expect(h_code == 200 and h_body == b"", f"HEAD of a new stream: 200, no body ({h_code})")
        c.expect(h_heads.get("transfer-encoding") == "chunked" and h_heads.get("accept-ranges") == "none"
                 and "content-length" not in h_heads,
                 f"HEAD of a running stream: chunked, Accept-Ranges none, no length ({h_heads})")
        s = server.status()
        c.expect(s["state"] == "running" and s["src"] == "movie.mp4", f"the HEAD started the stream ({s['state']})")
        for method in ("HEAD", "GET"):
            expect_names(c, raw_head(server.port, method, "/stream.ts?" + query), DLNA_NAMES,
                         f"{method} of a running stream, raw")
        running = curl(server.url(query), env.path("running.ts"), env.path("running.h"))
        # A Range on a running stream: the whole stream from byte 0.
        ranged = start(["curl", "-sS", "--max-time", str(CLIENT_TIMEOUT), "-r", "1000-1999", "-o", env.path("ranged.ts"),
                        "-D", env.path("ranged.h"), server.url()])
        code, _, err = finish(running)
        c.expect(code == 0, f"the GET after it: curl exits 0 ({code} {err[-200:]!r})")
        heads = read_headers(env.path("running.h"))
        c.expect(heads.get("transfer-encoding") == "chunked" and heads.get("accept-ranges") == "none",
                 f"a running stream: chunked, Accept-Ranges none ({heads.get('transfer-encoding')}, "
                 f"{heads.get('accept-ranges')})")
        c.expect(heads.get("transfermode.dlna.org") == "Streaming", f"transferMode.dlna.org: Streaming ({heads})")
        features = heads.get("contentfeatures.dlna.org", "")
        c.expect(re.fullmatch(r"DLNA\.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO;DLNA\.ORG_OP=10;DLNA\.ORG_CI=1;"
                              r"DLNA\.ORG_FLAGS=[0-9a-f]{32}", features) is not None
                 and int(features[-32:-24], 16) & (1 << 24) != 0,
                 f"contentFeatures.dlna.org while running: the profile, OP=10, the streaming flag ({features})")
        c.expect(abs(float(heads.get("x-content-duration", "nan")) - source_duration) < 0.05,
                 f"X-Content-Duration {heads.get('x-content-duration')} (the source's {source_duration:.3f} s)")
        code, _, _ = finish(ranged)
        r_heads = read_headers(env.path("ranged.h"))
        c.expect(code == 0 and open(env.path("ranged.h"), "rb").read().startswith(b"HTTP/1.1 200")
                 and r_heads.get("accept-ranges") == "none",
                 f"a Range on a running stream: 200, Accept-Ranges none ({r_heads.get('accept-ranges')})")

        s = server.wait_status(lambda s: s["state"] != "running", timeout=90)
        c.expect(s["state"] == "done", f"the stream ended ({s['state']}, {s['status']})")
        data, _ = file_stream(server_stream_file(server))
        c.expect(open(env.path("running.ts"), "rb").read() == data, "the running GET got the stream data")
        c.expect(open(env.path("ranged.ts"), "rb").read() == data, "the ranged GET of a running stream got all of it")

        # A finished stream is a file.
        g_code, g_heads, g_body, g_chunked = request(server.port, "GET", "/stream.ts")
        h_code, h_heads, h_body, _ = request(server.port, "HEAD", "/stream.ts")
        c.expect(g_code == 200 and g_body == data and not g_chunked
                 and g_heads.get("content-length") == str(len(data)) and g_heads.get("accept-ranges") == "bytes",
                 f"GET of the finished stream: 200, Content-Length {g_heads.get('content-length')} = the "
                 f"{len(data)} bytes sent, Accept-Ranges {g_heads.get('accept-ranges')}, not chunked")
        c.expect(h_code == 200 and h_body == b"" and comparable(h_heads) == comparable(g_heads),
                 f"HEAD of it: the same headers, no body ({set(h_heads.items()) ^ set(g_heads.items())})")
        features = g_heads.get("contentfeatures.dlna.org", "")
        c.expect("DLNA.ORG_OP=11" in features, f"a finished stream: OP=11 ({features})")
        for method, headers in (("GET", {}), ("HEAD", {}), ("GET", {"Range": "bytes=0-99"})):
            expect_names(c, raw_head(server.port, method, "/stream.ts", headers), DLNA_NAMES,
                         f"{method} of the finished stream {headers}, raw")
        length = len(data)
        for spec, first, last in (("bytes=0-0", 0, 0), ("bytes=1000-26319", 1000, 26319), ("bytes=5000-", 5000, length - 1),
                                  ("bytes=-188", length - 188, length - 1), (f"bytes=100-{length + 50}", 100, length - 1),
                                  (f"bytes=-{length * 2}", 0, length - 1)):
            code, heads, body, _ = request(server.port, "GET", "/stream.ts", {"Range": spec})
            c.expect(code == 206 and body == data[first:last + 1]
                     and heads.get("content-range") == f"bytes {first}-{last}/{length}"
                     and heads.get("content-length") == str(last - first + 1),
                     f"Range {spec}: 206, {heads.get('content-range')}, the file's bytes {first}..{last} "
                     f"({code}, {len(body)} bytes)")
        for spec in (f"bytes={length}-", f"bytes={length + 1000}-{length + 2000}", "bytes=-0"):
            code, heads, body, _ = request(server.port, "GET", "/stream.ts", {"Range": spec})
            c.expect(code == 416 and heads.get("content-range") == f"bytes */{length}" and len(body.strip()) > 10,
                     f"Range {spec}: 416, Content-Range {heads.get('content-range')} ({code} {body[:80]!r})")
        for spec in ("bytes=0-10,20-30", "items=0-10", "bytes=30-10"):
            code, heads, body, _ = request(server.port, "GET", "/stream.ts", {"Range": spec})
            c.expect(code == 200 and body == data, f"Range {spec}: the whole stream, 200 ({code}, {len(body)} bytes)")
        info, errors = probe(server.url())
        played = float(info.get("format", {}).get("duration", "nan"))
        c.expect(abs(played - source_duration) <= 0.2 and errors == "",
                 f"ffprobe of the finished stream's URL: {played:.3f} s ({source_duration:.3f} s) {errors[:100]!r}")
        # ffmpeg seeks a finished stream by itself, by bytes.
        before = len(server.wait_lines(r" 206 ", 0, timeout=0))
        run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-ss", "12", "-i", server.url(), "-copyts",
                              "-frames:v", "1", "-c", "copy", "-f", "mpegts", "-y", env.path("ss.ts")],
                             capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        packets = video_packets(env.path("ss.ts")) if run.returncode == 0 else []
        c.expect(bool(packets) and 10.0 <= float(packets[0]["pts_time"]) <= 14.0,
                 f"ffmpeg -ss 12 -i URL of the finished stream starts near 12 s "
                 f"({packets[0]['pts_time'] if packets else run.stderr[-200:]!r})")
        c.expect(len(server.wait_lines(r" 206 ", before + 1)) > before, "it got there by byte ranges (206 answers)")

        # A HEAD with a seek answers what the seek's GET would be, and leaves the finished file alone.
        h_code, h_heads, _, _ = request(server.port, "HEAD", "/stream.ts",
                                        {"TimeSeekRange.dlna.org": "npt=8-", "getcontentFeatures.dlna.org": "1"})
        s = server.status()
        c.expect(h_code == 200 and h_heads.get("transfer-encoding") == "chunked" and h_heads.get("x-transcode-seek-ms") == "8000"
                 and s["state"] == "done" and s["restarts"] == 0,
                 f"HEAD with TimeSeekRange: the headers of the seek's stream, no seek made ({h_code}, {s['state']})")
        expect_names(c, raw_head(server.port, "HEAD", "/stream.ts", {"TimeSeekRange.dlna.org": "npt=8-"}),
                     DLNA_NAMES + ("TimeSeekRange.dlna.org",), "HEAD with TimeSeekRange, raw")

        # TimeSeekRange seeks like ?t=.
        for value, want in (("npt=8-", 8.0), ("npt=0:00:05.500-", 5.5)):
            out, hfile = env.path(f"tsr-{want}.ts"), env.path(f"tsr-{want}.h")
            client = start(["curl", "-sS", "--max-time", str(CLIENT_TIMEOUT), "-H", f"TimeSeekRange.dlna.org: {value}",
                            "-H", "getcontentFeatures.dlna.org: 1", "-o", out, "-D", hfile, server.url()])
            code, _, err = finish(client)
            heads = read_headers(hfile)
            c.expect(code == 0 and heads.get("timeseekrange.dlna.org")
                     == f"npt={want:.3f}-{source_duration:.3f}/{source_duration:.3f}",
                     f"TimeSeekRange {value}: answered {heads.get('timeseekrange.dlna.org')} ({code} {err[-100:]!r})")
            c.expect(heads.get("x-transcode-seek-ms") == str(int(want * 1000)) and "contentfeatures.dlna.org" in heads,
                     f"X-Transcode-Seek-Ms {heads.get('x-transcode-seek-ms')}, contentFeatures sent")
            info, _ = probe(out)
            start_time = float(info.get("format", {}).get("start_time", "nan"))
            vp = video_packets(out)
            c.expect(abs(start_time - want) <= 1.0 and bool(vp) and "K" in vp[0]["flags"],
                     f"the response starts at {start_time:.3f} s (asked {want}), with a key frame")
        for value in ("bytes=0-", "npt=abc-", "npt=10", "npt=-5", "npt=1:75:00-", "npt=20-10"):
            code, _, body, _ = request(server.port, "GET", "/stream.ts", {"TimeSeekRange.dlna.org": value})
            c.expect(code == 400 and b"TimeSeekRange" in body and body.count(b"\n") == 1,
                     f"TimeSeekRange {value}: 400 with a one-line reason ({code} {body[:90]!r})")
        code, _, body, _ = request(server.port, "GET", "/stream.ts?t=3", {"TimeSeekRange.dlna.org": "npt=4-"})
        c.expect(code == 400, f"t and TimeSeekRange together: 400 ({code} {body[:80]!r})")
        code, _, body, _ = request(server.port, "GET", "/stream.ts", {"TimeSeekRange.dlna.org": "npt=100-"})
        c.expect(code == 400 and b"beyond the end" in body, f"TimeSeekRange past the source's end: 400 ({body[:80]!r})")
        s = server.wait_status(lambda s: s["state"] != "running", timeout=90)
        c.expect(s["state"] == "done" and s["status"] == "MARKER_STATUS_OK", f"the last seek's stream ended well ({s})")
        # A watch page's segments hand on a transport stream too, with the same headers.
        code, _, body = server.get("/watch?src=movie.mp4&size=320x240&bitrate=500000")
        viewer = re.search(rb'data-viewer="([^"]+)"', body)
        c.expect(code == 200 and viewer is not None, f"a watch page names its viewer ({code})")
        if viewer:
            expect_names(c, raw_head(server.port, "GET", f"/hls/{viewer.group(1).decode()}/seg0.ts"), DLNA_NAMES,
                         "GET of a segment, raw")
    finally:
        server.stop()


def proc_counts(pid, work):
    """(sockets, descriptors of files in the work folder, the server's own HTTP threads) of a process."""
    sockets = files = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        sockets += target.startswith("socket:")
        files += target.startswith(work)
    threads = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                threads += f.read().startswith("serve-http")
        except OSError:
            continue
    return sockets, files, threads


def case_clients(env, c):
    """Clients that leave mid-stream cost nothing: the transcoding goes on, no thread or descriptor
    stays; and with --idle-stop a transcoding nobody reads stops."""
    root = env.path("root")
    os.makedirs(root)
    make_clip(os.path.join(root, "movie.mp4"), 20)
    make_clip(os.path.join(root, "short.mp4"), 2, size="320x240")
    make_clip(os.path.join(root, "long.mp4"), 40)
    server = Server(env)
    try:
        # A first stream to its end, so that the baseline counts a warmed-up server.
        warm = curl(server.url("src=short.mp4&size=320x240"), env.path("warm.ts"))
        finish(warm)
        server.wait_status(lambda s: s["state"] != "running" and s["clients"] == 0, timeout=30)
        time.sleep(6)  # the warm-up's connections close (a kept-alive one after its head time, 5 s)
        base = proc_counts(server.proc.pid, server.work)

        query = "src=movie.mp4&size=1280x720&bitrate=4000000"
        keeper = curl(server.url(query), env.path("keeper.ts"))
        server.wait_status(lambda s: s["state"] == "running" and s["bytes"] > BLOCK, timeout=60)
        leavers = []
        for i in range(6):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            conn.request("GET", "/stream.ts")
            r = conn.getresponse()
            r.read(BLOCK // 2 + i * BLOCK)
            leavers.append(conn)
        for conn in leavers:
            conn.close()
        # ffprobe reads the head of the stream and goes.
        run = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                              server.url()], capture_output=True, text=True, timeout=60)
        c.expect(run.returncode == 0 and "h264" in run.stdout, f"ffprobe read the head and left ({run.stdout.split()})")
        s = server.status()
        c.expect(s["state"] in ("running", "done"), f"the transcoding goes on after they left ({s['state']})")
        code, _, err = finish(keeper)
        c.expect(code == 0, f"the client that stayed: curl exits 0 ({code})")
        s = server.wait_status(lambda s: s["state"] != "running" and s["clients"] == 0, timeout=60)
        data, _ = file_stream(server_stream_file(server))
        c.expect(s["status"] == "MARKER_STATUS_OK" and open(env.path("keeper.ts"), "rb").read() == data,
                 f"the stream ended well and whole for the client that stayed ({s['status']})")
        c.expect(s["clients"] == 0, "/status counts no client")
        gone = server.wait_lines("client gone", 6)
        c.expect(len(gone) >= 6, f"the log has the clients that left ({len(gone)})")
        # The server closes what the leavers left as their connections' ends reach it: wait for that.
        deadline = time.monotonic() + 60
        now = proc_counts(server.proc.pid, server.work)
        while any(n > b for n, b in zip(now, base)) and time.monotonic() < deadline:
            time.sleep(0.05)
            now = proc_counts(server.proc.pid, server.work)
        c.expect(now[0] <= base[0], f"no socket left open ({now[0]}, {base[0]} before)")
        c.expect(now[1] <= base[1], f"no descriptor of a stream file left open beside the session's own "
                 f"({now[1]}, {base[1]} before)")
        c.expect(now[2] <= base[2], f"no HTTP thread left behind ({now[2]}, {base[2]} before)")
        c.expect(sorted(os.listdir(server.work)) == ["stream-1.ts", "stream-2.ts"],
                 f"each finished stream stays a file, and nothing else is left ({os.listdir(server.work)})")
    finally:
        server.stop()

    idle = Server(env, "--idle-stop", "1", "--max-clients", "2", name="idle")
    try:
        held = []
        for path in ("/stream.ts?src=long.mp4&size=1280x720&bitrate=4000000", "/stream.ts"):
            conn = http.client.HTTPConnection("127.0.0.1", idle.port, timeout=10)
            conn.request("GET", path)
            r = conn.getresponse()
            r.read(BLOCK)
            held.append(conn)
        code, heads, body = idle.get("/stream.ts")
        c.expect(code == 503 and heads.get("retry-after") == "5" and b"2 streams open" in body,
                 f"--max-clients 2: a third stream is 503 with Retry-After ({code} {body[:60]!r})")
        for conn in held:
            conn.close()
        s = idle.wait_status(lambda s: s["state"] != "running", timeout=60)
        data, status = file_stream(server_stream_file(idle))
        c.expect(s["state"] == "stopped" and status is None and 0 < len(data) < s["expected_bytes"] * 0.9,
                 f"--idle-stop 1: the transcoding nobody reads stops, its file unfinished ({s['state']}, "
                 f"{len(data)} of ~{s['expected_bytes']} bytes)")
        c.expect(idle.wait_line("nobody read it for 1 s"), "and the log says so")
        again = curl(idle.url("src=short.mp4&size=320x240"), env.path("again.ts"))
        code, _, _ = finish(again)
        data, status = file_stream(server_stream_file(idle))
        c.expect(code == 0 and status == STATUS_OK and open(env.path("again.ts"), "rb").read() == data,
                 "a new stream starts after it")
    finally:
        idle.stop()


HALF_OPEN = 2000  # connections that send part of a head and stop


def threads_of(pid):
    """The process's thread count, as the kernel tells it."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def wait_closed(socks, timeout):
    """Waits for the server to close each of `socks` (EOF or reset); answers the seconds from each one's
    open to its close, None for those still open at the timeout."""
    sel = selectors.DefaultSelector()
    for i, (s, _) in enumerate(socks):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
    closed = [None] * len(socks)
    end = time.monotonic() + timeout
    left = len(socks)
    while left and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.5):
            s, opened = socks[key.data]
            try:
                data = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                closed[key.data] = time.monotonic() - opened
                sel.unregister(s)
                left -= 1
    sel.close()
    return closed


def case_bounds(env, c):
    """2,000 half-open connections (part of a request head each, then nothing) cost the server no thread
    beyond its pool of request threads; `GET /` still answers meanwhile, and the server closes each of
    them once its head time is up."""
    root = env.path("root")
    os.makedirs(root)
    make_clip(os.path.join(root, "movie.mp4"), 2, size="320x240")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < HALF_OPEN + 500:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, HALF_OPEN + 1000), hard))
    timeout = 10
    server = Server(env, "--request-timeout", str(timeout))
    socks = []
    try:
        code, _, _ = server.get("/")
        c.expect(code == 200, f"the listing answers ({code})")
        pid = server.proc.pid
        before = threads_of(pid)
        pool = proc_counts(pid, server.work)[2]
        c.expect(pool > 0, f"the server has its pool of request threads ({pool})")
        for i in range(HALF_OPEN):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            s.sendall(b"GET /?dir= HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow" if i % 2 else b"GET /sta")
            socks.append((s, time.monotonic()))
        end = time.monotonic() + 30
        sockets = 0
        while time.monotonic() < end:
            sockets = proc_counts(pid, server.work)[0]
            if sockets >= HALF_OPEN:
                break
            time.sleep(0.05)
        c.expect(sockets >= HALF_OPEN, f"the server holds the {HALF_OPEN} connections ({sockets} sockets)")
        during = threads_of(pid)
        code, _, body = server.get("/")
        c.expect(code == 200 and b"movie.mp4" in body, f"GET / answers beside them ({code})")
        c.expect(during - before <= pool, f"threads: {before} before, {during} with {HALF_OPEN} half-open "
                 f"connections: no more than the pool of {pool} more")
        c.expect(proc_counts(pid, server.work)[2] == pool, "the pool of request threads keeps its size")
        closed = wait_closed(socks, timeout + 60)
        still = [i for i, t in enumerate(closed) if t is None]
        c.expect(not still, f"the server closed every half-open connection ({len(still)} still open)")
        times = [t for t in closed if t is not None]
        c.expect(bool(times) and min(times) >= timeout * 0.9,
                 f"each after its head time of {timeout} s ({min(times) if times else 0:.1f} .. "
                 f"{max(times) if times else 0:.1f} s)")
        code, _, _ = server.get("/")
        c.expect(code == 200, f"GET / answers after them ({code})")
    finally:
        for s, _ in socks:
            s.close()
        server.stop()


def alive(pid):
    """Whether a process runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_gone(pids, timeout=30):
    """The pids of those processes still running once they have all ended or the bound has passed."""
    deadline = time.monotonic() + timeout
    left = [p for p in pids if alive(p)]
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = [p for p in left if alive(p)]
    return left


def open_stream(port, path, read=BLOCK):
    """A response held open after its first bytes; answers (connection, headers)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path)
    r = conn.getresponse()
    r.read(read)
    return conn, {k.lower(): v for k, v in r.getheaders()}


def case_streams(env, c):
    """Two sources stream at once, each from a worker of its own, and both decode clean; a seek of a
    stream nobody else reads is made in place, by the same worker."""
    root = env.path("root")
    os.makedirs(root)
    clips = {name: make_clip(os.path.join(root, name), 30) for name in ("one.mp4", "two.mp4", "three.mp4")}
    server = Server(env)
    query = "size=1280x720&bitrate=4000000"
    try:
        clients = {name: curl(server.url(f"src={name}&{query}"), env.path(name + ".ts"), env.path(name + ".h"))
                   for name in ("one.mp4", "two.mp4")}

        def both_running(s):
            running = {st["src"] for st in s["streams"] if st["state"] == "running" and st["bytes"] > 0}
            return {"one.mp4", "two.mp4"} <= running or (len(s["streams"]) >= 2
                                                         and all(st["state"] == "done" for st in s["streams"][:2]))

        s = server.wait_status(both_running, timeout=60)
        running = [st for st in s["streams"] if st["state"] == "running"]
        c.expect(len(running) == 2 and len({st["pid"] for st in running}) == 2
                 and all(st["pid"] != server.proc.pid for st in running),
                 f"both run at once, each in a worker process of its own ({[(st['src'], st['pid']) for st in running]})")
        for name, client in clients.items():
            code, _, err = finish(client)
            heads = read_headers(env.path(name + ".h"))
            errors = decode_errors(env.path(name + ".ts"))
            played = duration_of(env.path(name + ".ts"))
            c.expect(code == 0 and errors == (0, "") and abs(played - duration_of(clips[name])) <= 0.2,
                     f"{name}: curl exits 0, it decodes clean and plays {played:.2f} s ({code} {errors[1][:100]!r})")
            c.expect(heads.get("x-transcode-src") == name, f"{name}: its own stream ({heads.get('x-transcode-src')})")
        s = server.wait_status(lambda s: all(st["state"] == "done" for st in s["streams"]), timeout=60)
        c.expect([st["state"] for st in s["streams"]] == ["done", "done"]
                 and not wait_gone([st["pid"] for st in s["streams"] if st["pid"]]),
                 f"both end done, and their workers are gone ({[(st['state'], st['pid']) for st in s['streams']]})")

        # A response that leaves: its stream runs on, read by nobody; a seek moves it in place.
        conn, heads = open_stream(server.port, f"/stream.ts?src=three.mp4&{query}")
        stream_id = heads.get("x-transcode-stream")
        conn.close()
        s = server.wait_status(lambda s: any(st["id"] == stream_id and st["readers"] == 0 for st in s["streams"]))
        before = [st for st in s["streams"] if st["id"] == stream_id]
        c.expect(bool(before) and before[0]["state"] == "running", f"the stream runs on unread ({before})")
        out, hfile = env.path("three-seek.ts"), env.path("three-seek.h")
        code, _, err = finish(curl(server.url(f"src=three.mp4&{query}&t=20"), out, hfile))
        heads = read_headers(hfile)
        s = server.status()
        three = [st for st in s["streams"] if st["src"] == "three.mp4"]
        c.expect(code == 0 and heads.get("x-transcode-stream") == stream_id and len(three) == 1
                 and three[0]["seek_ms"] == 20000 and s["restarts"] == 1,
                 f"the seek was made in place: the same stream, no other worker ({heads.get('x-transcode-stream')}, "
                 f"{[(st['id'], st['seek_ms']) for st in three]})")
        info, _ = probe(out)
        start_time = float(info.get("format", {}).get("start_time", "nan"))
        c.expect(abs(start_time - 20) <= 1.0 and decode_errors(out) == (0, ""),
                 f"and its response starts at {start_time:.3f} s and decodes clean")

        code, _, body = server.get(f"/status?stream={stream_id}")
        one = json.loads(body) if code == 200 else {}
        c.expect(code == 200 and one.get("stream") == stream_id and one.get("seek_ms") == 20000
                 and one.get("src") == "three.mp4" and one.get("size") == "1280x720" and one.get("bitrate") == 4000000
                 and abs(one.get("duration_s", 0) - duration_of(clips["three.mp4"])) < 0.1,
                 f"/status?stream={stream_id}: that stream alone ({body[:160]!r})")
        # one.mp4 put back as another file of the same name, size and times (a
        # copy moved over it): a new source, never answered with the finished
        # stream of the old one.
        old_ids = {st["id"] for st in server.status()["streams"] if st["src"] == "one.mp4"}
        again = env.path("one-again.mp4")
        shutil.copy2(clips["one.mp4"], again)
        os.replace(again, os.path.join(root, "one.mp4"))
        out, hfile = env.path("one-again.ts"), env.path("one-again.h")
        code, _, err = finish(curl(server.url(f"src=one.mp4&{query}"), out, hfile))
        heads = read_headers(hfile)
        c.expect(code == 0 and old_ids and heads.get("x-transcode-stream") not in old_ids
                 and decode_errors(out) == (0, ""),
                 f"a file put in the place of one.mp4 is a new source ({heads.get('x-transcode-stream')} "
                 f"not one of {sorted(old_ids)})")
        for path, want in (("/status?stream=s999", 404), ("/status?viewer=nobody", 404), ("/status?viewer=", 404),
                           ("/status?bogus=1", 400), (f"/status?stream={stream_id}&viewer=x", 400)):
            code, _, body = server.get(path)
            c.expect(code == want and body.count(b"\n") == 1, f"{path}: {want} with a one-line reason ({code} {body[:80]!r})")
    finally:
        server.stop()


def case_limits(env, c):
    """--max-streams bounds the running workers: beyond it 503 with Retry-After; a worker nobody reads
    stops after --idle-stop, and then another stream may start."""
    root = env.path("root")
    os.makedirs(root)
    make_clip(os.path.join(root, "long.mp4"), 60)
    make_clip(os.path.join(root, "short.mp4"), 3, size="320x240")
    server = Server(env, "--max-streams", "1", "--idle-stop", "1")
    try:
        # A worker waits for the first stream from the server's start, and the first stream takes it.
        waiting = server.wait_status(lambda s: s["waiting_worker"] is not None, timeout=30)["waiting_worker"]
        conn, heads = open_stream(server.port, "/stream.ts?src=long.mp4&size=1280x720&bitrate=4000000")
        first = heads.get("x-transcode-stream")
        s = server.status()
        c.expect(s["streams"][0]["pid"] == waiting and alive(waiting) and s["waiting_worker"] is None,
                 f"the first stream runs in the worker that waited ({waiting}); at --max-streams 1 none waits beside it "
                 f"({s['streams'][0]['pid']}, {s['waiting_worker']})")
        code, heads, body = server.get("/stream.ts?src=short.mp4&size=320x240")
        c.expect(code == 503 and heads.get("retry-after") == "5" and b"--max-streams 1" in body,
                 f"a second source with --max-streams 1: 503 with Retry-After ({code} {body[:90]!r})")
        code, heads, body = server.get("/stream.ts?src=long.mp4&size=1280x720&bitrate=4000000&t=10")
        c.expect(code == 503, f"and a seek that needs a stream of its own: 503 ({code} {body[:90]!r})")
        s = server.status()
        c.expect(s["streams"][0]["state"] == "running" and len(s["streams"]) == 1,
                 f"the first stream runs on ({[(st['id'], st['state']) for st in s['streams']]})")
        pid = s["streams"][0]["pid"]
        conn.close()
        s = server.wait_status(lambda s: s["streams"][0]["state"] != "running", timeout=30)
        c.expect(s["streams"][0]["id"] == first and s["streams"][0]["state"] == "stopped",
                 f"--idle-stop 1: the stream nobody reads stops ({s['streams'][0]['state']})")
        s = server.wait_status(lambda s: s["streams"][0]["pid"] is None, timeout=30)
        c.expect(s["streams"][0]["pid"] is None and not wait_gone([pid]), "its worker has ended")
        c.expect(server.wait_line(f"stopped {first}, ") and server.wait_line("nobody read it for 1 s"), "the log says so")
        out = env.path("short.ts")
        code, _, err = finish(curl(server.url("src=short.mp4&size=320x240"), out))
        errors, seconds = decode_errors(out), duration_of(out)
        c.expect(code == 0 and errors == (0, "") and abs(seconds - 3) <= 0.2,
                 f"then a stream of the second source plays whole (curl {code} {err[-120:]!r}, "
                 f"decoding {errors}, {seconds} s, {os.path.getsize(out) if os.path.exists(out) else None} bytes)")
        # A player moving on to the next file: each asked for right after the one before ended, while its
        # worker may still be on its way out, is served at once.
        for i in range(3):
            name = f"next{i}.mp4"
            shutil.copy2(os.path.join(root, "short.mp4"), os.path.join(root, name))
            code, heads, body = server.get(f"/stream.ts?src={name}&size=320x240", timeout=60)
            c.expect(code == 200 and len(body) > MARKER_FILL_BYTES,
                     f"--max-streams 1: {name} right after the one before ended is served ({code} {len(body) if code == 200 else body[:90]!r})")
    finally:
        server.stop()
    left = os.listdir(server.work)
    c.expect(left == [], f"the streams' files go with the server; the --work folder stays ({left})")


def case_deaths(env, c):
    """A worker killed with SIGKILL fails its stream (in /status; its response is cut off) while another
    stream goes on; and a serve process killed leaves no worker behind."""
    root = env.path("root")
    os.makedirs(root)
    for name in ("victim.mp4", "other.mp4", "orphan.mp4"):
        make_clip(os.path.join(root, name), 60)
    server = Server(env)
    query = "size=1280x720&bitrate=4000000"
    try:
        victim = curl(server.url(f"src=victim.mp4&{query}"), env.path("victim.ts"))
        other = curl(server.url(f"src=other.mp4&{query}"), env.path("other.ts"))
        s = server.wait_status(lambda s: len([st for st in s["streams"] if st["state"] == "running" and st["bytes"] > 0]) == 2
                               or any(st["state"] == "done" for st in s["streams"]), timeout=60)
        target = stream_of(s, "victim.mp4")
        c.expect(target is not None and target["state"] == "running" and target["pid"],
                 f"the victim's worker runs ({target})")
        os.kill(target["pid"], signal.SIGKILL)
        s = server.wait_status(lambda s: stream_of(s, "victim.mp4")["state"] != "running", timeout=30)
        dead = stream_of(s, "victim.mp4")
        c.expect(dead["state"] == "failed" and dead["error"] == "the worker ended: signal 9" and dead["percent"] == -1,
                 f"/status: the victim's stream failed, 'the worker ended: signal 9' ({dead})")
        code, _, err = finish(victim)
        c.expect(code == 18, f"its response is cut off: curl exit 18 ({code} {err[-120:]!r})")
        code, _, err = finish(other)
        c.expect(code == 0 and decode_errors(env.path("other.ts")) == (0, "")
                 and abs(duration_of(env.path("other.ts")) - 60) <= 0.3,
                 f"the other stream went on to its end and decodes clean ({code} {err[-120:]!r})")
        code, _, body = server.get(f"/status?stream={dead['id']}")
        c.expect(code == 200 and json.loads(body)["error"] == "the worker ended: signal 9",
                 f"/status?stream={dead['id']} says so too ({body[:120]!r})")

        orphan = curl(server.url(f"src=orphan.mp4&{query}"), env.path("orphan.ts"))
        s = server.wait_status(lambda s: (stream_of(s, "orphan.mp4") or {}).get("state") == "running"
                               and s["waiting_worker"] is not None, timeout=60)
        pids = [st["pid"] for st in s["streams"] if st["pid"]]
        c.expect(len(pids) >= 1 and alive(s["waiting_worker"]),
                 f"a worker runs ({pids}), and one waits for the next stream ({s['waiting_worker']})")
        pids.append(s["waiting_worker"])
        server.proc.kill()
        server.proc.wait(10)
        left = wait_gone(pids)
        c.expect(not left, f"the serve process killed: its workers, the waiting one too, see their stdin end and exit "
                 f"({left} left)")
        finish(orphan)
    finally:
        server.stop()


def case_interrupt(env, c):
    """Ctrl-C at the terminal signals the whole foreground group: it reaches the server alone (its workers, and
    their services, run in sessions of their own), which stops them in order and says only that it stopped."""
    root = env.path("root")
    os.makedirs(root)
    make_clip(os.path.join(root, "clip.mp4"), 60)
    server = Server(env, group=True, name="interrupted")
    stream = None
    try:
        stream = curl(server.url("src=clip.mp4&size=1280x720&bitrate=4000000"), env.path("clip.ts"))
        s = server.wait_status(lambda s: any(st["state"] == "running" and st["bytes"] > 0 for st in s["streams"]),
                               timeout=60)
        pids = [st["pid"] for st in s["streams"] if st["pid"] and st["state"] == "running"]
        c.expect(len(pids) == 1, f"a worker runs ({pids})")
        groups = {pid: os.getpgid(pid) for pid in pids}
        c.expect(all(g != os.getpgid(server.proc.pid) for g in groups.values()),
                 f"each worker leads a group of its own, not the server's {os.getpgid(server.proc.pid)} ({groups})")
        os.killpg(server.proc.pid, signal.SIGINT)
        try:
            server.proc.wait(30)
        except subprocess.TimeoutExpired:
            pass
        c.expect(server.proc.poll() is not None, "the server ends on the Ctrl-C")
        left = wait_gone(pids)
        c.expect(not left, f"it has stopped its worker ({left} left)")
        server.reader.join(5)
        server.log.seek(0)
        err = server.log.read().decode("utf-8", "replace")
        c.expect("serve: stopped" in server.lines, f"it says it stopped ({server.lines[-3:]})")
        c.expect("ended by signal" not in err and "SERVER_DIED" not in err and "signal 2" not in err,
                 f"no worker or service was met dying of the signal ({err[-400:]!r})")
    finally:
        if stream is not None:
            finish(stream)
        server.stop()


def case_script(env, c):
    """scripts/serve.sh: usage at once, a wrong option, and a real run: it builds, says where it
    listens, streams, and stops on SIGTERM."""
    script = os.path.join(env.source, "scripts", "serve.sh")
    run = subprocess.run(["bash", script, "--help"], capture_output=True, text=True, timeout=30)
    c.expect(run.returncode == 0 and run.stdout.startswith("usage: bash scripts/serve.sh"),
             f"--help answers with the usage ({run.returncode})")
    run = subprocess.run(["bash", script, "--bogus"], capture_output=True, text=True, timeout=30)
    c.expect(run.returncode == 2 and "--bogus" in run.stderr, f"a wrong option: exit 2 ({run.stderr.strip()[:100]!r})")
    root = env.path("root")
    os.makedirs(root)
    make_clip(os.path.join(root, "clip.mp4"), 3, size="320x240")
    build = env.path("build")
    cmd = ["bash", script, "--build-dir", build, "--listen", "127.0.0.1:0", "--root", root]
    print("$", " ".join(cmd), flush=True)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    lines = []
    port = None
    deadline = time.monotonic() + 280
    try:
        for raw in proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip()
            lines.append(line)
            m = re.match(r"^serving on http://127\.0\.0\.1:(\d+)/$", line)
            if m:
                port = int(m.group(1))
                break
            if time.monotonic() > deadline:
                break
        c.expect(port is not None, "it builds and prints 'serving on http://127.0.0.1:PORT/'")
        if port:
            out = env.path("clip.ts")
            code, _, err = finish(curl(f"http://127.0.0.1:{port}/stream.ts?src=clip.mp4&size=320x240", out))
            info, errors = probe(out)
            c.expect(code == 0 and errors == "" and abs(float(info["format"]["duration"]) - 3) < 0.3,
                     f"a stream through it plays to its end ({code}, {errors[:100]!r})")
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/status")
            s = json.loads(conn.getresponse().read())
            c.expect(s["state"] == "done" and s["status"] == "MARKER_STATUS_OK", f"/status: {s['state']}, {s['status']}")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
        rest = proc.stdout.read().decode("utf-8", "replace")
        lines += rest.splitlines()
        print("\n".join(lines[-30:]))
    c.expect(any(l == "serve: stopped" for l in lines), "SIGTERM stops it")


def case_locale(env, c):
    """A server started in the C locale lists a folder that holds a name the JVM cannot spell there: the
    other files, and a word of what is left out and why (it answered 500 for the whole folder)."""
    root = env.path("root")
    os.makedirs(root)
    make_clip(os.path.join(root, "plain.mp4"), 1, size="320x240")
    shutil.copy(os.path.join(root, "plain.mp4"), os.path.join(os.fsencode(root), "\u00e9t\u00e9.mp4".encode()))
    server = Server(env, locale="C")
    try:
        code, _, body = server.get("/")
        page = body.decode("utf-8", "replace")
        c.expect(code == 200 and "plain.mp4" in page, f"the listing answers, with the file it can name ({code})")
        c.expect('id="unnamed"' in page and "1 name is left out" in page and "UTF-8" in page,
                 f"and says a name is left out, and why ({page[page.find('unnamed'):][:160]!r})")
        code, _, _ = server.get("/watch?src=plain.mp4")
        c.expect(code == 200, f"the file it can name opens its watch page ({code})")
    finally:
        server.stop()


def case_start(env, c):
    """Before it says it listens, the server warms up: it answers its own requests (unlogged) and probes the
    first media file at the top of the folder; a folder whose first file cannot be probed, or that has none,
    is said on the warm-up's line and the start goes on."""
    cases = [
        # (name, files, what the warm-up line says of the probe)
        ("good", {"a.mp4": "clip", "b.mkv": "clip", "notes.txt": b"not media"}, r"probe of a\.mp4 in \d+ ms"),
        ("bad", {"a.mp4": b"not a movie at all" * 64, "b.mp4": "clip"}, r"probe of a\.mp4 \(not media\) in \d+ ms"),
        ("empty", {"readme.txt": b"nothing to watch"}, r"no media file at the top of the folder"),
    ]
    clip = env.path("clip.mp4")
    make_clip(clip, 1, size="320x240")
    for name, files, probe_said in cases:
        root = env.path("root-" + name)
        os.makedirs(root)
        for file, content in files.items():
            if content == "clip":
                shutil.copy(clip, os.path.join(root, file))
            else:
                with open(os.path.join(root, file), "wb") as f:
                    f.write(content)
        server = Server(env, root=root, name="start-" + name)
        try:
            before = server.lines[:next(i for i, l in enumerate(server.lines) if l.startswith("serving on"))]
            warm = [l for l in before if l.startswith("serve: warmed up in ")]
            c.expect(len(warm) == 1 and re.search(r"requests \[200, 400, 200\], " + probe_said + "$", warm[0]),
                     f"{name}: the warm-up is said before it listens ({before})")
            logged = [l for l in server.lines if re.match(r"^serve: \d{4}-\d\d-\d\dT", l)]
            c.expect(not logged, f"{name}: its own requests are not logged ({logged})")
            code, _, body = server.get("/status")
            status = json.loads(body)
            c.expect(code == 200 and status.get("streams") == [] and status.get("viewers") == 0,
                     f"{name}: the warm-up made no stream and no viewer ({body[:300]!r})")
            watched = sorted(f for f, content in files.items() if content == "clip")[0] if name != "empty" else None
            if watched:
                code, _, _ = server.get("/watch?src=" + watched)
                c.expect(code == 200, f"{name}: the first viewer's page answers ({code})")
            code, _, _ = server.get("/help")
            c.expect(code == 200, f"{name}: it serves ({code})")
        finally:
            server.stop()


def gst_play(url, sync):
    """GStreamer's playbin playing a URL to its end into fake sinks, in real time (sync) or as fast as it can.

    As fast as it can, it runs dry each time it catches up with the transcoding; gst-launch would pause the
    pipeline for each of those and resume it, and under load that pause and resume now and then leaves the video
    sink waiting for a preroll in a playing pipeline (a hang of GStreamer's own: the sink in
    gst_base_sink_wait_preroll, every queue before it full, the socket unread). Its source is then said to be
    live, which gst-launch plays through without pausing; what it asks of the server is the same."""
    sink = f"fakesink sync={'true' if sync else 'false'}"
    cmd = ["gst-launch-1.0", "playbin", f"uri={url}", f"video-sink={sink}", f"audio-sink={sink}"]
    if not sync:
        cmd.append("uridecodebin0::source::is-live=true")
    print("$", " ".join(cmd), "&", flush=True)
    # Its warnings and errors on stderr, for a run that does not end.
    env = dict(os.environ, GST_DEBUG=os.environ.get("GST_DEBUG", "*:2"))
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)


def response_line(server, query, timeout=30):
    """The log line of the one GET of /stream.ts?query, once it is there (a response is logged as it ends), or ""."""
    lines = server.wait_lines(re.escape(" GET /stream.ts?" + query + " "), 1, timeout=timeout)
    return lines[0] if lines else ""


def case_gstreamer(env, c):
    """GStreamer's playbin plays a running stream to its end, whether it reads as fast as the stream is made or
    in real time (the stream then ends while the player is far behind, its writer blocked on a full socket); and a
    client that stops reading until the transcoding has ended keeps its stream (it is slow, not gone) and gets
    every byte and the chunked end."""
    root = env.path("root")
    os.makedirs(root)
    make_clip(os.path.join(root, "long.mp4"), 180, size="320x240")
    make_clip(os.path.join(root, "short.mp4"), 8, size="320x240")
    # A second's idle stop: a reader blocked in a write for longer must not count as nobody reading.
    server = Server(env, "--idle-stop", "1")
    try:
        # (what, source, bitrate, real time): each query starts a stream of its own, running when playbin asks.
        rows = [("a 3-minute running stream, read as fast as it is made", "long.mp4", 2000000, False),
                ("a short running stream read in real time, 10 Mbit/s: more than the sockets hold", "short.mp4",
                 10 * 1024 * 1024, True)]
        for what, src, bitrate, sync in rows:
            query = f"src={src}&size=320x240&bitrate={bitrate}"
            code, out, err = finish(gst_play(server.url(query), sync), timeout=300)
            text = out.decode("utf-8", "replace")
            c.expect(code == 0 and 'Got EOS from element "playbin' in text,
                     f"{what}: playbin reaches EOS and exits 0 ({code}, {text[-300:]!r} {err[-3000:]!r})")
            line = response_line(server, query)
            st = stream_of(server.status(), src)
            stream_id = st["id"] if st else "?"
            data, status = file_stream(stream_file(server, stream_id))
            c.expect(f" 200 {len(data)} bytes " in line and f"({stream_id} started, ended: MARKER_STATUS_OK)" in line,
                     f"{what}: the server started the stream for it and logged its end, all {len(data)} bytes "
                     f"({line!r})")
            if sync:
                done = [i for i, l in enumerate(server.lines) if l.startswith(f"serve: {stream_id}: transcode: done")]
                at = server.lines.index(line) if line in server.lines else -1
                c.expect(done and at > done[0], f"{what}: the transcoding ended before the response did "
                                                f"(lines {done} and {at})")

        # A reader that takes the first block, then reads nothing until the transcoding has ended.
        query = "src=long.mp4&size=320x240&bitrate=1000000"
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        try:
            conn.request("GET", "/stream.ts?" + query)
            r = conn.getresponse()
            first = r.read(BLOCK)
            stream_id = r.getheader("X-Transcode-Stream")
            s = server.wait_status(lambda s: s["stream"] == stream_id and s["state"] != "running", timeout=120)
            c.expect(s["state"] == "done" and s["status"] == "MARKER_STATUS_OK",
                     f"a reader that stopped reading keeps its stream to the end past --idle-stop 1 "
                     f"({s['state']}, {s['status']})")
            c.expect(not any(f"stopped {stream_id}," in l for l in server.lines), "the log stops no stream")
            c.expect(response_line(server, query, timeout=0) == "",
                     "the response is still under way when the transcoding ends: the reader is behind")
            # http.client raises IncompleteRead where the chunked end is missing.
            got = first + r.read()
        finally:
            conn.close()
        data, status = file_stream(stream_file(server, stream_id))
        c.expect(got == data and status == STATUS_OK,
                 f"reading on, it gets every byte and the chunked end ({len(got)} of {len(data)} bytes)")
        line = response_line(server, query)
        c.expect("ended: MARKER_STATUS_OK" in line, f"and the log says the stream ended ({line!r})")
    finally:
        server.stop()


CASES = {"players": case_players, "seek": case_seek, "fault": case_fault, "hostile": case_hostile,
         "clients": case_clients, "script": case_script, "http": case_http, "streams": case_streams,
         "limits": case_limits, "deaths": case_deaths, "locale": case_locale, "interrupt": case_interrupt,
         "bounds": case_bounds, "gstreamer": case_gstreamer, "start": case_start}


def main(cases=CASES, name="serve"):
    """Runs the case the command line names out of `cases`; the HLS driver passes its own."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--java", required=True)
    parser.add_argument("--classpath", required=True)
    parser.add_argument("--libdir", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("case", choices=sorted(cases))
    args = parser.parse_args()
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    env = Env(args)
    checks = Checks(name + " " + args.case)
    try:
        cases[args.case](env, checks)
    except (subprocess.TimeoutExpired, subprocess.CalledProcessError, OSError, KeyError, ValueError,
            RuntimeError, json.JSONDecodeError, http.client.HTTPException) as e:
        checks.expect(False, f"ran to the end ({type(e).__name__}: {e})")
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
