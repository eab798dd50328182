package com.oku.transcode.cli;

import com.oku.transcode.Check;
import com.oku.transcode.TestProgress;
import com.oku.transcode.TranscodeSession.State;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.Map;

/**
 * What the program shows: the figures from the polls, the bar's line, the
 * key=value lines, the library's lines above the bar, the log plan and the
 * source's duration when it cannot be probed.
 */
public final class DisplayTest {
    static Figures.Snapshot snap(State state, int percent, long bytes, long expected, long elapsed, double speed,
                                 double rate, long eta) {
        return new Figures.Snapshot(state, percent, bytes, expected, elapsed, speed, rate, eta, -1);
    }

    /** A bar's line for a terminal of each width: never up to the last column, the least useful fields gone first. */
    static void widths(Check c) {
        Figures.Snapshot running = snap(State.STARTED, 64, 1_740_000, 2_714_532, 600, 10, 2.85, 300);
        String full = ProgressBar.line(running, 200);
        c.equal("[##########......]  64% 1.74 of ~2.71 MB  0:00.6  10x  2.85 MB/s  ETA 0:00.3", full,
                "a wide terminal: the whole bar");
        c.equal(full, ProgressBar.line(running), "80 columns take it whole");
        // columns, what must be there, what must not
        Object[][] rows = {
            {72, new String[] {"  64% ", "1.74 of ~2.71 MB", "0:00.6", "10x", "2.85 MB/s", "ETA 0:00.3"}, new String[] {}},
            {60, new String[] {"  64% ", "1.74 of ~2.71 MB", "0:00.6", "10x", "ETA 0:00.3"}, new String[] {"MB/s"}},
            {52, new String[] {"  64% ", "1.74 of ~2.71 MB", "0:00.6", "ETA 0:00.3"}, new String[] {"MB/s", "10x"}},
            {45, new String[] {"  64% ", "1.74 of ~2.71 MB", "ETA 0:00.3"}, new String[] {"MB/s", "10x", "0:00.6"}},
            {40, new String[] {"  64% ", "ETA 0:00.3"}, new String[] {"MB/s", "10x", "0:00.6", "of ~"}},
            {30, new String[] {"  64% ", "ETA 0:00.3"}, new String[] {"MB/s", "10x", "0:00.6", "MB"}},
            {16, new String[] {"  64%"}, new String[] {"ETA", "MB"}},
            {8, new String[] {"64%"}, new String[] {"[", "ETA"}},
            {2, new String[] {" "}, new String[] {"%"}},
        };
        int widest = -1;
        for (Object[] row : rows) {
            int columns = (Integer) row[0];
            String line = ProgressBar.line(running, columns);
            c.that(line.length() < columns, columns + " columns: " + line.length() + " wide, '" + line + "'");
            for (String wanted : (String[]) row[1]) c.that(line.contains(wanted), columns + " columns keep '" + wanted + "'");
            for (String gone : (String[]) row[2]) c.that(!line.contains(gone), columns + " columns drop '" + gone + "'");
            int bar = line.startsWith("[") ? line.indexOf(']') - 1 : 0;
            c.that(bar == 0 || bar >= ProgressBar.MIN_WIDTH && bar <= ProgressBar.WIDTH,
                    columns + " columns: a bar of " + bar + " cells");
            if (widest >= 0 && line.length() > 8) {
                // Narrower, it is the bar that gives way first, down to its least.
                c.that(bar <= widest || !line.contains("MB/s"), columns + " columns: the bar is no wider than on a "
                        + "wider terminal while every field is kept");
            }
            widest = bar;
        }
        // The bar shrinks before any field goes.
        String shorter = ProgressBar.line(running, full.length() - 3);
        c.that(shorter.contains("2.85 MB/s") && shorter.startsWith("[" + "#".repeat(7) + ".....]"),
                "a few columns short: the same fields, a shorter bar: " + shorter);
        for (int columns = 1; columns <= 120; columns++) {
            if (ProgressBar.line(running, columns).length() >= Math.max(2, columns)) {
                c.that(false, "every width from 1 to 120 stays off the last column (" + columns + ")");
                return;
            }
        }
        c.that(true, "every width from 1 to 120 stays off the last column");
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("DisplayTest", 30);
        File dir = new File(args[0]);
        dir.mkdirs();

        // Figures: a 10 s source, 2.7 MB expected.
        Figures f = new Figures(10.0);
        Figures.Snapshot half = f.of(TestProgress.of(State.STARTED, 50, 1_350_000, 2_700_000, 0, 1000));
        c.that(Math.abs(half.speed() - 5.0) < 1e-9, "half of a 10 s source in 1 s: 5x real time (" + half.speed() + ")");
        c.that(Math.abs(half.megabytesPerSecond() - 1.35) < 1e-9, "1.35 MB in 1 s: 1.35 MB/s");
        c.equal(1000L, half.etaMillis(), "as much again to go: 1 s left");
        Figures.Snapshot early = f.of(TestProgress.of(State.STARTED, 0, 26_320, 2_700_000, 0, 50));
        c.that(Double.isNaN(early.speed()) && early.etaMillis() == -1, "no rates from the first 50 ms");
        // A seek to 5 s: the count starts again, and half the source is left.
        f.seeking(5000);
        f.of(TestProgress.of(State.STARTED, 0, 0, 2_700_000, 1, 2000));
        Figures.Snapshot after = f.of(TestProgress.of(State.STARTED, 25, 675_000, 2_700_000, 1, 2500));
        c.that(Math.abs(after.speed() - 5.0) < 1e-9, "after the seek, the rate of the new stretch: " + after.speed());
        c.equal(500L, after.etaMillis(), "and the time left to the end of the source from 5 s");
        c.equal(50, after.positionPercent(), "2.5 s done of the 5 s from the seek's position: 50 % of the source to do");
        c.equal(50, after.shownPercent(), "and the bar shows that, not the library's 25");
        c.that(ProgressView.KeyValue.line(after).contains(" percent=25 position_percent=50 "),
                "the key=value line keeps the library's percent beside it: " + ProgressView.KeyValue.line(after));
        Figures.Snapshot late = f.of(TestProgress.of(State.STARTED, 49, 1_323_000, 2_700_000, 1, 2980));
        c.equal(98, late.positionPercent(), "near the end of the source, near 100 %, the library's percent at 49");
        c.that(late.etaMillis() >= 0 && late.etaMillis() < 100, "and little time left: " + late.etaMillis());
        Figures.Snapshot end = f.of(TestProgress.of(State.COMPLETED, 101, 1_350_000, 1_350_000, 1, 3000));
        c.equal(100, end.positionPercent(), "done: 100 % of the source to do");
        c.that(Math.abs(end.speed() - 5.0) < 1e-9,
                "at the end the actual size replaces the estimate, but the speed keeps to the estimate: " + end.speed());
        c.equal(100, end.shownPercent(), "a completed bar is full");
        c.equal(0, f.of(TestProgress.of(State.STARTED, 31, 0, 2_700_000, 2, 3100)).shownPercent(),
                "right after a seek, with the file empty, the bar is empty whatever the library's old percent");
        c.equal(7500L, after.outTimeMillis(), "after the seek to 5 s, 25 % of the 10 s source: the output is at 7.5 s");
        c.equal(10_000L, end.outTimeMillis(), "and the source's end once done");
        c.equal(100, end.percent(), "a completed run's percent is 100, not the library's 101");

        // A stop: the library then answers 101; the bar and the key=value lines say where it stood.
        Figures g = new Figures(8.0);
        g.of(TestProgress.of(State.STARTED, 12, 300_000, 2_500_000, 0, 400));
        Figures.Snapshot before = g.of(TestProgress.of(State.STARTED, 41, 1_025_000, 2_500_000, 0, 900));
        Figures.Snapshot stopped = g.of(TestProgress.of(State.STOPPED, 101, 1_050_000, 2_500_000, 0, 950));
        c.equal(41, stopped.percent(), "a stopped run keeps the percent it had reached");
        c.equal(41, stopped.shownPercent(), "and its bar is not full");
        c.equal(Math.round(0.41 * 8000), stopped.outTimeMillis(), "nor its media time the source's end");
        c.equal(before.outTimeMillis(), stopped.outTimeMillis(), "the media time of the last poll before the stop");
        c.that(ProgressBar.line(stopped).startsWith("[######..........]  41% 1.05 MB "), "its last bar: "
                + ProgressBar.line(stopped));
        c.that(ProgressView.KeyValue.line(stopped).contains(" percent=41 ")
                && ProgressView.KeyValue.line(stopped).endsWith("state=stopped restarts=0 seek_ms=N/A"), "its last key=value line: "
                + ProgressView.KeyValue.line(stopped));
        Figures.Snapshot failedRun = g.of(TestProgress.of(State.FAILED, -1, 1_100_000, 2_500_000, 0, 1000));
        c.equal(-1, failedRun.percent(), "a failed run answers -1");
        c.equal(before.outTimeMillis(), failedRun.outTimeMillis(), "with the media time it had reached");

        Figures unknown = new Figures(Double.NaN);
        Figures.Snapshot u = unknown.of(TestProgress.of(State.STARTED, 50, 1_350_000, 2_700_000, 0, 1000));
        c.that(Double.isNaN(u.speed()) && u.megabytesPerSecond() > 0 && u.etaMillis() == 1000,
                "a source of unknown duration: no x real time, but MB/s and time left");
        c.equal(-1L, u.outTimeMillis(), "and no media time");
        c.equal(-1, u.positionPercent(), "nor a position percent");
        c.equal(50, u.shownPercent(), "the bar then shows the library's percent");
        widths(c);

        String running = ProgressBar.line(snap(State.STARTED, 97, 2_630_000, 2_714_532, 7_000, 3.1, 0.38, 300));
        c.that(running.contains(" 97% 2.63 of ~2.71 MB") && running.contains("0:07.0") && running.contains("3.1x")
                && running.contains("0.38 MB/s") && running.contains("ETA 0:00.3"), "a running bar: " + running);
        String done = ProgressBar.line(snap(State.COMPLETED, 101, 2_801_388, 2_801_388, 3_200, 3.1, 0.88, 0));
        c.that(done.contains("100% 2.80 MB ") && !done.contains("~") && !done.contains("ETA"), "the last bar: " + done);
        String huge = ProgressBar.line(snap(State.STARTED, 99, 4_400_000_000L, 9_990_000_000L, 359_999_000, 999.0,
                999.0, 359_999_000));
        c.that(huge.contains("4.40 of ~9.99 GB") && huge.contains("ETA 99:59:59"), "sizes past 4 GiB: " + huge);
        String mixed = ProgressBar.line(snap(State.STARTED, 80, 999_000_000L, 1_250_000_000L, 60_000, 2, 16, 15_000));
        c.that(mixed.contains("999.00 MB of ~1.25 GB"), "a unit each when they differ: " + mixed);
        c.that(huge.length() < 80, "the widest bar fits 80 columns (" + huge.length() + ")");

        String kv = ProgressView.KeyValue.line(new Figures.Snapshot(State.STARTED, 42, 1_160_000, 2_714_532, 1234, 2.5,
                0.94, 1700, 4200, 2, 9000));
        c.equal("elapsed_ms=1234 percent=42 position_percent=N/A bytes=1160000 expected_bytes=2714532 out_time_ms=4200 "
                + "speed=2.500 mb_per_s=0.940 eta_ms=1700 state=running restarts=2 seek_ms=9000", kv, "a key=value line");
        String kvUnknown = ProgressView.KeyValue.line(snap(State.FAILED, -1, 0, -1, 5, Double.NaN, Double.NaN, -1));
        c.that(kvUnknown.contains("speed=N/A") && kvUnknown.contains("eta_ms=N/A") && kvUnknown.contains("out_time_ms=N/A")
                && kvUnknown.endsWith("state=failed restarts=0 seek_ms=N/A"),
                "unknown figures: " + kvUnknown);

        // On a terminal: redrawn in place; messages and the library's lines above the bar.
        ByteArrayOutputStream screen = new ByteArrayOutputStream();
        ProgressBar bar = new ProgressBar(new PrintStream(screen, true, StandardCharsets.UTF_8), true,
                Terminal.Columns.fixed(80));
        bar.show(snap(State.STARTED, 10, 300_000, 2_700_000, 500, 1, 0.6, 4000));
        bar.libraryLine("library: E OKU-JNI: File already opened! Now deleting...");
        bar.show(snap(State.STARTED, 20, 600_000, 2_700_000, 900, 1, 0.6, 3000));
        bar.end();
        String drawn = screen.toString(StandardCharsets.UTF_8);
        String[] rows = drawn.split(System.lineSeparator(), -1);
        c.equal(3, rows.length, "two rows and the end: " + rows.length);
        String row0 = rows[0].substring(rows[0].lastIndexOf('\r') + 1);
        c.that(row0.startsWith("library: E OKU-JNI: File already opened!") && !row0.contains("["),
                "the library's line stands on a row of its own: '" + row0.trim() + "'");
        c.that(rows[0].length() - rows[0].lastIndexOf('\r') - 1 >= ProgressBar.line(
                        snap(State.STARTED, 10, 300_000, 2_700_000, 500, 1, 0.6, 4000)).length(),
                "it wipes the whole bar it is written over");
        String row1 = rows[1].substring(rows[1].lastIndexOf('\r') + 1);
        c.that(row1.startsWith("[###.") && row1.contains(" 20% "), "the bar is redrawn below it: " + row1.trim());
        c.that(drawn.chars().filter(ch -> ch == '\r').count() >= 3, "redrawn with carriage returns");

        // What came from outside reaches the terminal without its control
        // characters: a forged entry, a window title, a screen clear, a CSI.
        c.equal("a\\x0ab\\x1b]0;t\\x07\\x1b[2J\\x9b", ProgressView.printable("a\nb\u001b]0;t\u0007\u001b[2J\u009b"),
                "control characters shown as \\xNN");
        c.equal("plain \u00e9t\u00e9 \ud83d\ude00", ProgressView.printable("plain \u00e9t\u00e9 \ud83d\ude00"),
                "other text as it is");
        ByteArrayOutputStream hostile = new ByteArrayOutputStream();
        ProgressBar escaping = new ProgressBar(new PrintStream(hostile, true, StandardCharsets.UTF_8), true,
                Terminal.Columns.fixed(80));
        escaping.show(snap(State.STARTED, 10, 300_000, 2_700_000, 500, 1, 0.6, 4000));
        escaping.libraryLine("library: E OKU-TRANSCODERD: \u001b]0;owned\u0007\u001b[2J");
        escaping.message("cannot open /tmp/\u001b[31mred");
        escaping.end();
        String written = hostile.toString(StandardCharsets.UTF_8);
        c.that(written.indexOf('\u001b') < 0 && written.indexOf('\u0007') < 0,
                "the bar's view writes no escape or bell of the library's or a path's");
        c.that(written.contains("\\x1b]0;owned\\x07") && written.contains("/tmp/\\x1b[31mred"), "but shows them escaped");

        // Elsewhere: a line per tenth, no carriage return.
        ByteArrayOutputStream log = new ByteArrayOutputStream();
        ProgressBar lines = new ProgressBar(new PrintStream(log, true, StandardCharsets.UTF_8), false,
                Terminal.Columns.fixed(80));
        for (int p = 0; p <= 100; p += 2) lines.show(snap(State.STARTED, p, p * 10_000L, 1_000_000, p * 10L, 1, 1, 1));
        String text = log.toString(StandardCharsets.UTF_8);
        c.that(text.indexOf('\r') < 0, "lines mode writes no carriage return");
        c.equal(11, text.split(System.lineSeparator()).length, "one line per tenth");

        // SIGINT or SIGTERM: every view ends with its last line, and writes nothing after it.
        Figures.Snapshot at = snap(State.STARTED, 30, 800_000, 2_700_000, 1500, 1, 0.6, 3000);
        Figures.Snapshot cut = new Figures.Snapshot(State.STOPPED, 30, 812_000, 2_700_000, 1500, 1, 0.6, -1, 3000, 0, -1, 30);
        String said = "transcode: interrupted at 30% after 1.5 s: 812000 bytes (0.81 MB)";
        Object[][] views = {
            // mode, the last line
            {Arguments.ProgressMode.BAR, said},
            {Arguments.ProgressMode.LINES, said},
            {Arguments.ProgressMode.KV, ProgressView.KeyValue.line(cut) + " status=none interrupted=1"},
            {Arguments.ProgressMode.NONE, said},
        };
        for (Object[] row : views) {
            ByteArrayOutputStream got = new ByteArrayOutputStream();
            ProgressView view = ProgressView.of((Arguments.ProgressMode) row[0],
                    new PrintStream(got, true, StandardCharsets.UTF_8), Terminal.Columns.fixed(80), true);
            view.show(at);
            view.interrupted(cut);
            view.show(at);
            view.note("done in 2.0 s");
            view.message("failed after 2.0 s");
            view.finished(cut, "MARKER_STATUS_OK", "");
            view.end();
            String[] all = got.toString(StandardCharsets.UTF_8).split("[\r\n]+");
            c.equal(row[1], all[all.length - 1], row[0] + ": the interrupted line is the last");
            c.that(ProgressView.KeyValue.line(cut).contains(" state=stopped "), row[0] + ": state=stopped");
        }
        ByteArrayOutputStream shownOut = new ByteArrayOutputStream();
        ByteArrayOutputStream fileOut = new ByteArrayOutputStream();
        ProgressView withFile = new ProgressView.WithFile(ProgressView.of(Arguments.ProgressMode.LINES,
                new PrintStream(shownOut, true, StandardCharsets.UTF_8), Terminal.Columns.fixed(80)),
                new PrintStream(fileOut, true, StandardCharsets.UTF_8));
        withFile.show(at);
        withFile.interrupted(cut);
        withFile.show(at);
        String[] fileLines = fileOut.toString(StandardCharsets.UTF_8).split("\n");
        c.equal(ProgressView.KeyValue.line(cut) + " status=none interrupted=1", fileLines[fileLines.length - 1],
                "--progress-file: the file's last line says state=stopped");
        c.that(shownOut.toString(StandardCharsets.UTF_8).endsWith(said + System.lineSeparator()),
                "and stderr the interrupted line");
        // A program reads the progress file as it grows: a line when the figures change, not one per poll.
        ByteArrayOutputStream polled = new ByteArrayOutputStream();
        ProgressView changes = new ProgressView.WithFile(ProgressView.of(Arguments.ProgressMode.NONE,
                new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8), Terminal.Columns.fixed(80)),
                new PrintStream(polled, true, StandardCharsets.UTF_8));
        Figures.Snapshot[] polls = {
            snap(State.STARTED, 30, 800_000, 2_700_000, 1500, 1, 0.6, 3000),
            snap(State.STARTED, 30, 800_000, 2_700_000, 1505, 1.1, 0.61, 2990),   // only the clock moved
            snap(State.STARTED, 31, 826_320, 2_700_000, 1510, 1.1, 0.61, 2980),
            snap(State.STARTED, 31, 826_320, 2_700_000, 1515, 1.1, 0.61, 2970),
        };
        for (Figures.Snapshot p : polls) changes.show(p);
        changes.finished(polls[3], "MARKER_STATUS_OK", "");
        String[] fileWritten = polled.toString(StandardCharsets.UTF_8).split("\n");
        c.equal(java.util.List.of(ProgressView.KeyValue.line(polls[0]), ProgressView.KeyValue.line(polls[2]),
                        ProgressView.KeyValue.line(polls[3]) + " status=MARKER_STATUS_OK"),
                java.util.List.of(fileWritten), "--progress-file: a line when the figures change, and the last line");
        ByteArrayOutputStream quiet = new ByteArrayOutputStream();
        ProgressView silent = ProgressView.of(Arguments.ProgressMode.NONE, new PrintStream(quiet, true, StandardCharsets.UTF_8),
                Terminal.Columns.fixed(80), true);
        silent.note("seek to 3000 ms");
        silent.message("start answered 4 TC_ERROR_MEDIA");
        c.equal("transcode: start answered 4 TC_ERROR_MEDIA" + System.lineSeparator(), quiet.toString(StandardCharsets.UTF_8),
                "--quiet: errors only");

