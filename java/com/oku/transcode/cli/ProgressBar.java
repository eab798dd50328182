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
    static final int MIN_WIDTH = 5;
    /** The columns assumed when the terminal does not tell. */
    static final int DEFAULT_COLUMNS = 80;

    private final boolean redraw;
    private final Terminal.Columns columns;
    private volatile String current;   // the bar as drawn, or null
    private int lastTenth = -1;

    ProgressBar(PrintStream out, boolean redraw, Terminal.Columns columns) {
        super(out);
        this.redraw = redraw;
        this.columns = columns;
    }

    /** The line for a terminal of 80 columns. */
    static String line(Figures.Snapshot s) {
        return line(s, DEFAULT_COLUMNS);
    }

    /**
     * The line for a terminal of that many columns. It stays off the last
     * column: a line that reaches it wraps on some terminals, and then \r no
     * longer goes back to the bar's row. The bar gets shorter first, then
     * the fields go, the least useful first: the rate, the speed, the time
     * so far, the sizes, the time left; last the bar itself.
     */
    static String line(Figures.Snapshot s, int columns) {
        int room = Math.max(1, columns - 1);
        int shown = s.shownPercent();
        String percent = String.format(Locale.ROOT, "%3d%%", shown);
        // In the order shown; dropped from the last of DROP_ORDER on.
        String size = " " + (s.running() ? Figures.sizeAgainst(s.bytes(), s.expectedBytes()) : Figures.size(s.bytes()));
        String[] fields = {
            size,
            "  " + Figures.clock(s.elapsedMillis()),
            "  " + Figures.speed(s.speed()),
            "  " + Figures.rate(s.megabytesPerSecond()),
            s.running() ? "  ETA " + Figures.clock(s.etaMillis()) : "",
        };
        boolean[] kept = {true, true, true, true, true};
        for (int dropped = 0; ; dropped++) {
            StringBuilder tail = new StringBuilder();
            for (int i = 0; i < fields.length; i++) {
                if (kept[i]) tail.append(fields[i]);
            }
            int width = Math.min(WIDTH, room - 3 - percent.length() - tail.length());
            if (width >= MIN_WIDTH) {
                int filled = shown * width / 100;
                return "[" + "#".repeat(filled) + ".".repeat(width - filled) + "] " + percent + tail;
            }
            if (dropped == DROP_ORDER.length) break;
            kept[DROP_ORDER[dropped]] = false;
        }
        return percent.length() <= room ? percent : percent.substring(0, room);
    }

    /** The fields of line() by their place, the first to go first. */
    private static final int[] DROP_ORDER = {3, 2, 1, 0, 4};

    @Override
    synchronized void show(Figures.Snapshot s) {
        if (over) return;
        String text = line(s, redraw ? columns.now() : DEFAULT_COLUMNS);
        if (redraw) {
            out.print("\r" + text + padding(text));
            out.flush();
            current = text;
        } else if (s.shownPercent() / 10 != lastTenth || !s.running()) {
            lastTenth = s.shownPercent() / 10;
            println(text);
        }
    }

    /**
     * Spaces that wipe what is left of the bar drawn before, never up to
     * the last column (the terminal may have become narrower since).
     */
    private String padding(String text) {
        if (current == null) return "";
        int to = Math.min(current.length(), columns.last() - 1);
        return to <= text.length() ? "" : " ".repeat(to - text.length());
    }

    private synchronized void above(String line) {
        if (over) return;
        if (current == null) {
            println(line);
            return;
        }
        // Over the bar, then the bar again below it: one write.
        out.print("\r" + line + padding(line) + System.lineSeparator() + current);
        out.flush();
    }

    @Override
    synchronized void message(String text) {
        above("transcode: " + printable(text));
        lastTenth = -1;
    }

    @Override
    void libraryLine(String line) {
        above(printable(line));
    }

    /** The bar stands where it was, and the interrupted line below it. */
    @Override
    synchronized void interrupted(Figures.Snapshot s) {
        if (over) return;
        out.print((current != null ? System.lineSeparator() : "") + interruptedLine(s) + System.lineSeparator());
        out.flush();
        current = null;
        over = true;
    }

    @Override
    synchronized void end() {
        if (over) return;
        if (current != null) {
            out.print(System.lineSeparator());
            out.flush();
        }
        current = null;
    }
}
