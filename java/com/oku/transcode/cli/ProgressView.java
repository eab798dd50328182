package com.oku.transcode.cli;

import java.io.PrintStream;
import java.util.Locale;

/** How the progress and the program's messages reach stderr. */
abstract class ProgressView {
    protected final PrintStream out;

    protected ProgressView(PrintStream out) {
        this.out = out;
    }

    static ProgressView of(Arguments.ProgressMode mode, PrintStream out, Terminal.Columns columns) {
        return switch (mode) {
            case BAR -> new ProgressBar(out, true, columns);
            case LINES -> new ProgressBar(out, false, Terminal.Columns.fixed(ProgressBar.DEFAULT_COLUMNS));
            case KV -> new KeyValue(out);
            case NONE -> new Silent(out);
            case AUTO -> throw new IllegalArgumentException("resolve AUTO first");
        };
    }

    /** One poll. */
    abstract void show(Figures.Snapshot s);

    /** A message of the program, on a line of its own ("transcode: ..."). */
    void message(String text) {
        println("transcode: " + printable(text));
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

    /** A line of the library's log, shown on a line of its own; views for people only. */
    void libraryLine(String line) {}

    /** The last line for scripts: how the run ended. */
    void finished(Figures.Snapshot s, String status, String extra) {}

    /** Ends a line being redrawn, before the closing messages. */
    void end() {}

    /** The process is ending before the run did (Ctrl-C): leave the terminal on a fresh line. */
    void interrupted() {}

    /** One whole line in one write, so that other writers to stderr fall between lines. */
    protected void println(String line) {
        out.print(line + System.lineSeparator());
        out.flush();
    }

    /** No progress: the messages only. */
    static final class Silent extends ProgressView {
        Silent(PrintStream out) {
            super(out);
        }

        @Override
        void show(Figures.Snapshot s) {}
    }

    /** A key=value line per poll, for scripts and GUIs. */
    static final class KeyValue extends ProgressView {
        KeyValue(PrintStream out) {
            super(out);
        }

        static String line(Figures.Snapshot s) {
            return String.format(Locale.ROOT, "elapsed_ms=%d percent=%d bytes=%d expected_bytes=%d out_time_ms=%s "
                            + "speed=%s mb_per_s=%s eta_ms=%s state=%s restarts=%d seek_ms=%s", s.elapsedMillis(), s.percent(), s.bytes(),
                    s.expectedBytes(), s.outTimeMillis() < 0 ? "N/A" : String.valueOf(s.outTimeMillis()),
                    Double.isNaN(s.speed()) ? "N/A" : String.format(Locale.ROOT, "%.3f", s.speed()),
                    Double.isNaN(s.megabytesPerSecond()) ? "N/A" : String.format(Locale.ROOT, "%.3f", s.megabytesPerSecond()),
                    s.etaMillis() < 0 ? "N/A" : String.valueOf(s.etaMillis()), s.stateName(), s.restarts(),
                    s.seekMillis() < 0 ? "N/A" : String.valueOf(s.seekMillis()));
        }

        @Override
        void show(Figures.Snapshot s) {
            if (s.running()) println(line(s));
        }

        @Override
        void finished(Figures.Snapshot s, String status, String extra) {
            println(line(s) + " status=" + status + (extra.isEmpty() ? "" : " " + extra));
        }
    }

    /**
     * The view on stderr, and the key=value lines written to a file of
     * their own (--progress-file) and nowhere else: the file gets the polls
     * and the last line, never a message.
     */
    static final class WithFile extends ProgressView {
        private final ProgressView shown;
        private final KeyValue file;

        WithFile(ProgressView shown, PrintStream file) {
            super(shown.out);
            this.shown = shown;
            this.file = new KeyValue(file);
        }

        @Override
        void show(Figures.Snapshot s) {
            shown.show(s);
            file.show(s);
        }

        @Override
        void message(String text) {
            shown.message(text);
        }

        @Override
        void libraryLine(String line) {
            shown.libraryLine(line);
        }

        @Override
        void finished(Figures.Snapshot s, String status, String extra) {
            shown.finished(s, status, extra);
            file.finished(s, status, extra);
        }

        @Override
        void end() {
            shown.end();
        }

        @Override
        void interrupted() {
            shown.interrupted();
        }

        /** Whether the file's stream failed (a full disk, a closed pipe). */
        boolean fileFailed() {
            return file.out.checkError();
        }
    }
}
