package com.oku.transcode.cli;

import com.oku.transcode.Transcoder;

import java.io.IOException;
import java.io.PrintStream;
import java.util.Locale;

/**
 * Transcodes one media file into an MPEG transport stream with the native
 * session, shows the progress on stderr and hands the growing file on, block
 * by block, to a sink.
 */
public final class TranscodeCli {
    static final int TS_PACKET_BYTES = 188;
    static final int MARKER_FILL_PACKETS = 543;
    static final int MARKER_FILL_BYTES = MARKER_FILL_PACKETS * TS_PACKET_BYTES;
    static final int PERCENT_DONE = 101;
    static final int PERCENT_FAILED = -1;

    static final int EXIT_OK = 0;
    static final int EXIT_STREAM_FAILED = 1;
    static final int EXIT_USAGE = 2;
    static final int EXIT_REFUSED = 3;
    static final int EXIT_IO = 4;

    private static final String[] SIZES = {
        "1280x720", "854x480", "800x480", "720x480", "640x480", "320x240", "424x240",
    };

    private TranscodeCli() {}

    /** The result codes of the native calls, by name. */
    static String resultName(long code) {
        switch ((int) code) {
            case Transcoder.TC_OK: return "TC_OK";
            case Transcoder.TC_ERROR: return "TC_ERROR";
            case Transcoder.TC_ERROR_RESOLUTION: return "TC_ERROR_RESOLUTION";
            case Transcoder.TC_ERROR_BITRATE: return "TC_ERROR_BITRATE";
            case Transcoder.TC_ERROR_MEDIA: return "TC_ERROR_MEDIA";
            case Transcoder.TC_ERROR_FILE: return "TC_ERROR_FILE";
            case Transcoder.TC_ERROR_NOT_STARTED: return "TC_ERROR_NOT_STARTED";
            case Transcoder.TC_ERROR_NOT_CREATED: return "TC_ERROR_NOT_CREATED";
            default: return "unknown result " + code;
        }
    }

    /** What each result code means for the call that answered it. */
    static String resultHint(int code) {
        switch (code) {
            case Transcoder.TC_ERROR_RESOLUTION: return "the frame size is not one of " + String.join(", ", SIZES);
            case Transcoder.TC_ERROR_BITRATE: return "the bitrate must lie between 262144 and 10485760 bit/s";
            case Transcoder.TC_ERROR_MEDIA: return "the source is missing, unreadable or has no video";
            case Transcoder.TC_ERROR_FILE: return "the destination cannot be written";
            case Transcoder.TC_ERROR_NOT_STARTED: return "the transcoding has not started yet";
            case Transcoder.TC_ERROR_NOT_CREATED: return "no session exists";
            default: return "the session refused";
        }
    }

    static final class Options {
        String source;
        String destination;
        int width = 640;
        int height = 480;
        int bitrate = 2_000_000;
        String sink;
        int seekAtPercent = -1;
        int seekToMsec = -1;
        double stopAfterSeconds = -1;
        int stopAtPercent = -1;
        int pollMsec = 50;
        boolean quiet;
    }

    static void usage(PrintStream out) {
        out.println("usage: transcode [options] SOURCE DESTINATION.ts");
        out.println("  --size WxH          frame size, one of " + String.join(", ", SIZES) + " (640x480)");
        out.println("  --bitrate BPS       video bitrate in bit/s, 262144..10485760 (2000000)");
        out.println("  --sink FILE|-       hand the stream on, block by block, to FILE or stdout");
        out.println("  --seek-at PERCENT   once that percent is reached, seek to --seek-to MSEC");
        out.println("  --seek-to MSEC      the source position of that seek, in milliseconds");
        out.println("  --stop-after SECS   stop the transcoding after that many seconds");
        out.println("  --stop-at PERCENT   stop the transcoding once that percent is reached");
        out.println("  --quiet             no progress bar");
    }

