package com.oku.transcode.cli;

import com.oku.transcode.MarkerFill;
import com.oku.transcode.Progress;
import com.oku.transcode.TranscodeException;
import com.oku.transcode.TranscodeSession;
import com.oku.transcode.TranscoderService;
import com.oku.transcode.TranscodedInputStream;
import com.oku.transcode.Transcoder;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.Map;
import java.util.function.Consumer;

/**
 * Transcodes one media file into an MPEG transport stream with the native
 * session, shows the progress on stderr and hands the growing file on, block
 * by block, to a sink.
 */
public final class TranscodeCli {
    static final int EXIT_OK = 0;
    static final int EXIT_STREAM_FAILED = 1;
    static final int EXIT_USAGE = 2;
    static final int EXIT_REFUSED = 3;
    static final int EXIT_IO = 4;
    static final String USAGE_LINE = "usage: transcode [options] SOURCE DESTINATION.ts (transcode --help lists the options)";

    /** Why the native library did not load, when main found it so; null otherwise. */
    private static volatile String nativeLoadFailure;

    private TranscodeCli() {}

    static String version() {
        String v = TranscodeCli.class.getPackage().getImplementationVersion();
        String lib = Transcoder.class.getPackage().getImplementationVersion();
        return "transcode " + (v != null ? v : "(unpackaged)") + ", library jar " + (lib != null ? lib : "(unpackaged)");
    }

    public static void main(String[] args) {
        if (args.length == 1 && args[0].equals(WarmStart.FLAG)) {
            // Started ahead of its stream: the arguments come on stdin, and its end before them is a goodbye.
            try {
                args = WarmStart.awaitArguments(System.in);
            } catch (IOException e) {
                args = null;
            }
            if (args == null) {
                System.exit(EXIT_OK);
                return;
            }
        }
        if (args.length > 0 && args[0].equals("serve")) {
            System.exit(com.oku.transcode.serve.ServeMode.run(java.util.Arrays.copyOfRange(args, 1, args.length)));
            return;
        }
        Arguments.Options options;
        try {
            options = Arguments.parse(args);
        } catch (Arguments.UsageError e) {
            System.err.println("transcode: " + ProgressView.printable(e.getMessage()));
            System.err.println(USAGE_LINE);
            System.exit(EXIT_USAGE);
            return;
        }
        if (options.help) {
            Arguments.usage(System.out);
            return;
        }
        if (options.version) {
            System.out.println(version());
            return;
        }
        String unspellable = RunFiles.unspellable(options);
        if (unspellable != null) {
            // Opened as decoded, the name would read or make another file.
            System.err.println("transcode: the " + unspellable + " name has characters this locale ("
                    + System.getProperty("sun.jnu.encoding", "?") + ") cannot spell; run in a UTF-8 locale "
                    + "(e.g. LC_ALL=C.UTF-8) or through the transcode launcher, which does it");
            System.exit(EXIT_USAGE);
            return;
        }
        Map<String, String> env = System.getenv();
        boolean relaunched = env.containsKey(LibraryLog.RELAUNCHED_VARIABLE);
        int tracks = Tracks.run(options, !relaunched, System.out, System.err);
        if (tracks != Tracks.GO_ON) {
            System.exit(tracks);
            return;
        }
        // Before the service is prepared, which reads them as it starts.
        if (options.audioTrack >= 0) TranscoderService.chooseAudioTrack(options.audioTrack);
        if (options.burnSubtitles >= 0) TranscoderService.burnSubtitles(options.burnSubtitles);
        String kind = RunFiles.notAFile(options.destination);
        if (kind != null) {
            System.err.println("transcode: " + ProgressView.printable(options.destination) + " is " + kind
                    + ": the library positions its file (a seek writes it again from byte 0), so DESTINATION must be "
                    + "a regular file; hand the stream on with --sink " + (kind.equals("a FIFO") ? "FIFO" : "FILE")
                    + " or --sink - (stdout)");
            System.exit(EXIT_USAGE);
            return;
        }
        String existing = existingOutput(options);
        if (existing != null) {
            // As ffmpeg does: nothing is written over unless -y says so.
            System.err.println("transcode: " + ProgressView.printable(existing)
                    + " exists already; -y (--overwrite) writes over it");
            System.exit(EXIT_STREAM_FAILED);
            return;
        }
        if (options.progress == Arguments.ProgressMode.AUTO) {
            options.progress = Terminal.stderrIsTerminal() ? Arguments.ProgressMode.BAR : Arguments.ProgressMode.LINES;
        }
        String container = RunFiles.otherContainer(options.destination);
        if (container != null && !relaunched && !options.quiet) {
            System.err.println("transcode: warning: " + ProgressView.printable(options.destination)
                    + " will hold an MPEG transport stream, whatever " + container + " says (.ts names it)");
        }
        // The session's service starts while the program sets up its run;
        // the library is loaded for it here, and how it failed kept for the
        // session's report (a class whose loading failed fails later only as
        // "not initialized").
        try {
            Class.forName(Transcoder.class.getName());
            TranscoderService.prepare();
        } catch (ClassNotFoundException | UnsatisfiedLinkError e) {
            nativeLoadFailure = e.getMessage();
        }
        LibraryLog.Plan plan = LibraryLog.plan(options, env);
        if (relaunched) LibraryLog.followParent();
        if (plan.needsRelaunch(env)) {
            try {
                LibraryLog switched = LibraryLog.switchInProcess(plan);
                if (switched != null) {
                    System.exit(new TranscodeCli.Run(options, switched, System.err).run());
                    return;
                }
                System.exit(LibraryLog.relaunch(plan, args));
            } catch (IOException e) {
                System.err.println("transcode: cannot set up the library's log: " + ProgressView.printable(e.getMessage()));
                System.exit(EXIT_IO);
            } catch (InterruptedException e) {
                System.exit(EXIT_IO);
            }
            return;
        }
        System.exit(new TranscodeCli.Run(options, LibraryLog.ofThisProcess(env), System.err).run());
    }

