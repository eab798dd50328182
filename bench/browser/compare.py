#!/usr/bin/env python3
"""The browser bench's rounds (see browser_bench.sh): our server and the
restarting baseline, each fresh per page load, on 2 cores and on all; the
side-by-side table and the results block."""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import urllib.error
import urllib.request

import proctree

SIZE, BITRATE, SEGMENT_SECONDS = "640x480", 2000000, 2
# Seek targets, shares of the clip's duration: 70 % and 30 % fall on segment
# boundaries (84 and 36 s of 120), 57.5 % inside a segment (69 s), further
# from 36 s than the player buffers ahead.
TARGETS = (0.7, 0.3, 0.575)
# What a viewer should feel as at once, on the 2 cores of a small home server.
GOAL_FIRST_MS, GOAL_SEEK_MS, GOAL_RATIO = 300, 150, 0.3

p = argparse.ArgumentParser()
for name in ("--build", "--root", "--clip", "--work"):
    p.add_argument(name, required=True)
p.add_argument("--runs", type=int, default=5)
a = p.parse_args()
here = os.path.dirname(os.path.abspath(__file__))
# The watch page's files (OKU_BENCH_WEB: those of another tree).
web = os.environ.get("OKU_BENCH_WEB") or os.path.join(a.root, "java", "com", "oku", "transcode", "serve", "web")
if not all(os.path.isfile(os.path.join(web, f)) for f in ("hls.min.js", "watch.js", "watch.css")):
    print("\n=== RESULTS browser ===")
    print(f"| (12) browser: page load to the first frame, ours, median ms | not run: no watch page files in {web} "
          "| <= 300 |  |")
    print("=== END RESULTS ===")
    sys.exit(0)
jar = os.path.join(a.build, "java", "oku-transcoder.jar")
cli_jar = os.path.join(a.build, "java", "oku-transcoder-cli.jar")
java = ["java", f"-Djava.library.path={a.build}", "-cp", f"{jar}:{cli_jar}", "com.oku.transcode.cli.TranscodeCli"]
env = {k: v for k, v in os.environ.items() if not k.startswith("OKU_") or k in ("OKU_PLAYWRIGHT_DIR", "OKU_CHROMIUM")}
env["OKU_LOG_FILE"] = os.path.join(a.work, "library.log")
media = os.path.dirname(a.clip)
name = os.path.basename(a.clip)
duration = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", a.clip],
                                capture_output=True, text=True, check=True).stdout)
targets = [int(round(duration * share)) for share in TARGETS]
watch = f"/watch?src={name}&size={SIZE}&bitrate={BITRATE}"
cores_all = sorted(os.sched_getaffinity(0))
# The servers' two cores, and the browser's: the others.
CORE_SETS = {"2": ({0, 1}, set(cores_all) - {0, 1} or set(cores_all)), "all": (set(cores_all), set(cores_all))}
# Orphans of a server (a worker, a transcoder service, an ffmpeg) come back to this process.
proctree.adopt_orphans()


def serve_options():
    text = subprocess.run(java + ["serve", "--help"], env=env, capture_output=True, text=True).stdout
    return ["--segment-seconds", str(SEGMENT_SECONDS)] if "--segment-seconds" in text else []


class Server:
    """One server process, listening on a port of its own."""

    def __init__(self, which, cores, page=None):
        self.which = which
        self.folder = os.path.join(a.work, f"{which}-work")
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        if which == "ours":
            cmd = java + ["serve", "--listen", "127.0.0.1:0", "--root", media, "--work", self.folder] + OURS_OPTIONS
        else:
            cmd = [sys.executable, os.path.join(here, "baseline_server.py"), "--root", media, "--web", web,
                   "--work", self.folder, "--segment-seconds", str(SEGMENT_SECONDS)]
            if page:
                cmd += ["--page", page]
        self.log = open(os.path.join(a.work, f"{which}.log"), "a")
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                                     preexec_fn=lambda: os.sched_setaffinity(0, cores))
        self.port = None
        for raw in self.proc.stdout:
            m = re.match(rb"^serving on http://127\.0\.0\.1:(\d+)/", raw)
            if m:
                self.port = int(m.group(1))
                break
        if self.port is None:
            raise SystemExit(f"{which}: the server did not start (see {self.log.name})")
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self):
        left = proctree.descendants(self.proc.pid)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        # What it started and left behind, by the ids it had.
        for pid in left:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        for pid in left:
            while time.monotonic() < deadline:
                try:
                    if os.waitpid(pid, os.WNOHANG)[0] == pid:
                        break
                except ChildProcessError:
                    break  # not adopted by us: gone with its parent
                time.sleep(0.05)
            else:
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                except (ProcessLookupError, ChildProcessError):
                    pass
        self.log.close()


