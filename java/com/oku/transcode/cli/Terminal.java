package com.oku.transcode.cli;

import java.io.IOException;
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
        Path link = Paths.get("/proc/self/fd/" + fd);
        try {
            String target = Files.readSymbolicLink(link).toString();
            if (!target.startsWith("/dev/pts/") && !target.startsWith("/dev/tty") && !target.equals("/dev/console")) {
                return false;
            }
            int mode = (Integer) Files.getAttribute(link, "unix:mode");
            return (mode & S_IFMT) == S_IFCHR;
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException | SecurityException e) {
            return false;
        }
    }

    static boolean stderrIsTerminal() {
        return isTerminal(2);
    }
}
