"""What the Python test drivers share: a tally of checks that prints each as
it is made, and test clips made with Debian's ffmpeg."""

import subprocess


class Checks:
    def __init__(self, case):
        self.case = case
        self.passed = 0
        self.failed = 0

    def expect(self, ok, what):
        if ok:
            self.passed += 1
            print(f"ok   {what}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {what}", flush=True)
        return ok

    def finish(self):
        """The exit status: non-zero when a check failed or none was made."""
        print(f"{self.case}: {self.passed} passed, {self.failed} failed")
        return 1 if self.failed or not self.passed else 0


def make_clip(path, seconds=4, size="320x240", rate=25, audio=True):
    """A test picture (and a tone) in H.264 and AAC."""
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}"]
    if audio:
        cmd += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "aac"]
    cmd += ["-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-shortest", path]
    subprocess.run(cmd, check=True, timeout=120)
    return path