    /**
     * The first file of this run that exists and would be written over
     * (DESTINATION, then a --sink file), or null; none with --overwrite.
     * Only regular files count: a FIFO or a device loses nothing.
     */
    static String existingOutput(Arguments.Options o) {
        if (o.overwrite) return null;
        if (new File(o.destination).isFile()) return o.destination;
        if (o.sink != null && !o.sink.equals("-") && new File(o.sink).isFile()) return o.sink;
        return null;
    }

    /** What each result means for the call that answered it. */
    static String hint(String call, int code, Arguments.Options o) {
        switch (code) {
            case Transcoder.TC_ERROR_RESOLUTION:
                return "the frame size " + o.width + "x" + o.height + " is not one of " + String.join(", ", Arguments.SIZES);
            case Transcoder.TC_ERROR_BITRATE:
                return "the bitrate " + o.bitrate + " must lie between " + Transcoder.MIN_BITRATE + " and "
                        + Transcoder.MAX_BITRATE + " bit/s";
            case Transcoder.TC_ERROR_MEDIA:
                if (call.equals("setParam")) {
                    int src = utf8Length(o.source);
                    int dest = utf8Length(o.destination);
                    String which = dest >= Transcoder.MAX_PATH_BYTES ? "the destination path is " + dest
                            : src >= Transcoder.MAX_PATH_BYTES ? "the source path is " + src : null;
                    return which != null ? which + " bytes long; paths of " + Transcoder.MAX_PATH_BYTES
                            + " bytes or more are refused" : "a path was refused";
                }
                if (o.source.matches("(?i)[a-z][a-z0-9+.-]*://.*") && !new File(o.source).exists()) {
                    return "the source must be a local file, and this is a URL (download it first): " + o.source;
                }
                return "the source is missing, unreadable, damaged or has no video (the library's log says which): " + o.source;
            case Transcoder.TC_ERROR_FILE:
                return call.equals("seek") ? "the destination could not be opened again: " + o.destination
                        : "the destination cannot be written, or is the source itself: " + o.destination;
            case Transcoder.TC_ERROR_NOT_STARTED:
                return "a start is still in progress";
            case Transcoder.TC_ERROR_NOT_CREATED:
                return "no session exists";
            case Transcoder.TC_ERROR:
                return switch (call) {
                    case "create" -> "the session could not be made";
                    case "setParam" -> "the session is not ready for new parameters";
                    case "start" -> "the transcoder refused to start (the library's log tells more)";
                    case "seek" -> "no seek now: not started, the source is not seekable, or the transcoder refused";
                    case "stop" -> "the transcoder refused to stop";
                    default -> "the session refused";
                };
            default:
                return "the session refused";
        }
    }

    static int utf8Length(String s) {
        return s == null ? 0 : s.getBytes(StandardCharsets.UTF_8).length;
    }

    /** One run of the program. */
    static final class Run {
        private final Arguments.Options o;
        private final LibraryLog log;
        private final PrintStream err;
        private ProgressView view;
        /** The session while it may write the destination, for an interrupt to stop. */
        private volatile TranscodeSession running;
        private final Figures figures;
        private volatile Figures.Snapshot last;
        /** What was at the run's names before it, for a failed start to leave no file behind. */
        private RunFiles files;
        /** Stream data reached the destination (a later seek empties it, but the run kept something). */
        private volatile boolean streamWritten;
        private Commands commands;
        private long seekSince = -1;   // nanoTime the seek command being retried came, -1 for none

