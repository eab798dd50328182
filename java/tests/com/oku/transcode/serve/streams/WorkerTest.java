package com.oku.transcode.serve.streams;

import com.oku.transcode.Check;
import com.oku.transcode.cli.WarmStart;

import java.util.List;

/** A worker's parts without a process: its figures line, how its end is told, and its arguments' line. */
public final class WorkerTest {
    public static void main(String[] args) {
        Check c = new Check("WorkerTest", 60);
        FiguresLine f = FiguresLine.parse("elapsed_ms=12 percent=40 bytes=26320 expected_bytes=900000 state=running "
                + "restarts=1 seek_ms=9000 status=MARKER_STATUS_OK", 0, -1, 0);
        c.equal(new FiguresLine("running", 26320, 40, 1, 900_000, 12, "MARKER_STATUS_OK", true, null, null), f,
                "a worker's line, key by key");
        c.equal("MARKER_STATUS_OK", f.endStatus(), "its end status");
        FiguresLine kept = FiguresLine.parse("state=running bytes=x9 restarts= expected_bytes=-7 elapsed_ms=1234567890123456789",
                3, 500, 77);
        c.equal(new FiguresLine("running", 0, 0, 3, -7, 77, null, false, null, null), kept,
                "numbers it cannot read keep the last ones (the bytes 0)");
        FiguresLine refused = FiguresLine.parse("elapsed_ms=0 state=failed status=none call=start result=TC_ERROR_MEDIA",
                0, -1, 0);
        c.that(refused.last() && refused.endStatus() == null && "start".equals(refused.call())
                && "TC_ERROR_MEDIA".equals(refused.result()), "a refusal's last line: " + refused);
        c.equal("ended: signal 9", StartRefusal.exitWords(137), "a worker killed by SIGKILL");
        c.equal("ended: exit status 3", StartRefusal.exitWords(3), "a worker's exit status");
        List<List<String>> lines = List.of(List.of("--size", "640x480", "--", "/media/a film.mp4", "/w/stream-1.ts"),
                List.of("a\\b", "new\nline", "", "x\\s"), List.of());
        for (List<String> a : lines) {
            String line = WarmStart.encode(a);
            c.that(!line.contains("\n"), "a warm worker's arguments are one line: " + line);
            c.equal(a, List.of(WarmStart.decode(line)), "and read back as they were: " + line);
        }
        c.finish();
    }
}
