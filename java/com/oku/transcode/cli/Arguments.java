package com.oku.transcode.cli;

import com.oku.transcode.Transcoder;

import java.io.PrintStream;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/** The program's command line: the options, their checks and the usage text. */
final class Arguments {
    static final String[] SIZES = {"1280x720", "854x480", "800x480", "720x480", "640x480", "424x240", "320x240"};

    enum ProgressMode { AUTO, BAR, LINES, KV, NONE }

    /** A command line that cannot be run; the message says why. */
    static final class UsageError extends Exception {
        private static final long serialVersionUID = 1L;

        UsageError(String message) {
            super(message);
        }
    }

    static final class Options {
        String source;
        String destination;
        int width = 640;
        int height = 480;
        int bitrate = 2_000_000;
        String sink;
        boolean overwrite;
        String progressFile;
        int seekAtPercent = -1;
        int seekToMsec = -1;
        double stopAfterSeconds = -1;
        int stopAtPercent = -1;
        int pollMsec = 50;
        /** --duration-ms: the source's duration as the caller probed it; -1: the program probes it. */
        int durationMsec = -1;
        String commands;
        ProgressMode progress = ProgressMode.AUTO;
        /** --quiet: no progress, and of the messages only the errors. */
        boolean quiet;
        String logFile;
        boolean verbose;
        boolean help;
        boolean version;
        /** -1: the source's default sound track. */
        int audioTrack = -1;
        /** -1: no subtitles drawn into the picture. */
        int burnSubtitles = -1;
        String subtitlesOut;
        int subtitleTrack = -1;
        boolean listTracks;

        /** Only what the source's tracks give is asked for: no DESTINATION is needed. */
        boolean tracksOnly() {
            return listTracks || subtitlesOut != null;
        }
    }

    /** One option: its name, its value's name (null for a flag) and its line in the usage. */
    record Option(String name, String metavar, String help) {}

    static final List<Option> OPTIONS = List.of(
            new Option("--size", "WxH", "frame size, one of " + String.join(", ", SIZES) + " (640x480)"),
            new Option("--bitrate", "BPS", "video bitrate in bit/s, a whole number, " + Transcoder.MIN_BITRATE + ".."
                    + Transcoder.MAX_BITRATE + " (2000000)"),
            new Option("--overwrite", null, "write over a DESTINATION (or --sink FILE) that exists already; "
                    + "without it the program stops there (exit 1)"),
            new Option("--sink", "FILE|-", "hand the stream on, block by block, to FILE or to stdout (-); "
                    + "without it the stream is not read back (its end is read from DESTINATION)"),
            new Option("--seek-at", "PERCENT", "once that percent (0..100) is reached, seek to --seek-to"),
            new Option("--seek-to", "MSEC", "the source position of that seek, in milliseconds"),
            new Option("--stop-after", "SECS", "stop the transcoding after that many seconds"),
            new Option("--stop-at", "PERCENT", "stop the transcoding once that percent (0..100) is reached"),
            new Option("--commands", "FILE|-", "read command lines while transcoding (below); - is stdin, "
                    + "whose end stops the transcoding"),
            new Option("--poll-ms", "MSEC", "poll the session every MSEC milliseconds, 1..10000 (50)"),
            new Option("--duration-ms", "MSEC", "the source's duration as the caller has probed it, for the "
                    + "figures; without it the program probes the source itself"),
            new Option("--progress", "MODE", "auto (a bar when stderr is a terminal, else a line per tenth), "
                    + "bar, lines, kv (key=value lines, below) or none"),
            new Option("--progress-file", "PATH", "the --progress=kv lines to PATH (written over; - is stdout), "
                    + "and only there, a line when the figures change"),
            new Option("--audio-track", "N", "the sound track to play, 0 first as --list-tracks numbers them "
                    + "(the one the source flags default, else the first)"),
            new Option("--burn-subtitles", "N", "draw the source's subtitle track N (0 first) into the picture"),
            new Option("--subtitles-out", "FILE", "write subtitle track --subtitle-track as WebVTT to FILE; "
                    + "DESTINATION may then be left out"),
            new Option("--subtitle-track", "N", "the track --subtitles-out writes: the source's subtitle tracks "
                    + "first, then the files beside it (0)"),
            new Option("--list-tracks", null, "list the source's sound and subtitle tracks and the subtitle files "
                    + "beside it, numbered, and exit"),
            new Option("--quiet", null, "no progress shown, and of the messages only the errors and how the run ended"),
            new Option("--log", "FILE", "the library's log lines go to FILE (appended), named at the end"),
            new Option("--verbose", null, "the library's verbose lines too, into the log (a temporary one without --log)"),
            new Option("--help", null, "this text"),
            new Option("--version", null, "the program's version"));

