package com.oku.transcode.cli;

import com.oku.transcode.TranscoderService;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * A worker started ahead of its stream ({@code transcode --warm}): the JVM,
 * the library and a prepared service are ready before anybody asks, and the
 * arguments come as one line on stdin. The serve mode keeps one such worker
 * waiting, so that a new stream does not wait for a JVM to start.
 *
 * <p>The line is the arguments separated by spaces, each with {@code \} as
 * {@code \\}, a space as {@code \s} and a newline as {@code \n}, in UTF-8.
 * The rest of stdin is then the run's own (its {@code --commands=-}).
 */
public final class WarmStart {
    /** The program's first argument that makes it wait for its arguments. */
    public static final String FLAG = "--warm";

    private WarmStart() {}

    /**
     * Loads the library, prepares the next session's service, and waits
     * for the arguments' line.
     *
     * @return the arguments, or null when stdin ended first (the server is gone)
     */
    static String[] awaitArguments(InputStream in) throws IOException {
        TranscoderService.prepare();
        loadAhead();
        // One byte at a time: what follows the line is the commands' reader's.
        ByteArrayOutputStream line = new ByteArrayOutputStream();
        for (int b; (b = in.read()) != '\n'; ) {
            if (b < 0) return null;
            line.write(b);
        }
        return decode(line.toString(StandardCharsets.UTF_8));
    }

    /** The classes a run goes through, loaded while nobody waits; and a parse of a run's options, for its code. */
    private static void loadAhead() {
        for (String name : RUN_CLASSES) {
            try {
                Class.forName(name);
            } catch (ClassNotFoundException | LinkageError e) {
                // Loaded when the run needs it, and failing there as it would have.
            }
        }
        try {
            Arguments.parse(new String[] {"--size", "640x480", "--bitrate", "2000000", "--progress-file=-",
                "--commands=-", "--", "a.mp4", "a.ts"});
        } catch (Arguments.UsageError e) {
            // Only the code's loading was wanted.
        }
    }

    private static final String[] RUN_CLASSES = {
        "com.oku.transcode.TranscodeSession", "com.oku.transcode.TranscodedInputStream", "com.oku.transcode.Progress",
        "com.oku.transcode.MarkerFill", "com.oku.transcode.TranscodeException", "com.oku.transcode.cli.RunFiles",
        "com.oku.transcode.cli.LibraryLog", "com.oku.transcode.cli.ProgressView", "com.oku.transcode.cli.Figures",
        "com.oku.transcode.cli.Commands", "com.oku.transcode.cli.Sink", "com.oku.transcode.cli.TranscodeCli$Run",
    };

    /** The line that carries {@code args}, without its newline. */
    public static String encode(List<String> args) {
        StringBuilder b = new StringBuilder();
        for (String a : args) {
            if (b.length() > 0) b.append(' ');
            for (int i = 0; i < a.length(); i++) {
                char c = a.charAt(i);
                switch (c) {
                    case '\\' -> b.append("\\\\");
                    case ' ' -> b.append("\\s");
                    case '\n' -> b.append("\\n");
                    default -> b.append(c);
                }
            }
            // An empty argument stays one.
            if (a.isEmpty()) b.append("\\e");
        }
        return b.toString();
    }

    /** The arguments a line carries (see {@link #encode}). */
    public static String[] decode(String line) {
        List<String> args = new ArrayList<>();
        if (line.isEmpty()) return new String[0];
        StringBuilder a = new StringBuilder();
        for (int i = 0; i < line.length(); i++) {
            char c = line.charAt(i);
            if (c == ' ') {
                args.add(a.toString());
                a.setLength(0);
            } else if (c == '\\' && i + 1 < line.length()) {
                char n = line.charAt(++i);
                switch (n) {
                    case 's' -> a.append(' ');
                    case 'n' -> a.append('\n');
                    case 'e' -> { }
                    default -> a.append(n);
                }
            } else {
                a.append(c);
            }
        }
        args.add(a.toString());
        return args.toArray(new String[0]);
    }
}