        Run(Arguments.Options o, LibraryLog log, PrintStream err) {
            this.o = o;
            this.log = log;
            this.err = err;
            // A duration the caller knows saves a probe's service beside the session's start (serve's workers).
            this.figures = o.durationMsec > 0 ? new Figures(o.durationMsec / 1000.0)
                    : new Figures(Figures.probedSourceSeconds(o.source));
            this.last = new Figures.Snapshot(TranscodeSession.State.CREATED, 0, 0, -1, 0, Double.NaN, Double.NaN, -1, -1);
        }

        int run() {
            files = RunFiles.before(o);
            int status = runFiles();
            if (status != EXIT_OK && !streamWritten && !RunFiles.holdsStreamData(o.destination)) files.removeMade();
            return status;
        }

        private int runFiles() {
            // With a progress file the key=value lines go there alone.
            Arguments.ProgressMode mode = o.progressFile != null && o.progress == Arguments.ProgressMode.KV
                    ? Arguments.ProgressMode.NONE : o.progress;
            Terminal.Columns columns = mode == Arguments.ProgressMode.BAR
                    ? Terminal.Columns.ofStderr(System.getenv("COLUMNS")) : Terminal.Columns.fixed(ProgressBar.DEFAULT_COLUMNS);
            view = ProgressView.of(mode, err, columns, o.quiet);
            PrintStream progressFile = null;
            if (o.progressFile != null) {
                try {
                    progressFile = o.progressFile.equals("-") ? System.out
                            : new PrintStream(new FileOutputStream(o.progressFile), true, StandardCharsets.UTF_8);
                } catch (IOException e) {
                    view.message("cannot write the progress file: " + e.getMessage());
                    closeLog();
                    return EXIT_IO;
                }
                view = new ProgressView.WithFile(view, progressFile);
            }
            Thread onInterrupt = new Thread(this::interrupted);
            Runtime.getRuntime().addShutdownHook(onInterrupt);
            int status;
            try {
                commands = o.commands == null ? Commands.none() : Commands.open(o.commands, view::message);
            } catch (IOException e) {
                view.message("cannot read the commands: " + e.getMessage());
                closeLog();
                return EXIT_IO;
            }
            try (Sink sink = Sink.open(o.sink)) {
                status = transcode(sink);
            } catch (IOException e) {
                view.end();
                view.message("the sink failed: " + e.getMessage());
                status = EXIT_IO;
            }
            view.end();
            try {
                Runtime.getRuntime().removeShutdownHook(onInterrupt);
            } catch (IllegalStateException e) {
                // Interrupted meanwhile: the hook has said the last line, and the exit is the signal's.
            }
            if (progressFile != null) {
                progressFile.flush();
                boolean failed = ((ProgressView.WithFile) view).fileFailed();
                if (progressFile != System.out) progressFile.close();
                if (failed) {
                    view.message("the progress file could not be written: " + o.progressFile);
                    if (status == EXIT_OK) status = EXIT_IO;
                }
            }
            closeLog();
            return status;
        }

        /**
         * SIGINT or SIGTERM: the session is stopped before the JVM goes, so
         * that no write to the destination is cut short by the exit (a file
         * left with part of a packet at its end); then the view says its
         * last line, with the bytes the file kept.
         */
        private void interrupted() {
            TranscodeSession session = running;
            if (session != null) {
                try {
                    session.stop();
                } catch (TranscodeException | RuntimeException e) {
                    // The exit goes on; the file keeps what was written.
                }
            }
            Figures.Snapshot s = last;
            long bytes = new File(o.destination).length();
            view.interrupted(new Figures.Snapshot(TranscodeSession.State.STOPPED, s.percent(), bytes, s.expectedBytes(),
                    s.elapsedMillis(), s.speed(), s.megabytesPerSecond(), -1, s.outTimeMillis(), s.restarts(),
                    s.seekMillis(), s.positionPercent()));
            if (!streamWritten && files != null && !RunFiles.holdsStreamData(o.destination)) files.removeMade();
            // A log this process made goes when it stayed empty, as at a
            // normal end.
            if (log != null) log.keep();
        }