def measure(server, browser_cores):
    cmd = ["node", os.path.join(here, "measure.mjs"), "--page", server.url + watch,
           "--targets", ",".join(map(str, targets))]
    run = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300,
                         preexec_fn=lambda: os.sched_setaffinity(0, browser_cores))
    lines = [l for l in run.stdout.splitlines() if l.startswith("{")]
    if not lines:
        return {"first_frame_ms": None, "seeks": [], "errors": [f"measure.mjs: {run.stderr.strip()[-300:]}"]}
    return json.loads(lines[-1])


OURS_OPTIONS = serve_options()
# Our server's watch page, for the baseline to serve as it is (but for the viewer it names).
page_file = os.path.join(a.work, "watch-page.html")
probe = Server("ours", set(cores_all))
try:
    page_html = urllib.request.urlopen(probe.url + watch, timeout=30).read().decode()
except urllib.error.HTTPError as e:
    page_html = None
    print(f"browser: our server answers {e.code} for /watch: ours is not measured, the baseline serves a stand-in "
          "of the page", file=sys.stderr)
finally:
    probe.stop()
if page_html is not None:
    with open(page_file, "w") as f:
        f.write(page_html)
servers = ["ours", "baseline"] if page_html is not None else ["baseline"]

results = {(w, c): [] for w in servers for c in CORE_SETS}
for cores, (server_cores, browser_cores) in CORE_SETS.items():
    for rep in range(a.runs):
        order = servers if rep % 2 == 0 else servers[::-1]
        for which in order:
            server = Server(which, server_cores, page_file if page_html is not None else None)
            try:
                r = measure(server, browser_cores)
            finally:
                server.stop()
            results[(which, cores)].append(r)
            seeks = ", ".join(f"{s['target']} s: {s['ms']:.0f} ms" for s in r["seeks"])
            print(f"browser: {cores} cores, round {rep + 1}, {which}: first frame "
                  f"{r['first_frame_ms'] if r['first_frame_ms'] is None else round(r['first_frame_ms'])} ms; "
                  f"seeks {seeks or 'none'}{'; ' + '; '.join(r['errors']) if r['errors'] else ''}", file=sys.stderr)

with open(os.path.join(a.work, "results.json"), "w") as f:
    json.dump({f"{w} {c}": v for (w, c), v in results.items()}, f, indent=1)


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def figures(which, cores):
    rs = results.get((which, cores), [])
    seeks = [s for r in rs for s in r["seeks"]]
    return {
        "first": med([r["first_frame_ms"] for r in rs]),
        "seek": med([s["ms"] for s in seeks]),
        "per_target": {t: med([s["ms"] for s in seeks if s["target"] == t]) for t in targets},
        "settle": med([s["settle_ms"] for s in seeks]),
        "seeks": len(seeks),
        "nudged": sum(1 for s in seeks if s.get("nudged_to")),
        "complete": sum(1 for r in rs if r["first_frame_ms"] is not None and len(r["seeks"]) == len(targets)
                        and all(s["played_on"] for s in r["seeks"]) and not r["errors"]),
        "runs": len(rs),
    }


def ms(v):
    return "n/a" if v is None else f"{v:.0f}"


def ratio(x, y):
    return None if x is None or y is None or y == 0 else x / y


def rt(v):
    return "n/a" if v is None else f"{v:.2f}"


fig = {(w, c): figures(w, c) for w in ("ours", "baseline") for c in CORE_SETS}
print(f"\nWatching in the browser, {name} to {SIZE} at {BITRATE // 1000} kbit/s, segments of {SEGMENT_SECONDS} s, "
      f"{a.runs} page loads per server and core set; medians, ms:\n")
