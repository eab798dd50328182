package com.oku.transcode.cli;

import com.oku.transcode.Check;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

/** The program's command line: values, ranges, forms and messages. */
public final class ArgumentsTest {
    static String error(String... args) {
        try {
            Arguments.parse(args);
            return null;
        } catch (Arguments.UsageError e) {
            return e.getMessage();
        }
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("ArgumentsTest", 30);

        Arguments.Options d = Arguments.parse(new String[] {"in.mp4", "out.ts"});
        c.that(d.width == 640 && d.height == 480 && d.bitrate == 2_000_000 && d.pollMsec == 50
                && d.progress == Arguments.ProgressMode.AUTO && d.sink == null && !d.verbose && d.logFile == null,
                "defaults: 640x480, 2000000 bit/s, polls every 50 ms, progress auto");
        c.that("in.mp4".equals(d.source) && "out.ts".equals(d.destination), "SOURCE then DESTINATION");

        Arguments.Options eq = Arguments.parse(new String[] {"--size=320x240", "--bitrate=500000", "--sink=-",
            "--stop-after=2.5", "--poll-ms=7", "--progress=kv", "--log=x.log", "in.mp4", "out.ts"});
        c.that(eq.width == 320 && eq.height == 240 && eq.bitrate == 500000 && "-".equals(eq.sink)
                && eq.stopAfterSeconds == 2.5 && eq.pollMsec == 7 && eq.progress == Arguments.ProgressMode.KV
                && "x.log".equals(eq.logFile), "--opt=value for every kind of value");
        Arguments.Options sp = Arguments.parse(new String[] {"--size", "320x240", "--seek-at", "20", "--seek-to", "3000",
            "--stop-at", "90", "in.mp4", "out.ts", "--quiet", "--verbose"});
        c.that(sp.width == 320 && sp.seekAtPercent == 20 && sp.seekToMsec == 3000 && sp.stopAtPercent == 90
                && sp.progress == Arguments.ProgressMode.NONE && sp.verbose, "--opt value, options after the files too");
        Arguments.Options dash = Arguments.parse(new String[] {"--", "-in.mp4", "--out.ts"});
        c.that("-in.mp4".equals(dash.source) && "--out.ts".equals(dash.destination), "-- ends the options");
        c.that(Arguments.parse(new String[] {"-h"}).help && Arguments.parse(new String[] {"--help", "in.mp4"}).help,
                "-h and --help need no files");
        c.that(Arguments.parse(new String[] {"--version"}).version, "--version");

        String m = error("--bitrate", "2M", "in.mp4", "out.ts");
        c.that(m != null && m.contains("--bitrate: '2M' is not a whole number") && m.contains("2000000"),
                "--bitrate 2M: " + m);
        m = error("--stop-at", "200", "in.mp4", "out.ts");
        c.that(m != null && m.contains("--stop-at: 200 is out of range 0..100"), "--stop-at 200: " + m);
        m = error("--poll-ms", "0", "in.mp4", "out.ts");
        c.that(m != null && m.contains("--poll-ms: 0 is out of range 1..10000"), "--poll-ms 0: " + m);
        m = error("--seek-at", "101", "--seek-to", "0", "in.mp4", "out.ts");
        c.that(m != null && m.contains("out of range 0..100"), "--seek-at 101: " + m);
        m = error("--seek-to", "-5", "--seek-at", "5", "in.mp4", "out.ts");
        c.that(m != null && m.contains("--seek-to: -5 is out of range"), "--seek-to -5: " + m);
        m = error("--stop-after", "soon", "in.mp4", "out.ts");
        c.that(m != null && m.contains("is not a number of seconds"), "--stop-after soon: " + m);
        m = error("--size", "640", "in.mp4", "out.ts");
        c.that(m != null && m.contains("'640' is not WxH"), "--size 640: " + m);
        m = error("--size", "640xabc", "in.mp4", "out.ts");
        c.that(m != null && m.contains("'abc' is not a whole number"), "--size 640xabc: " + m);
        m = error("--bitrate", "99999999999999999999", "in.mp4", "out.ts");
        c.that(m != null && m.contains("is not a whole number"), "a bitrate with 20 digits: " + m);
        m = error("in.mp4", "out.ts", "--size");
        c.that(m != null && m.contains("--size needs a value (WxH)"), "--size at the end: " + m);
        m = error("--size", "--bitrate", "1", "in.mp4", "out.ts");
        c.that(m != null && m.contains("--size needs a value"), "an option where the value should be: " + m);
        m = error("--quiet=yes", "in.mp4", "out.ts");
        c.that(m != null && m.contains("--quiet takes no value"), "--quiet=yes: " + m);
        m = error("--frobnicate", "in.mp4", "out.ts");
        c.that(m != null && m.contains("unknown option --frobnicate"), "an unknown option: " + m);
        m = error("--progress", "fancy", "in.mp4", "out.ts");
        c.that(m != null && m.contains("not one of auto, bar, lines, kv, none"), "--progress fancy: " + m);
        m = error("in.mp4");
        c.that(m != null && m.contains("SOURCE and DESTINATION are needed"), "one file: " + m);
        m = error("a", "b", "c");
        c.that(m != null && m.contains("unexpected argument c"), "three files: " + m);
        m = error("--seek-at", "5", "in.mp4", "out.ts");
        c.that(m != null && m.contains("--seek-at and --seek-to go together"), "--seek-at alone: " + m);

        ByteArrayOutputStream text = new ByteArrayOutputStream();
        Arguments.usage(new PrintStream(text, true, StandardCharsets.UTF_8));
        String usage = text.toString(StandardCharsets.UTF_8);
        String[] expected = {"--size", "--bitrate", "--sink", "--seek-at", "--seek-to", "--stop-after", "--stop-at",
            "--poll-ms", "--progress", "--quiet", "--log", "--verbose", "-h, --help", "--version"};
        for (String name : expected) c.that(usage.contains("  " + name), "the usage lists " + name);
        c.that(usage.contains("(total - 102084) / 1.5") && usage.contains("1.5 times the estimate"),
                "the usage says what the library's total size is");
        c.that(usage.contains("OKU_LOG_FILE") && usage.contains("OKU_LOG_LEVEL"), "and how the library's log is set");
        c.that(usage.contains("state=done") && usage.contains("elapsed_ms"), "and what --progress=kv prints");
        c.finish();
    }
}
