package com.oku.transcode.cli;

import java.io.IOException;
import java.nio.charset.Charset;
import java.nio.charset.CharsetEncoder;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * The files a run writes (DESTINATION, a --sink file, the progress file):
 * the checks on their names before anything is asked of the library, and
 * the removal of those the run made when it failed before any stream data.
 */
final class RunFiles {
    /** Extensions of containers the program does not make; its output is always a transport stream. */
    static final List<String> OTHER_CONTAINERS = List.of(".mp4", ".mkv", ".mov", ".avi", ".webm");

    // The file type bits of st_mode.
    private static final int S_IFMT = 0170000;
    private static final int S_IFIFO = 0010000;
    private static final int S_IFSOCK = 0140000;

    /** One file of the run, and whether anything was at its name before the run. */
    private record Named(Path path, boolean existed) {}

    private final List<Named> files = new ArrayList<>();

    private RunFiles() {}

    /** Notes which of the run's files exist now; call before any of them is opened. */
    static RunFiles before(Arguments.Options o) {
        RunFiles r = new RunFiles();
        r.note(o.destination);
        if (o.sink != null && !o.sink.equals("-")) r.note(o.sink);
        if (o.progressFile != null && !o.progressFile.equals("-")) r.note(o.progressFile);
        return r;
    }

    private void note(String name) {
        try {
            Path p = Paths.get(name);
            files.add(new Named(p, Files.exists(p, LinkOption.NOFOLLOW_LINKS)));
        } catch (InvalidPathException e) {
            // Nothing can be made at such a name.
        }
    }

    /** The marker packets' first bytes (PID 0x1FFF, payload "TC\1\0"). */
    private static final byte[] MARKER_HEAD = {0x47, 0x1F, (byte) 0xFF, 0x10, 0x54, 0x43, 0x01, 0x00};

    /**
     * Whether the destination holds stream data: a first packet that is no
     * marker. Read from the file itself, since the polls that would have
     * said so may not have come yet when a signal ends the run.
     */
    static boolean holdsStreamData(String destination) {
        byte[] head = new byte[MARKER_HEAD.length];
        try (java.io.InputStream in = Files.newInputStream(Paths.get(destination))) {
            if (in.readNBytes(head, 0, head.length) < head.length) return false;
        } catch (IOException | InvalidPathException e) {
            return false;
        }
        return !java.util.Arrays.equals(head, MARKER_HEAD);
    }

    /**
     * The run failed before any stream data was written: the regular files
     * it made go. A name that was there before is never touched.
     */
    void removeMade() {
        for (Named n : files) {
            if (n.existed) continue;
            try {
                if (Files.isRegularFile(n.path, LinkOption.NOFOLLOW_LINKS)) Files.delete(n.path);
            } catch (IOException e) {
                // Left as it is; the run's message says what failed.
            }
        }
    }

    /**
     * The first of the run's names that this JVM could not spell: decoded
     * from the command line in a locale without their characters (LANG=C),
     * they hold replacement characters, and opening them would make or read
     * another name. Answers the option it came from, or null.
     */
    static String unspellable(Arguments.Options o) {
        CharsetEncoder names = namesCharset().newEncoder();
        String[][] all = {{"SOURCE", o.source}, {"DESTINATION", o.destination}, {"--sink", o.sink},
                          {"--progress-file", o.progressFile}, {"--log", o.logFile}, {"--commands", o.commands},
                          {"--subtitles-out", o.subtitlesOut}};
        for (String[] a : all) {
            String name = a[1];
            if (name != null && (name.indexOf('\uFFFD') >= 0 || !names.canEncode(name))) return a[0];
        }
        return null;
    }

    /** The charset the JVM spells file names and arguments in (the locale's). */
    private static Charset namesCharset() {
        try {
            return Charset.forName(System.getProperty("sun.jnu.encoding", Charset.defaultCharset().name()));
        } catch (IllegalArgumentException e) {
            return Charset.defaultCharset();
        }
    }

    /**
     * What DESTINATION is when it is not a place for the library's file: "a
     * FIFO", "a socket" or "a device"; null for a regular file, a folder
     * (which the library refuses itself) or a name not there yet.
     */
    static String notAFile(String destination) {
        Path p;
        try {
            p = Paths.get(destination);
        } catch (InvalidPathException e) {
            return null;
        }
        BasicFileAttributes a;
        try {
            a = Files.readAttributes(p, BasicFileAttributes.class);
        } catch (IOException e) {
            return null;
        }
        if (!a.isOther()) return null;
        int type;
        try {
            type = (Integer) Files.getAttribute(p, "unix:mode") & S_IFMT;
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException e) {
            return "not a regular file";
        }
        return type == S_IFIFO ? "a FIFO" : type == S_IFSOCK ? "a socket" : "a device";
    }

    /** DESTINATION's extension, as written, when it names a container the program does not make; else null. */
    static String otherContainer(String destination) {
        String lower = destination.toLowerCase(Locale.ROOT);
        for (String ext : OTHER_CONTAINERS) {
            if (lower.endsWith(ext)) return destination.substring(destination.length() - ext.length());
        }
        return null;
    }
}
