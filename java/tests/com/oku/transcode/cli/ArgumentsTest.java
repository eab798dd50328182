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
        m = error("--duration-ms", "0", "in.mp4", "out.ts");
        c.that(m != null && m.contains("--duration-ms: 0 is out of range"), "--duration-ms 0: " + m);
        c.that(Arguments.parse(new String[] {"--duration-ms", "90500", "in.mp4", "out.ts"}).durationMsec == 90500
                && d.durationMsec == -1, "--duration-ms given, and probed when not");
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

        // What the library's table takes is asked here, before any call.
        String[][] refused = {
            {"--size", "1920x1080", "--size: 1920x1080 is not one of 1280x720, 854x480, 800x480, 720x480, 640x480, "
                + "424x240, 320x240"},
            {"--size", "641x480", "--size: 641x480 is not one of 1280x720"},
            {"--size", "480x640", "--size: 480x640 is not one of"},
            {"--bitrate", "1000", "--bitrate: 1000 is out of range 262144..10485760"},
            {"--bitrate", "262143", "--bitrate: 262143 is out of range 262144..10485760"},
            {"--bitrate", "10485761", "--bitrate: 10485761 is out of range 262144..10485760"},
        };
        for (String[] row : refused) {
            m = error(row[0], row[1], "in.mp4", "out.ts");
            c.that(m != null && m.contains(row[2]), row[0] + " " + row[1] + ": " + m);
        }
        for (String size : Arguments.SIZES) {
            Arguments.Options ok = Arguments.parse(new String[] {"--size", size.toUpperCase(java.util.Locale.ROOT), "a", "b"});
            c.equal(size, ok.width + "x" + ok.height, "a size of the table is taken");
        }
        c.equal(262144, Arguments.parse(new String[] {"--bitrate", "262144", "a", "b"}).bitrate, "the lowest bitrate");
        c.equal(10485760, Arguments.parse(new String[] {"--bitrate", "10485760", "a", "b"}).bitrate, "the highest bitrate");

        Arguments.Options y = Arguments.parse(new String[] {"-y", "in.mp4", "out.ts"});
        c.that(y.overwrite && !d.overwrite, "-y writes over; nothing is written over by default");
        c.that(Arguments.parse(new String[] {"in.mp4", "out.ts", "--overwrite"}).overwrite, "--overwrite is -y");
        m = error("--overwrite=yes", "in.mp4", "out.ts");
        c.that(m != null && m.contains("--overwrite takes no value"), "--overwrite=yes: " + m);
        Arguments.Options pf = Arguments.parse(new String[] {"--progress-file=p.txt", "in.mp4", "out.ts"});
        c.that("p.txt".equals(pf.progressFile) && d.progressFile == null, "--progress-file PATH");
        c.equal("-", Arguments.parse(new String[] {"--progress-file", "-", "--sink", "s.ts", "a", "b"}).progressFile,
                "--progress-file - for stdout");
        m = error("--progress-file", "-", "--sink", "-", "in.mp4", "out.ts");
        c.that(m != null && m.contains("cannot share stdout"), "the sink and the progress file on stdout: " + m);
        m = error("--progress-file=", "in.mp4", "out.ts");
        c.that(m != null && m.contains("--progress-file needs a file name"), "--progress-file with no name: " + m);

        // An existing destination or sink file is not written over without -y; a device is no file.
        java.io.File dir = new java.io.File(args[0]);
        dir.mkdirs();
        java.io.File there = new java.io.File(dir, "there.ts");
        java.nio.file.Files.write(there.toPath(), new byte[] {1});
        String missing = new java.io.File(dir, "missing.ts").getPath();
        Object[][] outputs = {
            // arguments, the file named
            {new String[] {"in.mp4", missing}, null},
            {new String[] {"in.mp4", there.getPath()}, there.getPath()},
            {new String[] {"-y", "in.mp4", there.getPath()}, null},
            {new String[] {"--sink", there.getPath(), "in.mp4", missing}, there.getPath()},
            {new String[] {"--sink", "-", "in.mp4", missing}, null},
            {new String[] {"--sink", "/dev/null", "in.mp4", "/dev/null"}, null},
            {new String[] {"--overwrite", "--sink", there.getPath(), "in.mp4", there.getPath()}, null},
        };
        for (Object[] row : outputs) {
            String[] line = (String[]) row[0];
            c.equal(row[1], TranscodeCli.existingOutput(Arguments.parse(line)), "existing output of "
                    + String.join(" ", line));
        }

        ByteArrayOutputStream text = new ByteArrayOutputStream();
        Arguments.usage(new PrintStream(text, true, StandardCharsets.UTF_8));
        String usage = text.toString(StandardCharsets.UTF_8);
        String[] expected = {"--size", "--bitrate", "--sink", "--seek-at", "--seek-to", "--stop-after", "--stop-at",
            "--poll-ms", "--progress", "--progress-file", "--quiet", "--log", "--verbose", "-h, --help", "--version",
            "-y, --overwrite"};
        for (String name : expected) c.that(usage.contains("  " + name), "the usage lists " + name);
        c.that(usage.contains("(total - 102084) / 1.5") && usage.contains("1.5 times the estimate"),
                "the usage says what the library's total size is");
        c.that(usage.contains("OKU_LOG_FILE") && usage.contains("OKU_LOG_LEVEL"), "and how the library's log is set");
        c.that(usage.contains("state=done") && usage.contains("elapsed_ms") && usage.contains("out_time_ms"),
                "and what --progress=kv prints");
        c.that(usage.contains("-y was not given") && usage.contains("does not take"), "and the exit statuses of this");
        c.that(usage.contains("  --commands FILE|-") && usage.contains("\"seek MSEC\"") && usage.contains("restarts")
                && usage.contains("seek_ms"), "and --commands, with the keys it adds");

        c.equal("commands.txt", Arguments.parse(new String[] {"--commands", "commands.txt", "a", "b"}).commands,
                "--commands FILE");
        c.equal("-", Arguments.parse(new String[] {"--commands=-", "a", "b"}).commands, "--commands=-");
        // Command lines: what each is taken as, null for none.
        Object[][] lines = {
            {"seek 0", new Commands.Command(Commands.Verb.SEEK, 0)},
            {"seek 2147483647", new Commands.Command(Commands.Verb.SEEK, Integer.MAX_VALUE)},
            {"  seek   9000  ", new Commands.Command(Commands.Verb.SEEK, 9000)},
            {"stop", new Commands.Command(Commands.Verb.STOP, -1)},
            {" stop\t", new Commands.Command(Commands.Verb.STOP, -1)},
            {"seek 2147483648", null}, {"seek -5", null}, {"seek", null}, {"seek 1 2", null}, {"seek 1.5", null},
            {"SEEK 10", null}, {"stop now", null}, {"end", null}, {"", null},
        };
        for (Object[] row : lines) c.equal(row[1], Commands.parse((String) row[0]), "the command line '" + row[0] + "'");
        c.finish();
    }
}