        private int transcode(Sink sink) throws IOException {
            TranscodeSession session;
            try {
                session = TranscodeSession.create();
            } catch (TranscodeException e) {
                return refused(e);
            } catch (UnsatisfiedLinkError | NoClassDefFoundError e) {
                view.message("cannot load the native library ("
                        + (nativeLoadFailure != null ? nativeLoadFailure : e.getMessage()) + "): pass "
                        + "-Djava.library.path=DIR, DIR the folder that holds libRAV27_transcoder_jni_kk.so, "
                        + "or run PREFIX/bin/transcode");
                return EXIT_IO;
            }
            int status;
            running = session;
            try {
                session.configure(o.width, o.height, o.bitrate, o.source, o.destination);
                session.start();
                try (TranscodedInputStream in = session.openStream(o.pollMsec)) {
                    in.setRestartListener(restarts -> sink.restart());
                    status = follow(session, in, sink);
                }
            } catch (TranscodeException e) {
                status = refused(e);
            } finally {
                running = null;
                // Stops only what was started; release in any case.
                try {
                    session.close();
                } catch (TranscodeException e) {
                    view.message(e.getMessage() + ": " + closeHint(e));
                }
            }
            return status;
        }

        /**
         * A stop refused after the run failed: the session had already let
         * go of a client that went on, so the client itself is gone (its
         * service ended), which is what the library's log tells.
         */
        private String closeHint(TranscodeException e) {
            if (e.call().equals("stop") && last.state() == TranscodeSession.State.FAILED) {
                return "the transcoder service had already ended with the run, so there was nothing to stop "
                        + "(the library's log says how it ended)";
            }
            return hint(e.call(), e.code(), o);
        }

        private int refused(TranscodeException e) {
            showLibraryLines();
            view.end();
            // A service that could not start is the installation's fault, not the arguments'.
            boolean service = e.serviceFailure() != null;
            view.message(service ? e.getMessage() : e.getMessage() + ": " + hint(e.call(), e.code(), o));
            view.finished(failed(last), "none", "call=" + e.call() + " result=" + e.result().constantName());
            return service ? EXIT_IO : EXIT_REFUSED;
        }

        private void showLibraryLines() {
            if (log == null) return;
            for (String line : log.newLines()) {
                String shown = LibraryLog.shown(line, o.verbose);
                // --quiet: errors only.
                if (shown != null && !(o.quiet && LibraryLog.warning(line))) view.libraryLine(shown);
            }
        }

        private void closeLog() {
            if (log == null) return;
            showLibraryLines();
            if (log.keep()) {
                int n = log.lines();
                // A log asked for is named even by --quiet: it is what was asked.
                Consumer<String> say = o.verbose || o.logFile != null ? view::message : view::note;
                say.accept("the library's log: " + log.file() + " ("
                        + (n == 0 ? "nothing" : n == 1 ? "1 line" : n + " lines") + " from this run)");
            } else if (o.logFile != null) {
                view.note("the library's log: nothing from this run, so " + log.file() + " was not kept");
            }
        }

        /** Polls the session until the stream ends, handing the file on as it grows. */
        private int follow(TranscodeSession session, TranscodedInputStream in, Sink sink) throws IOException {
            byte[] block = new byte[Transcoder.BLOCK_BYTES];
            boolean seekDone = o.seekAtPercent < 0;
            Commands.Command pending = null;
            Progress p;
            for (;;) {
                p = session.poll();
                if (p.bytes() > 0) streamWritten = true;
                showLibraryLines();
                // A seek is served even when the run has already completed:
                // the session then starts the stream again from the new position.
                if (!seekDone && p.percent() != Transcoder.PERCENT_FAILED && p.percent() >= o.seekAtPercent) {
                    seekDone = true;
                    figures.seeking(o.seekToMsec);
                    try {
                        session.seek(o.seekToMsec);
                        figures.sought(o.seekToMsec);
                        view.note(String.format("seek to %d ms", o.seekToMsec));
                        continue;
                    } catch (TranscodeException e) {
                        view.message(e.getMessage() + ": " + hint(e.call(), e.code(), o));
                    }
                }
                if (!p.isEnded()) {
                    Commands.Command c = pending != null ? pending : commands.poll();
                    pending = null;
                    if (c != null && c.verb() != Commands.Verb.SEEK) {
                        view.message(c.verb() == Commands.Verb.END ? "the commands ended: stopping" : "stop as asked");
                        return stopNow(session, in, sink, block);
                    }
                    if (c != null) {
                        pending = seekNow(session, c);
                        // Sought: the next poll shows the new figures at once.
                        if (pending == null) continue;
                    }
                }
                last = figures.of(p);
                view.show(last);
                if (p.isEnded()) break;
                if (sink.takes()) handOnAvailable(in, sink, block);
                boolean late = o.stopAfterSeconds >= 0 && p.elapsedMillis() / 1000.0 >= o.stopAfterSeconds;
                if (late || (o.stopAtPercent >= 0 && p.percent() >= o.stopAtPercent)) {
                    return stopNow(session, in, sink, block);
                }
                sleep(o.pollMsec);
            }
            if (!sink.takes()) {
                view.end();
                return report(endOfDestination(), new File(o.destination).length());
            }
            long handed = handOnRest(in, sink, block);
            view.end();
            return report(in.end(), handed);
        }