    static Options parse(String[] args) {
        Options o = new Options();
        int positional = 0;
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            if (a.startsWith("--") && !a.equals("--quiet") && !a.equals("--help") && i + 1 >= args.length) {
                throw new IllegalArgumentException(a + " needs a value");
            }
            switch (a) {
                case "--help": return null;
                case "--size": {
                    String[] wh = args[++i].toLowerCase(Locale.ROOT).split("x");
                    if (wh.length != 2) throw new IllegalArgumentException("--size takes WxH, e.g. 640x480");
                    o.width = Integer.parseInt(wh[0]);
                    o.height = Integer.parseInt(wh[1]);
                    break;
                }
                case "--bitrate": o.bitrate = Integer.parseInt(args[++i]); break;
                case "--sink": o.sink = args[++i]; break;
                case "--seek-at": o.seekAtPercent = Integer.parseInt(args[++i]); break;
                case "--seek-to": o.seekToMsec = Integer.parseInt(args[++i]); break;
                case "--stop-after": o.stopAfterSeconds = Double.parseDouble(args[++i]); break;
                case "--stop-at": o.stopAtPercent = Integer.parseInt(args[++i]); break;
                case "--poll-ms": o.pollMsec = Integer.parseInt(args[++i]); break;
                case "--quiet": o.quiet = true; break;
                default:
                    if (a.startsWith("--")) throw new IllegalArgumentException("unknown option " + a);
                    if (positional == 0) o.source = a;
                    else if (positional == 1) o.destination = a;
                    else throw new IllegalArgumentException("unexpected argument " + a);
                    positional++;
            }
        }
        if (o.source == null || o.destination == null) {
            throw new IllegalArgumentException("SOURCE and DESTINATION are needed");
        }
        if ((o.seekAtPercent >= 0) != (o.seekToMsec >= 0)) {
            throw new IllegalArgumentException("--seek-at and --seek-to go together");
        }
        return o;
    }

    public static void main(String[] args) {
        Options options;
        try {
            options = parse(args);
        } catch (IllegalArgumentException e) {
            System.err.println("transcode: " + e.getMessage());
            usage(System.err);
            System.exit(EXIT_USAGE);
            return;
        }
        if (options == null) {
            usage(System.out);
            return;
        }
        System.exit(run(options));
    }

    static boolean check(String call, int result) {
        if (result == Transcoder.TC_OK) return true;
        System.err.printf("transcode: %s answered %d %s: %s%n", call, result, resultName(result), resultHint(result));
        return false;
    }

    /** Whether the session has been stopped already (a second stop only warns). */
    private static boolean stopped;

    static int run(Options o) {
        if (!check("create", Transcoder.create())) return EXIT_REFUSED;
        try {
            if (!check("setParam", Transcoder.setParam(0, o.width, o.height, o.bitrate, o.source, o.destination))) {
                return EXIT_REFUSED;
            }
            if (!check("start", Transcoder.start())) return EXIT_REFUSED;
            try (Follower follower = new Follower(o.destination, openSink(o.sink))) {
                return follow(o, follower);
            } catch (IOException e) {
                System.err.println("transcode: " + e.getMessage());
                return EXIT_IO;
            }
        } finally {
            if (!stopped) {
                int result = Transcoder.stop();
                if (result != Transcoder.TC_OK) {
                    System.err.printf("transcode: stop answered %d %s%n", result, resultName(result));
                }
            }
            Transcoder.release();
        }
    }

    static Follower.Sink openSink(String name) throws IOException {
        if (name == null) return Follower.Sink.none();
        if (name.equals("-")) return Follower.Sink.of(System.out, false);
        return Follower.Sink.file(name);
    }

    /** Polls the session until the stream ends, handing the file on as it grows. */
    static int follow(Options o, Follower follower) throws IOException {
        ProgressBar bar = new ProgressBar(System.err, o.quiet);
        long startedAt = System.nanoTime();
        boolean seekDone = o.seekAtPercent < 0;
        int percent;
        for (;;) {
            percent = Transcoder.getTranscodingPercent();
            long offset = Transcoder.getTranscodingCurOffset();
            long total = Transcoder.getTranscodingTotalSize();
            // A seek is served even when the run has already completed: the
            // session then starts the stream again from the new position.
            if (!seekDone && percent != PERCENT_FAILED && percent >= o.seekAtPercent) {
                seekDone = true;
                int result = Transcoder.seek(o.seekToMsec, 0L);
                if (check("seek", result)) {
                    // The file starts again at byte 0: so does what is handed on.
                    follower.restart();
                    bar.note(String.format("seek to %d ms", o.seekToMsec));
                    continue;
                }
            }
            if (percent == PERCENT_DONE || percent == PERCENT_FAILED) break;
            follower.handOnBlocks(offset);
            bar.show(percent, offset, total);
            boolean late = o.stopAfterSeconds >= 0 && (System.nanoTime() - startedAt) / 1e9 >= o.stopAfterSeconds;
            if (late || (o.stopAtPercent >= 0 && percent >= o.stopAtPercent)) {
                return stopNow(follower, bar);
            }
            sleep(o.pollMsec);
        }
        follower.handOnBlocks(Transcoder.getTranscodingCurOffset());
        bar.show(percent, Transcoder.getTranscodingCurOffset(), Transcoder.getTranscodingTotalSize());
        bar.end();
        return report(percent, follower);
    }

    static int stopNow(Follower follower, ProgressBar bar) throws IOException {
        int result = Transcoder.stop();
        stopped = true;
        bar.end();
        if (!check("stop", result)) return EXIT_REFUSED;
        // The session has closed the file: all of it can go on now.
        long length = follower.handOnRest();
        System.err.printf("transcode: stopped as asked after %d bytes%n", length);
        return EXIT_OK;
    }

    static int report(int percent, Follower follower) throws IOException {
        long length = follower.handOnRest();
        MarkerFill.Result end = MarkerFill.read(follower.path());
        if (end == null) {
            System.err.printf("transcode: %d bytes, no end marker found (percent %d)%n", length, percent);
            return EXIT_STREAM_FAILED;
        }
        System.err.printf("transcode: %d bytes, %d of stream data, percent %d, ended with %s (%d)%n", length,
                end.dataBytes, percent, MarkerFill.statusName(end.status), end.status);
        return end.status == MarkerFill.STATUS_OK && percent == PERCENT_DONE ? EXIT_OK : EXIT_STREAM_FAILED;
    }

    static void sleep(int msec) {
        try {
            Thread.sleep(msec);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