        // DESTINATION's name: what the extension names, and what a FIFO or a device is.
        String[][] containers = {{"out.ts", null}, {"out.mp4", ".mp4"}, {"OUT.MKV", ".MKV"}, {"a.mov", ".mov"},
                                 {"a.avi", ".avi"}, {"a.webm", ".webm"}, {"a.m2ts", null}, {"mp4", null}};
        for (String[] row : containers) c.equal(row[1], RunFiles.otherContainer(row[0]), "the extension of " + row[0]);
        c.equal("a device", RunFiles.notAFile("/dev/null"), "/dev/null is a device");
        c.equal(null, RunFiles.notAFile(new File(dir, "not-there.ts").getPath()), "a new name is a file to be");
        c.equal(null, RunFiles.notAFile(dir.getPath()), "a folder is the library's to refuse");
        File fifo = new File(dir, "fifo");
        fifo.delete();
        Process mk = new ProcessBuilder("mkfifo", fifo.getPath()).inheritIO().start();
        c.equal(0, mk.waitFor(), "mkfifo");
        c.equal("a FIFO", RunFiles.notAFile(fifo.getPath()), "a FIFO is one");
        Arguments.Options names = Arguments.parse(new String[] {"--sink", "s\uFFFDnk.ts", "in.mp4", "out.ts"});
        c.equal("--sink", RunFiles.unspellable(names), "a name with a replacement character cannot be spelled");
        c.equal(null, RunFiles.unspellable(Arguments.parse(new String[] {"in.mp4", "out.ts"})), "ASCII names can");