print("| measure | cores | ours | restarting ffmpeg | ours / restarting |")
print("| --- | --- | --- | --- | --- |")
for cores in CORE_SETS:
    o, b = fig[("ours", cores)], fig[("baseline", cores)]
    rows = [("page load to the first frame", o["first"], b["first"]),
            ("seek to the first frame there (all seeks)", o["seek"], b["seek"])]
    rows += [(f"seek to {t} s ({round(100 * t / duration)} %)", o["per_target"][t], b["per_target"][t]) for t in targets]
    rows += [("the page's settling pause before the video seeks", o["settle"], b["settle"])]
    for label, x, y in rows:
        print(f"| {label} | {cores} | {ms(x)} | {ms(y)} | {rt(ratio(x, y))} |")
    print(f"| page loads that showed every frame and played on, no error | {cores} | {o['complete']}/{o['runs']} | "
          f"{b['complete']}/{b['runs']} | |")
    print(f"| seeks the player moved on by itself over a hole before the first frame | {cores} | "
          f"{o['nudged']}/{o['seeks']} | {b['nudged']}/{b['seeks']} | |")

# Where the time went, from the browser's timing of the segment requests.
PHASES = (("to_request_ms", "to the segment's request"), ("server_ms", "the server's answer (to its first byte)"),
          ("transfer_ms", "its transfer"), ("to_frame_ms", "from its end to the frame shown (less than 0: before its end)"))
print("\nWhere the time goes (medians, ms): the first segment's request after the page load, and the request of "
      "the position's segment after a seek:\n")
print("| phase | cores | ours, load | restarting, load | ours, seek | restarting, seek |")
print("| --- | --- | --- | --- | --- | --- |")
for cores in CORE_SETS:
    for key, label in PHASES:
        cells = []
        for kind in ("first", "seek"):
            for which in ("ours", "baseline"):
                rs = results.get((which, cores), [])
                if kind == "first":
                    values = [r["first_phases"][key] for r in rs if r.get("first_phases")]
                else:
                    values = [s["phases"][key] for r in rs for s in r["seeks"] if s.get("phases")]
                cells.append(ms(med(values)))
        print(f"| {label} | {cores} | {cells[0]} | {cells[1]} | {cells[2]} | {cells[3]} |")

verdict = lambda ok: "met" if ok else "MISSED"
check = lambda v, goal: "n/a" if v is None else verdict(v <= goal)
rows = []
for cores in CORE_SETS:
    o, b = fig[("ours", cores)], fig[("baseline", cores)]
    if "ours" not in servers:
        rows.append(f"| (12) browser, {cores} cores: ours | not run: our server has no /watch | <= {GOAL_FIRST_MS} ms |  |")
        continue
    rows.append(f"| (12) browser, {cores} cores: page load to the first frame, ours, median ms | {ms(o['first'])} | "
                f"<= {GOAL_FIRST_MS} | {check(o['first'], GOAL_FIRST_MS)} |")
    rows.append(f"| (12) browser, {cores} cores: seek to the first frame at the new position, ours, median ms | "
                f"{ms(o['seek'])} | <= {GOAL_SEEK_MS} | {check(o['seek'], GOAL_SEEK_MS)} |")
    r = ratio(o["seek"], b["seek"])
    rows.append(f"| (12) browser, {cores} cores: seek to the first frame, ours / the restarting ffmpeg server | "
                f"{rt(r)} | <= {GOAL_RATIO} | {check(r, GOAL_RATIO)} |")
    rows.append(f"| (12) browser, {cores} cores: page loads complete (every frame shown, played on, no error), ours | "
                f"{o['complete']}/{o['runs']} | all | {verdict(o['complete'] == o['runs'])} |")
for cores in CORE_SETS:
    o, b = fig[("ours", cores)], fig[("baseline", cores)]
    rows.append(f"| browser, {cores} cores: page load to the first frame, restarting ffmpeg, median ms | {ms(b['first'])} | info |  |")
    rows.append(f"| browser, {cores} cores: seek to the first frame, restarting ffmpeg, median ms | {ms(b['seek'])} | info |  |")
    rows.append(f"| browser, {cores} cores: first frame, ours / restarting ffmpeg | {rt(ratio(o['first'], b['first']))} | info |  |")
    rows.append(f"| browser, {cores} cores: page loads complete, restarting ffmpeg | {b['complete']}/{b['runs']} | info |  |")
print("\n=== RESULTS browser ===")
print("\n".join(rows))
print("=== END RESULTS ===")