    private Arguments() {}

    static Option find(String name) {
        for (Option o : OPTIONS) {
            if (o.name.equals(name)) return o;
        }
        return null;
    }

    static void usage(PrintStream out) {
        StringBuilder b = new StringBuilder();
        b.append("usage: transcode [options] SOURCE DESTINATION.ts\n");
        b.append("       transcode --list-tracks SOURCE | --subtitles-out FILE.vtt [--subtitle-track N] SOURCE [DESTINATION.ts]\n");
        b.append("       transcode serve [--listen HOST:PORT] [--root DIR] (an HTTP server: transcode serve --help)\n");
        b.append("  (transcode is PREFIX/bin/transcode, or BUILD/bin/transcode in a build; without it:\n");
        b.append("   java -Djava.library.path=DIR -jar oku-transcoder-cli.jar, DIR holding libRAV27_transcoder_jni_kk.so)\n");
        b.append("\n");
        b.append("Transcodes SOURCE into an MPEG transport stream that grows in DESTINATION, shows\n");
        b.append("the progress on stderr, and hands the stream on, block by block, to a sink.\n");
        b.append("\noptions (--opt VALUE or --opt=VALUE; -- ends the options):\n");
        for (Option o : OPTIONS) {
            String left = o.name.equals("--help") ? "-h, --help" : o.name.equals("--overwrite") ? "-y, --overwrite"
                    : o.name + (o.metavar != null ? " " + o.metavar : "");
            b.append(String.format(Locale.ROOT, "  %-20s %s%n", left, o.help));
        }
        b.append("""

                progress:
                  The bar shows the bytes in DESTINATION so far against the size the library
                  expects (its estimate; at the end, the actual size), the time since the
                  start, the speed as a multiple of real time (when the source's duration can
                  be read, which the library's probe does for every container) and in MB/s,
                  and the time left. After a seek the percent and the time left are those
                  of the source from the seek's position to its end. It ends with
                  "done in N s" and the end status the file's marker fill carries.
                  The library's figure getTranscodingTotalSize is not the expected size: it is
                  1.5 times the estimate plus one marker fill (102084 bytes), room that an
                  application reserves. The estimate is (total - 102084) / 1.5.
                  The offset the library reports has 32 bits; the program follows it past
                  2 GiB and 4 GiB and shows the true size.
                  The bar fits the terminal's width: on a narrow one it is shorter, and then
                  the rate, the speed, the time so far, the sizes and the time left are left
                  out, in that order. After a stop it shows where the transcoding stood.

                --progress=kv, --progress-file=PATH:
                  One line per poll, key=value pairs separated by spaces: elapsed_ms,
                  percent (0..100, 100 once done; after a stop the percent reached; -1
                  failed), position_percent (the source time done of the time to do,
                  from the last seek's position to the end; N/A without the duration),
                  bytes (in the file), expected_bytes (the estimate, -1 unknown),
                  out_time_ms (the source position the output has reached, from the
                  percent and the source's duration; N/A when that is not known), speed
                  (x real time, or N/A), mb_per_s, eta_ms (or N/A) and state (running,
                  done, failed, stopped), restarts (how often the stream started again
                  from a seek) and seek_ms (the last seek's target, N/A before any). The
                  last line has state=done, failed or stopped
                  and status=MARKER_STATUS_... (status=none when the file has no marker
                  fill, or a call was refused: then call= and result= name it; after
                  SIGINT or SIGTERM state=stopped status=none interrupted=1).
                  --progress=kv writes them on stderr, where every such line starts with
                  elapsed_ms= and the others are the program's messages or the library's
                  log. --progress-file=PATH writes them, and nothing else, to PATH (- for
                  stdout) and to nowhere else; stderr then shows what --progress asks for.

                tracks and subtitles:
                  --list-tracks numbers the source's sound tracks and subtitle tracks as
                  the library's probe lists them (0 first, with codec, language, title and
                  the default and forced flags), and the subtitle files beside it that bear
                  its base name (film.srt, film.en.srt, film.fr.ass, film.vtt for film.mkv).
                  --audio-track N plays the N-th sound track; --burn-subtitles N draws the
                  source's N-th subtitle track into the picture, at the output's size and
                  at each picture's time (text tracks with their styling; DVB, VobSub and
                  PGS pictures laid over); a seek keeps both. --subtitles-out FILE.vtt
                  writes one text track (SubRip, ASS/SSA, mov_text, WebVTT) as WebVTT,
                  converted in the library's confined service: --subtitle-track N counts
                  the source's subtitle tracks first, then the files beside it, in the
                  order --list-tracks shows. FILE is written over only with -y. A track
                  the source does not have, or subtitles of pictures for --subtitles-out,
                  is a wrong command line (exit 2).

                --commands=FILE|-:
                  One command a line, taken while the transcoding runs: "seek MSEC" seeks
                  to that source position in milliseconds (a key=value line with the new
                  figures follows at once); "stop" stops the transcoding as --stop-at
                  does. Other lines are reported on stderr and ignored. With - the
                  commands come on stdin, and its end stops the transcoding: a program
                  that drives this one through a pipe never leaves it running behind.

                the library's log:
                  The library logs to stderr unless its environment names a file:
                  OKU_LOG_FILE=PATH (every line appended to PATH) and
                  OKU_LOG_LEVEL=verbose|debug|info|warn|error (info by default), read once
                  when the library loads. So that its lines pass the program's filter in
                  every progress mode, the program
                  switches it to a temporary file (or to the --log FILE, at the verbose
                  level for --verbose) in its own process, where the client allows it, else
                  starts itself again with those set; it shows the warnings and errors of the
                  run above the bar, and names the file at the end.
                  The lines that an ordinary seek, stop or end always logs (for instance
                  "File already opened! Now deleting..." and "seek success to 0 byte", logged
                  as errors) are shown only with --verbose. A log file the program made that
                  stayed empty is removed, also after Ctrl-C. A file already named by
                  OKU_LOG_FILE (scripts/demo.sh sets one) is used as it is. With
                  --commands=- (a program drives this one) it stays one process, and the
                  library writes to stderr unless a file is named.

                names and files:
                  A name this locale cannot spell (not ASCII under LANG=C) is refused at
                  once: run in a UTF-8 locale (LC_ALL=C.UTF-8) or through the transcode
                  launcher. DESTINATION is a regular file: the library positions it (a
                  seek writes it again from byte 0), so a FIFO or a device is refused;
                  hand the stream on with --sink FIFO or --sink - instead. It always holds
                  an MPEG transport stream, whatever its extension (.mp4, .mkv... are
                  warned of). A run that fails before any stream data leaves none of the
                  files it made (DESTINATION, the --sink file, the progress file).

                exit status:
                  0 the stream ended with success, or was stopped as asked
                  1 the stream ended with an error (the marker fill's status tells which),
                    or DESTINATION (or the --sink file) exists and -y was not given
                  2 the command line is wrong, or asks for a size or bitrate the library
                    does not take, or names a FIFO or a device as DESTINATION, or a name
                    this locale cannot spell
                  3 the library refused a call (the message names the call and the result)
                  4 the program's own files failed: the sink, the progress file, the
                    commands file, the log, the native library, or a transcoder service
                    that could not start
                  130, 143 interrupted by SIGINT, SIGTERM (after its last line)
                """);
        out.print(b);
        out.flush();
    }

