package com.oku.transcode.cli;

import java.io.BufferedReader;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.function.Consumer;

/**
 * The command lines read while the transcoding runs ({@code --commands}):
 * {@code seek MSEC} and {@code stop}, one a line. A thread of its own reads
 * them, so that the poll loop only takes what has come. The end of stdin
 * is a stop: a program driven by another one never outlives it.
 */
final class Commands {
    enum Verb { SEEK, STOP, END }

    /** One command; {@code msec} for a seek, else -1. */
    record Command(Verb verb, int msec) {}

    private final LinkedBlockingQueue<Command> queue = new LinkedBlockingQueue<>();

    private Commands() {}

    /** None: nothing ever comes. */
    static Commands none() {
        return new Commands();
    }

    /**
     * Reads FILE, or stdin for "-", on a daemon thread; lines that are not
     * commands go to {@code invalid} and are otherwise ignored.
     */
    static Commands open(String name, Consumer<String> invalid) throws IOException {
        Commands c = new Commands();
        boolean stdin = name.equals("-");
        InputStream in = stdin ? System.in : new FileInputStream(name);
        Thread t = new Thread(() -> c.readAll(in, stdin, invalid), "transcode-commands");
        t.setDaemon(true);
        t.start();
        return c;
    }

    private void readAll(InputStream in, boolean stdin, Consumer<String> invalid) {
        try (BufferedReader r = new BufferedReader(new InputStreamReader(in, StandardCharsets.UTF_8))) {
            for (String line; (line = r.readLine()) != null; ) {
                Command c = parse(line);
                if (c != null) queue.add(c);
                else if (!line.isBlank()) invalid.accept("--commands: '" + line + "' is not 'seek MSEC' or 'stop'; ignored");
            }
        } catch (IOException e) {
            invalid.accept("--commands: reading failed: " + e.getMessage());
        }
        if (stdin) queue.add(new Command(Verb.END, -1));
    }

    /** The command a line holds, or null when it holds none. */
    static Command parse(String line) {
        String[] w = line.trim().split("\\s+");
        if (w.length == 1 && w[0].equals("stop")) return new Command(Verb.STOP, -1);
        if (w.length == 2 && w[0].equals("seek") && w[1].matches("[0-9]{1,10}")) {
            long ms = Long.parseLong(w[1]);
            if (ms <= Integer.MAX_VALUE) return new Command(Verb.SEEK, (int) ms);
        }
        return null;
    }

    /** The next command that has come, or null. */
    Command poll() {
        return queue.poll();
    }
}
