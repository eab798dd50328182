package com.oku.transcode.cli;

import java.io.PrintStream;
import java.util.Locale;

/**
 * The progress for a person: one line redrawn in place on a terminal, or a
 * line per tenth elsewhere. Messages and the library's lines go above the
 * bar, never inside it.
 */
final class ProgressBar extends ProgressView {
    static final int WIDTH = 16;
    static final int MAX_COLUMNS = 79;

    private final boolean redraw;
    private volatile String current;   // the bar as drawn, or null
    private int lastTenth = -1;

    ProgressBar(PrintStream out, boolean redraw) {
        super(out);
        this.redraw = redraw;
    }

    static String line(Figures.Snapshot s) {
        int shown = s.shownPercent();
        int filled = shown * WIDTH / 100;
        String head = "[" + "#".repeat(filled) + ".".repeat(WIDTH - filled) + "]" + String.format(Locale.ROOT, " %3d%% ", shown);
        String size = s.running() ? Figures.sizeAgainst(s.bytes(), s.expectedBytes()) : Figures.size(s.bytes());
        String time = "  " + Figures.clock(s.elapsedMillis()) + "  " + Figures.speed(s.speed());
        String rate = "  " + Figures.rate(s.megabytesPerSecond());
        String eta = s.running() ? "  ETA " + Figures.clock(s.etaMillis()) : "";
        String full = head + size + time + rate + eta;
        // A line wider than the terminal would wrap, and \r would no longer redraw it.
        if (full.length() > MAX_COLUMNS) full = head + size + time + eta;
        return full.length() > MAX_COLUMNS ? full.substring(0, MAX_COLUMNS) : full;
    }

    @Override
    void show(Figures.Snapshot s) {
        String text = line(s);
        if (redraw) {
            out.print("\r" + text + padding(text));
            out.flush();
            current = text;
        } else if (s.shownPercent() / 10 != lastTenth || !s.running()) {
            lastTenth = s.shownPercent() / 10;
            println(text);
        }
    }

    /** Spaces that wipe what is left of the bar drawn before. */
    private String padding(String text) {
        return current == null || current.length() <= text.length() ? "" : " ".repeat(current.length() - text.length());
    }

    private void above(String line) {
        if (current == null) {
            println(line);
            return;
        }
        // Over the bar, then the bar again below it: one write.
        out.print("\r" + line + padding(line) + System.lineSeparator() + current);
        out.flush();
    }

    @Override
    void message(String text) {
        above("transcode: " + text);
        lastTenth = -1;
    }

    @Override
    void libraryLine(String line) {
        above(line);
    }

    @Override
    void interrupted() {
        if (current != null) {
            out.print(System.lineSeparator() + "transcode: interrupted" + System.lineSeparator());
            out.flush();
        }
    }

    @Override
    void end() {
        if (current != null) {
            out.print(System.lineSeparator());
            out.flush();
        }
        current = null;
    }
}
