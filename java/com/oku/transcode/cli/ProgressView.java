package com.oku.transcode.cli;

import java.io.PrintStream;
import java.util.Locale;

/**
 * How the progress and the program's messages reach stderr. The methods
 * are called from the poll loop and, once, from the interrupt's hook; the
 * view's monitor keeps their lines whole, and after {@link #interrupted}
 * nothing more is written, so the interrupted line stays the last.
 */
abstract class ProgressView {
    protected final PrintStream out;
    /** Interrupted: the last line has been written. */
    protected boolean over;

    protected ProgressView(PrintStream out) {
        this.out = out;
    }

    static ProgressView of(Arguments.ProgressMode mode, PrintStream out, Terminal.Columns columns) {
        return of(mode, out, columns, false);
    }

    /** @param quiet errors only: the notes are left out (--quiet) */
    static ProgressView of(Arguments.ProgressMode mode, PrintStream out, Terminal.Columns columns, boolean quiet) {
        return switch (mode) {
            case BAR -> new ProgressBar(out, true, columns);
            case LINES -> new ProgressBar(out, false, Terminal.Columns.fixed(ProgressBar.DEFAULT_COLUMNS));
            case KV -> new KeyValue(out);
            case NONE -> new Silent(out, quiet);
            case AUTO -> throw new IllegalArgumentException("resolve AUTO first");
        };
    }

    /** One poll. */
    abstract void show(Figures.Snapshot s);

    /** A message of the program, on a line of its own ("transcode: ..."): what went wrong, or how the run ended. */
    void message(String text) {
        println("transcode: " + printable(text));
    }

    /** A message that tells how the run goes (a seek made, the log's name); left out by --quiet. */
    void note(String text) {
        message(text);
    }

    /** The words of an interrupted run, with what the file kept. */
    static String interruptedLine(Figures.Snapshot s) {
        return String.format(Locale.ROOT, "transcode: interrupted at %d%% after %s: %d bytes (%s)", s.percent(),
                Figures.seconds(s.elapsedMillis()), s.bytes(), Figures.size(s.bytes()));
    }

