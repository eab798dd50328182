package com.oku.transcode.cli;

import java.io.PrintStream;
import java.util.Locale;

/** One line on the terminal, redrawn in place; a line per tenth elsewhere. */
final class ProgressBar {
    private static final int WIDTH = 30;
    private final PrintStream out;
    private final boolean quiet;
    private final boolean terminal = System.console() != null;
    private int lastTenth = -1;
    private boolean drawn;

    ProgressBar(PrintStream out, boolean quiet) {
        this.out = out;
        this.quiet = quiet;
    }

    static String megabytes(long bytes) {
        return String.format(Locale.ROOT, "%.2f MB", bytes / 1e6);
    }

    void show(int percent, long bytes, long expected) {
        if (quiet) return;
        int shown = Math.max(0, Math.min(100, percent));
        String text = String.format(Locale.ROOT, "[%s%s] %3d%%  %s of ~%s", "#".repeat(shown * WIDTH / 100),
                ".".repeat(WIDTH - shown * WIDTH / 100), shown, megabytes(bytes), megabytes(expected));
        if (terminal) {
            out.print("\r" + text);
            drawn = true;
        } else if (shown / 10 != lastTenth) {
            lastTenth = shown / 10;
            out.println(text);
        }
        out.flush();
    }

    void note(String text) {
        if (quiet) return;
        end();
        out.println("transcode: " + text);
        lastTenth = -1;
    }

    void end() {
        if (drawn) out.println();
        drawn = false;
    }
}
