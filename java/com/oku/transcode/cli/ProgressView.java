package com.oku.transcode.cli;

import java.io.PrintStream;
import java.util.Locale;

/** How the progress and the program's messages reach stderr. */
abstract class ProgressView {
    protected final PrintStream out;

    protected ProgressView(PrintStream out) {
        this.out = out;
    }

    static ProgressView of(Arguments.ProgressMode mode, PrintStream out) {
        return switch (mode) {
            case BAR -> new ProgressBar(out, true);
            case LINES -> new ProgressBar(out, false);
            case KV -> new KeyValue(out);
            case NONE -> new Silent(out);
            case AUTO -> throw new IllegalArgumentException("resolve AUTO first");
        };
    }

    /** One poll. */
    abstract void show(Figures.Snapshot s);

    /** A message of the program, on a line of its own ("transcode: ..."). */
    void message(String text) {
        println("transcode: " + text);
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
            return String.format(Locale.ROOT, "elapsed_ms=%d percent=%d bytes=%d expected_bytes=%d speed=%s mb_per_s=%s "
                            + "eta_ms=%s state=%s", s.elapsedMillis(), s.percent(), s.bytes(), s.expectedBytes(),
                    Double.isNaN(s.speed()) ? "N/A" : String.format(Locale.ROOT, "%.3f", s.speed()),
                    Double.isNaN(s.megabytesPerSecond()) ? "N/A" : String.format(Locale.ROOT, "%.3f", s.megabytesPerSecond()),
                    s.etaMillis() < 0 ? "N/A" : String.valueOf(s.etaMillis()), s.stateName());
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
}
