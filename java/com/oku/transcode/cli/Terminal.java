package com.oku.transcode.cli;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * Whether a standard stream is a terminal. System.console() cannot tell: it
 * looks at stdin and stdout, and the bar goes to stderr. On Linux a terminal
 * is a character device under /dev/pts or /dev/tty*.
 */
final class Terminal {
    private static final int S_IFMT = 0170000;
    private static final int S_IFCHR = 0020000;

    private Terminal() {}

    static boolean isTerminal(int fd) {
        return device(fd) != null;
    }

    /** The terminal device that descriptor is open on, or null. */
    static String device(int fd) {
        Path link = Paths.get("/proc/self/fd/" + fd);
        try {
            String target = Files.readSymbolicLink(link).toString();
            if (!target.startsWith("/dev/pts/") && !target.startsWith("/dev/tty") && !target.equals("/dev/console")) {
                return null;
            }
            int mode = (Integer) Files.getAttribute(link, "unix:mode");
            return (mode & S_IFMT) == S_IFCHR ? target : null;
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException | SecurityException e) {
            return null;
        }
    }

    static boolean stderrIsTerminal() {
        return isTerminal(2);
    }

    /**
     * The width of a terminal in columns, 0 when it does not tell. The JDK
     * has no call for it, so `stty size` is asked with the terminal as its
     * input.
     */
    static int columnsOf(String device) {
        if (device == null) return 0;
        try {
            Process stty = new ProcessBuilder("stty", "size").redirectInput(new File(device))
                    .redirectError(ProcessBuilder.Redirect.DISCARD).start();
            String answer;
            try (InputStream in = stty.getInputStream()) {
                answer = new String(in.readAllBytes(), StandardCharsets.US_ASCII).trim();
            }
            stty.waitFor();
            String[] rowsColumns = answer.split("\\s+");
            return rowsColumns.length == 2 && rowsColumns[1].matches("[0-9]{1,5}") ? Integer.parseInt(rowsColumns[1]) : 0;
        } catch (IOException e) {
            return 0;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return 0;
        }
    }

    /** The width a line may take on stderr, read again now and then since a terminal can be resized. */
    static class Columns {
        private static final long READ_EVERY_MILLIS = 1000;

        private final String device;
        private final int fallback;
        private int last;
        private long readAt;

        private Columns(String device, int fallback) {
            this.device = device;
            this.fallback = fallback;
            this.last = fallback;
        }

        /** A width that never changes (for lines written where no terminal is). */
        static Columns fixed(int columns) {
            return new Columns(null, columns);
        }

        /** The terminal of stderr; where it does not tell, COLUMNS, else 80. */
        static Columns ofStderr(String columnsVariable) {
            int fallback = ProgressBar.DEFAULT_COLUMNS;
            if (columnsVariable != null && columnsVariable.matches("[0-9]{1,5}") && Integer.parseInt(columnsVariable) > 0) {
                fallback = Integer.parseInt(columnsVariable);
            }
            Columns c = new Columns(device(2), fallback);
            c.now();
            return c;
        }

        /** The width now; asks the terminal at most once a second. */
        synchronized int now() {
            if (device == null) return last;
            long t = System.nanoTime() / 1_000_000;
            if (readAt == 0 || t - readAt >= READ_EVERY_MILLIS) {
                readAt = t == 0 ? 1 : t;
                int read = columnsOf(device);
                last = read > 0 ? read : fallback;
            }
            return last;
        }

        /** The width last read. */
        synchronized int last() {
            return last;
        }
    }
}
