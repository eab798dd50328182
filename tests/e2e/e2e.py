#!/usr/bin/env python3
"""End-to-end runs of the command-line program through the JVM, the JNI
library and the FFmpeg engine, on short clips made here with ffmpeg.

Each case runs in a scratch folder of its own and exits non-zero when a check
fails. Usage: e2e.py --java JAVA --classpath CP --libdir DIR --scratch DIR CASE [ARG]
"""

import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Checks, make_clip  # noqa: E402

TS_PACKET = 188
BLOCK = 140 * TS_PACKET
MARKER_FILL_PACKETS = 543
STATUS_OK = -6010
RUN_TIMEOUT = 90  # seconds; a hang fails the case

# Output frame size -> (video bitrate for the run, source shape) for the table.
RESOLUTION_RUNS = {
    "1280x720": 3000000,
    "854x480": 2000000,
    "800x480": 2000000,
    "720x480": 1800000,
    "640x480": 1500000,
    "424x240": 500000,
    "320x240": 300000,
}

# Injected fault -> the marker status it must end with.
FAULT_RUNS = [
    ("start:2:-4011", -6011),
    ("open:2:-4011", -6011),
    ("open:1:-4013", -6013),
    ("after:2:1:-4100", -6100),
    ("after:1:1:-4012", -6012),
    ("after:3:100:-4100", -6100),
    # An error without a reason must not end with the status of success.
    ("after:3:2:0", -6100),
    ("after:2:1:0", -6100),
    # The service itself ends: it aborts, or its confinement ends it.
    ("crash:after:3", -6100),
    ("forbidden:after:3", -6100),
]


class Env:
    def __init__(self, args):
        self.java = args.java
        self.classpath = args.classpath
        self.libdir = args.libdir
        self.scratch = args.scratch

    def path(self, name):
        return os.path.join(self.scratch, name)

    def cli(self, *args, fault=None, lang=None):
        # -y: the cases write their scratch outputs again, and the source as
        # its own destination is for the library to refuse.
        cmd = [self.java, f"-Djava.library.path={self.libdir}", "-cp", self.classpath,
               "com.oku.transcode.cli.TranscodeCli", "--quiet", "-y", *args]
        env = dict(os.environ)
        env.pop("OKU_TRANSCODER_FAULT", None)
        if fault:
            env["OKU_TRANSCODER_FAULT"] = fault
        if lang:
            env["LANG"] = env["LC_ALL"] = lang
        print("$", " ".join(cmd), f"(fault {fault})" if fault else "")
        run = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT, env=env)
        print(run.stderr.strip())
        return run


def make_words_only(path):
    """A file of subtitles alone: neither a picture nor a sound to make a stream of."""
    srt = path + ".srt"
    with open(srt, "w") as f:
        f.write("1\n00:00:00,000 --> 00:00:01,000\nnot a picture in sight\n")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", srt, path], check=True, timeout=60)
    return path


def probe(path):
    run = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", path],
                         capture_output=True, text=True, timeout=60)
    return json.loads(run.stdout or "{}"), run.stderr.strip()


def video_packets(path):
    run = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-of", "json",
                          "-show_entries", "packet=size,pts_time,flags", path],
                         capture_output=True, text=True, timeout=60, check=True)
    return json.loads(run.stdout).get("packets", [])


def decode_errors(path):
    run = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                         capture_output=True, text=True, timeout=120)
    return run.returncode, run.stderr.strip()