        // The library's log lines, as the client stand-in writes them: what
        // went wrong is shown, what an ordinary seek, stop or end logs only
        // with --verbose.
        String[][] library = {
            // line as logged, shown without --verbose, shown with it
            {"E OKU-JNI: File already opened! Now deleting...", null, "="},
            {"E OKU-JNI: seek success to 0 byte", null, "="},
            {"E OKU-JNI: ### waiting MEDIA_TRANSCODER_SEEK_COMPLETE, ignoring DATA", null, "="},
            {"E OKU-JNI: notify(MEDIA_TRANSCODER_COMPLETE) : a seek is outstanding, the end of the earlier position "
                + "ignored", null, "="},
            {"E OKU-JNI: File already opened! Now closing...", null, "="},
            {"W OKU-JNI: stop( ) : transcoder already stopped (state=1)", null, "="},
            {"E OKU-JNI: Now closing file...", null, "="},
            {"E OKU-JNI: seek fail to 0 byte", "=", "="},
            {"E OKU-JNI: seek success to 4096 byte", "=", "="},
            {"E OKU-JNI: Unable to re-open file: /tmp/out.ts", "=", "="},
            {"E OKU-JNI: notify(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED, reason=-4100)", "=", "="},
            {"E OKU-JNI: [TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR", "=", "="},
            {"W OKU-JNI: start( ) : /tmp/out.ts is still written by a released session; its transcoding is ended first",
                "=", "="},
            {"E OKU-JNI: notify(MEDIA_TRANSCODER_SEEK_COMPLETE) : no seek is waiting, ignored", "=", "="},
            {"E other-tag: File already opened! Now deleting...", "=", "="},
            {"E OKU-JNI: File already opened! Now deleting... twice", "=", "="},
            {"V OKU-JNI: getProgress, mProgress=3%", null, null},
            {"I OKU-JNI: something to know", null, null},
        };
        for (String[] row : library) {
            String logged = "12-31 08:58:37.123 22856 22868 " + row[0];
            String shown = "library: " + row[0];
            c.equal(row[1] == null ? null : shown, LibraryLog.shown(logged, false), "without --verbose: " + row[0]);
            c.equal(row[2] == null ? null : shown, LibraryLog.shown(logged, true), "with --verbose: " + row[0]);
        }
        c.equal("library: W OKU-JNI: stop( ) : transcoder already stopped (state=1)",
                LibraryLog.shown("12-31 08:58:37.123  2285  2286 W OKU-JNI: stop( ) : transcoder already stopped (state=1)",
                        true), "a line with padded ids");
        c.equal("library: something else", LibraryLog.shown("something else", false),
                "a line of another shape is shown as it is");