        /**
         * A seek command. Right after the start the library may still be
         * starting: then the command is kept for the next polls, until the
         * start's bound has passed since it came.
         *
         * @return the command to try again, or null (made, or refused and reported)
         */
        private Commands.Command seekNow(TranscodeSession session, Commands.Command c) {
            if (seekSince < 0) seekSince = System.nanoTime();
            figures.seeking(c.msec());
            try {
                session.seek(c.msec());
                figures.sought(c.msec());
                seekSince = -1;
                view.note(String.format("seek to %d ms", c.msec()));
                return null;
            } catch (TranscodeException e) {
                boolean early = e.code() == Transcoder.TC_ERROR_NOT_STARTED
                        && System.nanoTime() - seekSince < TranscodeSession.START_WAIT_MILLIS * 1_000_000L;
                if (early) return c;
                seekSince = -1;
                view.message(e.getMessage() + ": " + hint(e.call(), e.code(), o));
                return null;
            }
        }

        /** Without a sink nobody reads the stream back: its end is read from DESTINATION itself. */
        private MarkerFill.End endOfDestination() {
            try {
                return MarkerFill.read(new File(o.destination));
            } catch (IOException e) {
                return null;
            }
        }

        private static void handOnAvailable(TranscodedInputStream in, Sink sink, byte[] block) throws IOException {
            while (in.available() > 0) {
                int n = in.read(block);
                if (n < 0) return;
                sink.write(block, n);
            }
        }

        private static long handOnRest(TranscodedInputStream in, Sink sink, byte[] block) throws IOException {
            for (int n; (n = in.read(block)) != -1; ) sink.write(block, n);
            return in.position();
        }

        private int stopNow(TranscodeSession session, TranscodedInputStream in, Sink sink, byte[] block)
                throws IOException {
            try {
                session.stop();
            } catch (TranscodeException e) {
                view.end();
                view.message(e.getMessage() + ": " + hint(e.call(), e.code(), o));
                return EXIT_REFUSED;
            }
            // The session has closed the file: all of it can go on now.
            long length = sink.takes() ? handOnRest(in, sink, block) : new File(o.destination).length();
            last = figures.of(session.poll());
            view.show(last);
            view.end();
            view.message(String.format("stopped as asked at %d%% after %s: %d bytes (%s)", last.percent(),
                    Figures.seconds(last.elapsedMillis()), length, Figures.size(length)));
            view.finished(last, "none", "");
            return EXIT_OK;
        }

        private int report(MarkerFill.End end, long length) {
            boolean completed = last.state() == TranscodeSession.State.COMPLETED;
            String took = Figures.seconds(last.elapsedMillis());
            if (end == null) {
                view.message(String.format("%s after %s, percent %d, no end marker: %d bytes",
                        completed ? "ended" : "failed", took, last.percent(), length));
                view.finished(failed(last), "none", "");
                return EXIT_STREAM_FAILED;
            }
            String sizes = String.format("%d bytes (%s, %d of stream data)", length, Figures.size(length), end.dataBytes());
            if (completed && end.isSuccess()) {
                String speed = Double.isNaN(last.speed()) ? "" : ", " + Figures.speed(last.speed()) + " real time";
                view.message(String.format("done in %s, %s: %s%s", took, end.statusName(), sizes, speed));
                view.finished(last, end.statusName(), "");
                return EXIT_OK;
            }
            view.message(String.format("failed after %s, percent %d, %s (%d): %s", took, last.percent(),
                    end.statusName(), end.status(), sizes));
            view.finished(failed(last), end.statusName(), "");
            return EXIT_STREAM_FAILED;
        }

        private static Figures.Snapshot failed(Figures.Snapshot s) {
            return new Figures.Snapshot(TranscodeSession.State.FAILED, s.percent(), s.bytes(), s.expectedBytes(),
                    s.elapsedMillis(), s.speed(), s.megabytesPerSecond(), s.etaMillis(), s.outTimeMillis(), s.restarts(),
                    s.seekMillis(), s.positionPercent());
        }
    }

    static void sleep(int msec) {
        try {
            Thread.sleep(msec);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