def first_frame_luma(path, width, height, at=1.0):
    run = subprocess.run(["ffmpeg", "-v", "error", "-ss", str(at), "-i", path, "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         capture_output=True, timeout=60, check=True)
    return run.stdout if len(run.stdout) == width * height else None


def column_mean(luma, width, height, x0, x1):
    total = 0
    for y in range(0, height, 4):
        row = luma[y * width + x0:y * width + x1]
        total += sum(row) / max(1, len(row))
    return total / len(range(0, height, 4))


def is_marker(packet):
    pid = ((packet[1] & 0x1F) << 8) | packet[2]
    return packet[0] == 0x47 and pid == 0x1FFF and packet[4:8] == b"TC\x01\x00"


def marker_tail(data):
    """(markers at the end, their statuses, stream bytes before them)."""
    count = 0
    statuses = set()
    end = len(data)
    while end >= TS_PACKET and is_marker(data[end - TS_PACKET:end]):
        statuses.add(struct.unpack_from("<i", data, end - TS_PACKET + 8)[0])
        end -= TS_PACKET
        count += 1
    return count, statuses, end


def check_stream_file(c, data, status, what):
    count, statuses, data_end = marker_tail(data)
    c.expect(len(data) % TS_PACKET == 0, f"{what}: whole packets ({len(data)} bytes)")
    c.expect(count == MARKER_FILL_PACKETS and statuses == {status},
             f"{what}: exactly one marker fill with status {status} at the end (found {count}, {statuses})")
    c.expect(all(data[i] == 0x47 for i in range(0, data_end, TS_PACKET)),
             f"{what}: the stream before the fill is whole TS packets")
    c.expect(not any(is_marker(data[i:i + TS_PACKET]) for i in range(0, data_end, TS_PACKET)),
             f"{what}: nothing but the one fill carries a marker")
    return data_end


def duration_of(path):
    info, _ = probe(path)
    return float(info.get("format", {}).get("duration", "nan"))


def case_resolution(env, c, size):
    width, height = (int(v) for v in size.split("x"))
    bitrate = RESOLUTION_RUNS[size]
    clip = make_clip(env.path("clip.mp4"))
    out, sink = env.path("out.ts"), env.path("sink.ts")
    run = env.cli("--size", size, "--bitrate", str(bitrate), "--sink", sink, clip, out)
    c.expect(run.returncode == 0, f"exit status 0 (got {run.returncode})")
    data = open(out, "rb").read()
    c.expect(open(sink, "rb").read() == data, "the blocks handed on equal the file")
    check_stream_file(c, data, STATUS_OK, "output")

    info, errors = probe(out)
    c.expect(errors == "", f"ffprobe reads it without errors ({errors!r})")
    streams = {s["codec_type"]: s for s in info.get("streams", [])}
    video, audio = streams.get("video", {}), streams.get("audio", {})
    c.expect(video.get("codec_name") == "h264", f"H.264 video ({video.get('codec_name')})")
    c.expect((video.get("width"), video.get("height")) == (width, height),
             f"frame {width}x{height} ({video.get('width')}x{video.get('height')})")
    c.expect(audio.get("codec_name") == "aac", f"AAC audio ({audio.get('codec_name')})")
    source, output = duration_of(clip), float(info["format"]["duration"])
    c.expect(abs(output - source) <= 0.05 * source, f"duration {output:.3f} s within 5 % of {source:.3f} s")
    packets = video_packets(out)
    measured = sum(int(p["size"]) for p in packets) * 8 / output
    c.expect(abs(measured - bitrate) <= 0.25 * bitrate,
             f"video bitrate {measured:.0f} within 25 % of {bitrate}")
    code, text = decode_errors(out)
    c.expect(code == 0 and text == "", f"decodes to the end without errors ({text[:200]!r})")

    # The 4:3 source keeps its shape: bars left and right where the frame is wider.
    luma = first_frame_luma(out, width, height)
    picture = 2 * round(height * 4 / 3 / 2)
    bar = (width - picture) // 2
    if c.expect(luma is not None, "a picture can be read back"):
        inner = column_mean(luma, width, height, bar + 8, width - bar - 8)
        c.expect(inner > 40, f"the picture is there (mean luma {inner:.0f})")
        if bar > 8:
            left = column_mean(luma, width, height, 0, bar - 4)
            right = column_mean(luma, width, height, width - bar + 4, width)
            c.expect(left < 20 and right < 20, f"black bars of {bar} px (luma {left:.0f}, {right:.0f})")


def case_seek(env, c):
    clip = make_clip(env.path("clip.mp4"), seconds=6)
    out, sink = env.path("out.ts"), env.path("sink.ts")
    run = env.cli("--size", "640x480", "--bitrate", "2000000", "--seek-at", "20", "--seek-to", "3000",
                  "--poll-ms", "5", "--sink", sink, clip, out)
    c.expect(run.returncode == 0, f"exit status 0 (got {run.returncode})")
    c.expect("seek answered" not in run.stderr, "the seek was accepted")
    data = open(out, "rb").read()
    c.expect(open(sink, "rb").read() == data, "the blocks handed on equal the restarted file")
    check_stream_file(c, data, STATUS_OK, "output")
    heads = [data[i:i + 4] for i in range(0, 3 * TS_PACKET, TS_PACKET)]
    c.expect(b"\x47\x40\x00\x10" in heads, "the file restarts with its own tables: a fresh PAT first")
    info, errors = probe(out)
    c.expect(errors == "", f"ffprobe reads it without errors ({errors!r})")
    start = float(info["format"]["start_time"])
    c.expect(abs(start - 3.0) <= 1.0, f"first timestamp {start:.3f} s is the new position 3 s")
    packets = video_packets(out)
    c.expect(bool(packets) and "K" in packets[0]["flags"], "a key frame first")
    played = float(info["format"]["duration"])
    source = duration_of(clip)
    c.expect(abs(played - (source - 3.0)) <= 0.05 * source,
             f"plays from there to the end ({played:.3f} s of the last {source - 3.0:.3f} s)")
    code, text = decode_errors(out)
    c.expect(code == 0 and text == "", f"decodes without errors ({text[:200]!r})")


def case_stop(env, c):
    clip = make_clip(env.path("clip.mp4"), seconds=6, size="640x480")
    out, sink = env.path("out.ts"), env.path("sink.ts")
    run = env.cli("--size", "1280x720", "--bitrate", "8000000", "--stop-at", "10", "--poll-ms", "5",
                  "--sink", sink, clip, out)
    c.expect(run.returncode == 0, f"exit status 0 (got {run.returncode})")
    c.expect("stopped as asked" in run.stderr, "stopped in the middle")
    data = open(out, "rb").read()
    c.expect(len(data) > 0 and len(data) % TS_PACKET == 0, f"whole packets ({len(data)} bytes)")
    c.expect(marker_tail(data)[0] == 0, "no marker fill")
    c.expect(open(sink, "rb").read() == data, "the blocks handed on equal the file")
    c.expect(duration_of(out) < duration_of(clip) * 0.9, "the file holds only a part of the source")


def case_faults(env, c):
    clip = make_clip(env.path("clip.mp4"), seconds=4)
    for fault, status in FAULT_RUNS:
        out = env.path("fault.ts")
        run = env.cli("--size", "320x240", "--bitrate", "1000000", clip, out, fault=fault)
        c.expect(run.returncode == 1, f"{fault}: exit status 1 (got {run.returncode})")
        c.expect("percent -1," in run.stderr, f"{fault}: getTranscodingPercent answered -1")
        data = open(out, "rb").read()
        data_end = check_stream_file(c, data, status, fault)
        ended = {"crash": "ended by signal 6 (Aborted)", "forbidden": "ended by signal 31 (Bad system call)"}
        fields = fault.split(":")
        if fields[0] in ended:
            c.expect(ended[fields[0]] in run.stderr, f"{fault}: the service {ended[fields[0]]}")
            # The stop that follows finds no client: said as such, not as a refusal.
            c.expect("refused to stop" not in run.stderr and "had already ended with the run" in run.stderr,
                     f"{fault}: the stop after the service's end says so")
        if fields[0] == "forbidden":
            named = "the transcoder service was stopped by its confinement at openat"
            c.expect(named in run.stderr, f"{fault}: the program shows the refused call: {named}")
        if "after" in fields:
            wanted = int(fields[fields.index("after") + 1]) * BLOCK
            c.expect(data_end >= wanted, f"{fault}: at least {wanted} bytes of stream first ({data_end})")


def services_of(pid):
    """The transcoder services the process pid has started and not reaped."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid and comm == "oku-transcoderd":
            found.append(int(entry))
    return found


def case_service(env, c):
    """kill -9 of the service in the middle of a run through the JVM."""
    clip = make_clip(env.path("clip.mp4"), seconds=8, size="640x480")
    out = env.path("out.ts")
    cmd = [env.java, f"-Djava.library.path={env.libdir}", "-cp", env.classpath,
           "com.oku.transcode.cli.TranscodeCli", "--quiet", "--size", "640x480", "--bitrate", "2000000",
           "--poll-ms", "10", clip, out]
    environ = dict(os.environ)
    environ.pop("OKU_TRANSCODER_FAULT", None)
    print("$", " ".join(cmd))
    jvm = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environ)
    services = []
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and jvm.poll() is None:
        services = services_of(jvm.pid)
        # The program's probe of the source has a service of its own for a
        # moment, beside the session's start.
        if len(services) == 1 and os.path.exists(out) and os.path.getsize(out) >= 4 * BLOCK:
            break
        time.sleep(0.01)
    c.expect(len(services) == 1, f"one service beside the JVM (found {services})")
    if len(services) != 1 or jvm.poll() is not None:
        jvm.kill()
        jvm.communicate()
        return
    with open(f"/proc/{jvm.pid}/maps") as f:
        jvm_maps = f.read()
    with open(f"/proc/{services[0]}/maps") as f:
        service_maps = f.read()
    c.expect("libavcodec" not in jvm_maps and "libx264" not in jvm_maps, "the JVM maps no FFmpeg library")
    c.expect("libavcodec" in service_maps, "the service does")
    os.kill(services[0], signal.SIGKILL)
    try:
        _, err = jvm.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        jvm.kill()
        _, err = jvm.communicate()
    print(err.strip())
    c.expect(jvm.returncode == 1, f"the JVM lives on and reports the failed run: exit status 1 (got {jvm.returncode})")
    c.expect("percent -1," in err, "getTranscodingPercent answered -1")
    data = open(out, "rb").read()
    data_end = check_stream_file(c, data, -6100, "killed service")
    c.expect(data_end >= 4 * BLOCK, f"the stream written before the kill is kept ({data_end} bytes)")
    c.expect(services_of(jvm.pid) == [], "no service left behind")
    again = env.path("again.ts")
    run = env.cli("--size", "640x480", "--bitrate", "2000000", clip, again)
    c.expect(run.returncode == 0, f"the next run transcodes: exit status 0 (got {run.returncode})")
    check_stream_file(c, open(again, "rb").read(), STATUS_OK, "the next run")
    status, errors = decode_errors(again)
    c.expect(status == 0 and not errors, f"the next run decodes without errors ({errors[:200]})")


def case_refusals(env, c):
    clip = make_clip(env.path("clip.mp4"), seconds=2)
    words = make_words_only(env.path("words.mkv"))
    garbage = env.path("garbage.mp4")
    with open(garbage, "wb") as f:
        f.write(os.urandom(4096))
    out = env.path("out.ts")
    rows = [
        (["/nonexistent/clip.mp4", out], 3, "start answered 4 TC_ERROR_MEDIA"),
        ([words, out], 3, "start answered 4 TC_ERROR_MEDIA"),
        ([garbage, out], 3, "start answered 4 TC_ERROR_MEDIA"),
        ([clip, env.path("missing-dir/out.ts")], 3, "start answered 6 TC_ERROR_FILE"),
        # What the library's table refuses is a wrong command line, found before any call.
        (["--size", "1920x1080", clip, out], 2, "--size: 1920x1080 is not one of 1280x720, "),
        (["--bitrate", "1000", clip, out], 2, "--bitrate: 1000 is out of range 262144..10485760"),
    ]
    for args, status, message in rows:
        run = env.cli(*args)
        c.expect(run.returncode == status and message in run.stderr,
                 f"{args[-2]}: {message} (exit {run.returncode}, expected {status})")
        if status == 2:
            c.expect("OKU-JNI" not in run.stderr and "answered" not in run.stderr, f"{args[-2]}: the library not asked")


def case_paths(env, c):
    """Paths as applications pass them: characters outside the Basic
    Multilingual Plane, and a destination that is the source itself."""
    clip = make_clip(env.path("clip.mp4"), seconds=2)
    odd_src = env.path("clip-\U0001F600.mp4")
    shutil.copyfile(clip, odd_src)
    odd_out = env.path("out-\U0001F600 \u00fc.ts")
    # The program's own file access (the follower) needs the JVM to spell
    # file names in UTF-8; the library does not depend on it.
    run = env.cli("--size", "320x240", "--bitrate", "500000", odd_src, odd_out, lang="C.UTF-8")
    c.expect(run.returncode == 0, f"a source and a destination named with U+1F600: exit 0 (got {run.returncode})")
    names = os.listdir(os.fsencode(env.scratch))
    c.expect(os.fsencode(odd_out).split(b"/")[-1] in names, "the destination has the file system's UTF-8 name")
    bad = [n for n in names if b"\xed\xa0" in n or b"\xed\xb8" in n]
    c.expect(not bad, f"no file named with surrogate sequences ({bad})")
    if os.path.exists(odd_out):
        check_stream_file(c, open(odd_out, "rb").read(), STATUS_OK, "non-BMP output")

    original = open(clip, "rb").read()
    link = env.path("same-clip.mp4")
    os.symlink(clip, link)
    for dest in (clip, link):
        run = env.cli(clip, dest)
        c.expect(run.returncode == 3 and "start answered 6 TC_ERROR_FILE" in run.stderr,
                 f"destination {os.path.basename(dest)} is the source: start answered 6 (exit {run.returncode})")
        c.expect(open(clip, "rb").read() == original, f"destination {os.path.basename(dest)}: the source is untouched")


CASES = {"paths": case_paths, "resolution": case_resolution, "seek": case_seek, "stop": case_stop, "faults": case_faults,
         "refusals": case_refusals, "service": case_service}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--java", required=True)
    parser.add_argument("--classpath", required=True)
    parser.add_argument("--libdir", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("arg", nargs="?")
    args = parser.parse_args()
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    env = Env(args)
    checks = Checks(args.case + (f" {args.arg}" if args.arg else ""))
    try:
        CASES[args.case](env, checks, *([args.arg] if args.arg else []))
    except (subprocess.TimeoutExpired, subprocess.CalledProcessError, OSError, KeyError, ValueError) as e:
        checks.expect(False, f"ran to the end ({type(e).__name__}: {e})")
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