        Map<String, String> env = new HashMap<>();
        Arguments.Options o = Arguments.parse(new String[] {"in.mp4", "out.ts"});
        // Whatever the progress mode, the library's lines pass the program's filter; a driven run stays one process.
        String[][] modes = {{"--progress=bar"}, {"--progress=lines"}, {"--progress=kv"}, {"--progress=none"}, {"--quiet"},
                            {"--progress-file=p.txt"}, {"--commands=c.txt"}};
        for (String[] mode : modes) {
            Arguments.Options m = Arguments.parse(new String[] {mode[0], "in.mp4", "out.ts"});
            LibraryLog.Plan p = LibraryLog.plan(m, env);
            c.that(p.temporary() && p.needsRelaunch(env), mode[0] + ", no log file named: a temporary log, run again");
        }
        c.that(!LibraryLog.plan(Arguments.parse(new String[] {"--commands=-", "in.mp4", "out.ts"}), env).needsRelaunch(env),
                "--commands=-: one process, the library logging to stderr");
        c.that(LibraryLog.plan(Arguments.parse(new String[] {"--commands=-", "--verbose", "in.mp4", "out.ts"}), env)
                .needsRelaunch(env), "--commands=- --verbose: run again, for the verbose lines");
        LibraryLog.Plan plan;
        env.put("OKU_LOG_FILE", "/tmp/named.log");
        plan = LibraryLog.plan(o, env);
        c.that("/tmp/named.log".equals(plan.file()) && !plan.needsRelaunch(env), "a log file named by the environment: used as it is");
        Arguments.Options v = Arguments.parse(new String[] {"--verbose", "in.mp4", "out.ts"});
        plan = LibraryLog.plan(v, env);
        c.that("verbose".equals(plan.level()) && plan.needsRelaunch(env), "--verbose sets the level: run again");
        env.put("OKU_LOG_LEVEL", "verbose");
        c.that(!plan.needsRelaunch(env), "unless the environment has it already");
        Arguments.Options l = Arguments.parse(new String[] {"--log", "rel.log", "in.mp4", "out.ts"});
        plan = LibraryLog.plan(l, env);
        c.that(new File(plan.file()).isAbsolute() && plan.file().endsWith("rel.log") && plan.needsRelaunch(env),
                "--log FILE: that file, by its absolute path");
        env.put("OKU_TRANSCODE_RELAUNCHED", "1");
        c.that(!plan.needsRelaunch(env), "never a third run");

        // The source's duration comes from the library's probe; what it cannot probe is not known.
        File ts = new File(dir, "not.mp4");
        try (FileOutputStream out = new FileOutputStream(ts)) {
            out.write(new byte[] {0x47, 0x40, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8});
        }
        c.that(Double.isNaN(Figures.sourceSeconds(ts.getPath())), "not media: not known");
        c.that(Double.isNaN(Figures.sourceSeconds(new File(dir, "missing.mp4").getPath())), "a missing file: not known");
        c.that(Double.isNaN(Figures.sourceSeconds(dir.getPath())), "a folder: not known");
        c.finish();
    }
}