    /**
     * Text from outside the program (paths, the library's and its service's
     * lines) as it may reach a terminal: control characters, C1 ones
     * included, shown as \xNN, so that nothing the program did not write
     * itself moves the cursor, clears the screen or names the window.
     */
    static String printable(String text) {
        StringBuilder b = null;
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            boolean control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
            if (control && b == null) b = new StringBuilder(text.substring(0, i));
            if (b == null) continue;
            if (control) {
                b.append(String.format(Locale.ROOT, "\\x%02x", (int) c));
            } else {
                b.append(c);
            }
        }
        return b == null ? text : b.toString();
    }

    /** A line of the library's log that passed the program's filter, on a line of its own. */
    void libraryLine(String line) {
        println(printable(line));
    }

    /** The last line for scripts: how the run ended. */
    void finished(Figures.Snapshot s, String status, String extra) {}

    /** Ends a line being redrawn, before the closing messages. */
    void end() {}

    /**
     * The process is ending before the run did (SIGINT, SIGTERM): the last
     * line, on a fresh one, and nothing after it.
     *
     * @param s the figures as the run stopped
     */
    synchronized void interrupted(Figures.Snapshot s) {
        println(interruptedLine(s));
        over = true;
    }

    /** One whole line in one write, so that other writers to stderr fall between lines. */
    protected synchronized void println(String line) {
        if (over) return;
        out.print(line + System.lineSeparator());
        out.flush();
    }

    /** No progress: the messages only, and with --quiet not the notes. */
    static final class Silent extends ProgressView {
        private final boolean quiet;

        Silent(PrintStream out, boolean quiet) {
            super(out);
            this.quiet = quiet;
        }

        @Override
        void show(Figures.Snapshot s) {}

        @Override
        void note(String text) {
            if (!quiet) message(text);
        }
    }

    /** A key=value line per poll, for scripts and GUIs; or, for a progress file, a line when the figures change. */
    static final class KeyValue extends ProgressView {
        private final boolean onChange;
        /** The figures of the last line written, without the times that move with the clock alone. */
        private String written;

        KeyValue(PrintStream out) {
            this(out, false);
        }

        KeyValue(PrintStream out, boolean onChange) {
            super(out);
            this.onChange = onChange;
        }

        /** What a line says of the stream itself: the elapsed time, the rates and the time left left out. */
        static String figures(Figures.Snapshot s) {
            return s.percent() + " " + s.positionPercent() + " " + s.bytes() + " " + s.expectedBytes() + " "
                    + s.outTimeMillis() + " " + s.stateName() + " " + s.restarts() + " " + s.seekMillis();
        }

        static String line(Figures.Snapshot s) {
            return String.format(Locale.ROOT, "elapsed_ms=%d percent=%d position_percent=%s bytes=%d expected_bytes=%d "
                            + "out_time_ms=%s speed=%s mb_per_s=%s eta_ms=%s state=%s restarts=%d seek_ms=%s",
                    s.elapsedMillis(), s.percent(), s.positionPercent() < 0 ? "N/A" : String.valueOf(s.positionPercent()),
                    s.bytes(),
                    s.expectedBytes(), s.outTimeMillis() < 0 ? "N/A" : String.valueOf(s.outTimeMillis()),
                    Double.isNaN(s.speed()) ? "N/A" : String.format(Locale.ROOT, "%.3f", s.speed()),
                    Double.isNaN(s.megabytesPerSecond()) ? "N/A" : String.format(Locale.ROOT, "%.3f", s.megabytesPerSecond()),
                    s.etaMillis() < 0 ? "N/A" : String.valueOf(s.etaMillis()), s.stateName(), s.restarts(),
                    s.seekMillis() < 0 ? "N/A" : String.valueOf(s.seekMillis()));
        }

        @Override
        void show(Figures.Snapshot s) {
            if (!s.running()) return;
            if (onChange) {
                String now = figures(s);
                if (now.equals(written)) return;
                written = now;
            }
            println(line(s));
        }

        @Override
        void finished(Figures.Snapshot s, String status, String extra) {
            println(line(s) + " status=" + status + (extra.isEmpty() ? "" : " " + extra));
        }

        /** The words, then the last line: state=stopped, as an interrupted run is. */
        @Override
        synchronized void interrupted(Figures.Snapshot s) {
            println(interruptedLine(s));
            lastLine(s);
        }

        /** The last key=value line of an interrupted run, and nothing after it. */
        synchronized void lastLine(Figures.Snapshot s) {
            println(line(s) + " status=none interrupted=1");
            over = true;
        }
    }

    /**
     * The view on stderr, and the key=value lines written to a file of
     * their own (--progress-file) and nowhere else: the file gets a line for
     * each poll whose figures changed, and the last line, never a message.
     */
    static final class WithFile extends ProgressView {
        private final ProgressView shown;
        private final KeyValue file;

        WithFile(ProgressView shown, PrintStream file) {
            super(shown.out);
            this.shown = shown;
            // A program reads the file as it grows (the serve mode, once a poll): a line when there is news.
            this.file = new KeyValue(file, true);
        }

        @Override
        synchronized void show(Figures.Snapshot s) {
            if (over) return;
            shown.show(s);
            file.show(s);
        }

        @Override
        synchronized void message(String text) {
            if (!over) shown.message(text);
        }

        @Override
        synchronized void note(String text) {
            if (!over) shown.note(text);
        }

        @Override
        synchronized void libraryLine(String line) {
            if (!over) shown.libraryLine(line);
        }

        @Override
        synchronized void finished(Figures.Snapshot s, String status, String extra) {
            if (over) return;
            shown.finished(s, status, extra);
            file.finished(s, status, extra);
        }

        @Override
        synchronized void end() {
            if (!over) shown.end();
        }

        @Override
        synchronized void interrupted(Figures.Snapshot s) {
            shown.interrupted(s);
            file.lastLine(s);
            file.out.flush();
            over = true;
        }

        /** Whether the file's stream failed (a full disk, a closed pipe). */
        boolean fileFailed() {
            return file.out.checkError();
        }
    }
}