    static Options parse(String[] args) throws UsageError {
        Options o = new Options();
        List<String> positional = new ArrayList<>();
        boolean optionsEnded = false;
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            if (optionsEnded || !a.startsWith("-") || a.equals("-")) {
                positional.add(a);
                continue;
            }
            if (a.equals("--")) {
                optionsEnded = true;
                continue;
            }
            if (a.equals("-h")) a = "--help";
            if (a.equals("-y")) a = "--overwrite";
            String name = a;
            String value = null;
            int eq = a.indexOf('=');
            if (a.startsWith("--") && eq > 0) {
                name = a.substring(0, eq);
                value = a.substring(eq + 1);
            }
            Option option = find(name);
            if (option == null) throw new UsageError("unknown option " + name);
            if (option.metavar == null) {
                if (value != null) throw new UsageError(name + " takes no value");
            } else if (value == null) {
                if (i + 1 >= args.length || args[i + 1].startsWith("--")) {
                    throw new UsageError(name + " needs a value (" + option.metavar + ")");
                }
                value = args[++i];
            }
            apply(o, name, value);
        }
        if (o.help || o.version) return o;
        if (positional.size() > 2) throw new UsageError("unexpected argument " + positional.get(2));
        if (o.listTracks && positional.size() != 1) throw new UsageError("--list-tracks takes SOURCE alone");
        if (o.subtitleTrack >= 0 && o.subtitlesOut == null) throw new UsageError("--subtitle-track goes with --subtitles-out");
        if (o.tracksOnly() && positional.size() == 1) {
            o.source = positional.get(0);
            if (o.subtitleTrack < 0) o.subtitleTrack = 0;
            return o;
        }
        if (positional.size() < 2) throw new UsageError("SOURCE and DESTINATION are needed");
        o.source = positional.get(0);
        o.destination = positional.get(1);
        if (o.subtitleTrack < 0) o.subtitleTrack = 0;
        if ((o.seekAtPercent >= 0) != (o.seekToMsec >= 0)) {
            throw new UsageError("--seek-at and --seek-to go together");
        }
        if ("-".equals(o.sink) && "-".equals(o.progressFile)) {
            throw new UsageError("--sink - and --progress-file - cannot share stdout");
        }
        return o;
    }

    private static void apply(Options o, String name, String value) throws UsageError {
        switch (name) {
            case "--size" -> {
                String[] wh = value.toLowerCase(Locale.ROOT).split("x", -1);
                if (wh.length != 2) throw new UsageError("--size: '" + value + "' is not WxH, e.g. 640x480");
                o.width = whole(name, wh[0], 1, 100_000, "pixels");
                o.height = whole(name, wh[1], 1, 100_000, "pixels");
                // The library's table of frame sizes, asked here so that a
                // size it would refuse is a wrong command line.
                if (!List.of(SIZES).contains(o.width + "x" + o.height)) {
                    throw new UsageError("--size: " + value + " is not one of " + String.join(", ", SIZES));
                }
            }
            case "--bitrate" -> o.bitrate = whole(name, value, Transcoder.MIN_BITRATE, Transcoder.MAX_BITRATE,
                    "bit/s, e.g. 2000000 for 2 Mbit/s");
            case "--overwrite" -> o.overwrite = true;
            case "--sink" -> o.sink = value;
            case "--progress-file" -> {
                if (value.isEmpty()) throw new UsageError("--progress-file needs a file name, or - for stdout");
                o.progressFile = value;
            }
            case "--seek-at" -> o.seekAtPercent = whole(name, value, 0, 100, "percent");
            case "--seek-to" -> o.seekToMsec = whole(name, value, 0, Integer.MAX_VALUE, "milliseconds");
            case "--stop-after" -> o.stopAfterSeconds = seconds(name, value);
            case "--stop-at" -> o.stopAtPercent = whole(name, value, 0, 100, "percent");
            case "--commands" -> {
                if (value.isEmpty()) throw new UsageError("--commands needs a file name, or - for stdin");
                o.commands = value;
            }
            case "--poll-ms" -> o.pollMsec = whole(name, value, 1, 10_000, "milliseconds");
            case "--duration-ms" -> o.durationMsec = whole(name, value, 1, Integer.MAX_VALUE, "milliseconds");
            case "--progress" -> o.progress = mode(value);
            case "--quiet" -> {
                o.progress = ProgressMode.NONE;
                o.quiet = true;
            }
            case "--log" -> {
                if (value.isEmpty()) throw new UsageError("--log needs a file name");
                o.logFile = value;
            }
            case "--verbose" -> o.verbose = true;
            case "--audio-track" -> o.audioTrack = whole(name, value, 0, 999, "a track number, 0 first");
            case "--burn-subtitles" -> o.burnSubtitles = whole(name, value, 0, 999, "a track number, 0 first");
            case "--subtitle-track" -> o.subtitleTrack = whole(name, value, 0, 999, "a track number, 0 first");
            case "--subtitles-out" -> {
                if (value.isEmpty()) throw new UsageError("--subtitles-out needs a file name");
                o.subtitlesOut = value;
            }
            case "--list-tracks" -> o.listTracks = true;
            case "--help" -> o.help = true;
            case "--version" -> o.version = true;
            default -> throw new UsageError("unknown option " + name);
        }
    }

    /** A whole number within min..max; `unit` completes the messages. */
    static int whole(String name, String text, int min, int max, String unit) throws UsageError {
        long v;
        try {
            if (!text.matches("[+-]?[0-9]{1,18}")) throw new NumberFormatException();
            v = Long.parseLong(text);
        } catch (NumberFormatException e) {
            throw new UsageError(name + ": '" + text + "' is not a whole number (" + unit + ")");
        }
        if (v < min || v > max) {
            throw new UsageError(name + ": " + text + " is out of range " + min + ".."
                    + (max == Integer.MAX_VALUE ? "2147483647" : String.valueOf(max)) + " (" + unit + ")");
        }
        return (int) v;
    }

    static double seconds(String name, String text) throws UsageError {
        double v;
        try {
            if (!text.matches("[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)")) throw new NumberFormatException();
            v = Double.parseDouble(text);
        } catch (NumberFormatException e) {
            throw new UsageError(name + ": '" + text + "' is not a number of seconds, e.g. 2.5");
        }
        if (v < 0 || v > 1e7) throw new UsageError(name + ": " + text + " is out of range 0..10000000 (seconds)");
        return v;
    }

    static ProgressMode mode(String text) throws UsageError {
        for (ProgressMode m : ProgressMode.values()) {
            if (m.name().toLowerCase(Locale.ROOT).equals(text)) return m;
        }
        throw new UsageError("--progress: '" + text + "' is not one of auto, bar, lines, kv, none");
    }
}
