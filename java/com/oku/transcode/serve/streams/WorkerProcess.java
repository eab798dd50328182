package com.oku.transcode.serve.streams;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;

/**
 * One worker process: the program, started in a session (and so a process
 * group) of its own where setsid(1) is there, so that Ctrl-C on the
 * server's terminal reaches the server alone, which then stops its workers
 * in order. Lines go to its stdin; its stdout and stderr lines are read by
 * two threads of its own once a {@link Listener} is attached (a warm
 * worker waits unread until it is taken).
 */
final class WorkerProcess {
    /** How long a worker asked to stop may take before it is killed. */
    static final long STOP_WAIT_MILLIS = 3_000;

    /** util-linux's setsid: the JDK cannot start a process in a group of its own. */
    private static final File SETSID = new File("/usr/bin/setsid");

    /** Who hears the process: each line of its stdout and stderr, then its exit status. */
    interface Listener {
        void figures(String line);

        void message(String line);

        void exited(int status);
    }

    private final Process process;
    private final OutputStream stdin;   // guarded by this
    private boolean inputClosed;        // guarded by this

    private WorkerProcess(Process process) {
        this.process = process;
        this.stdin = process.getOutputStream();
    }

    static WorkerProcess start(List<String> command, Map<String, String> env) throws IOException {
        List<String> line = command;
        if (SETSID.canExecute()) {
            // Not a group leader, setsid(1) execs in place: the pid stays the worker's.
            line = new ArrayList<>();
            line.add(SETSID.getPath());
            line.addAll(command);
        }
        ProcessBuilder b = new ProcessBuilder(line);
        b.environment().putAll(env);
        b.redirectInput(ProcessBuilder.Redirect.PIPE);
        return new WorkerProcess(b.start());
    }

    long pid() {
        return process.pid();
    }

    boolean isAlive() {
        return process.isAlive();
    }

    /** Starts the two readers; called once. */
    void attach(String name, Listener listener) {
        Thread out = new Thread(() -> {
            readLines(process.getInputStream(), listener::figures);
            int status;
            try {
                status = process.waitFor();
            } catch (InterruptedException e) {
                status = -1;
            }
            listener.exited(status);
        }, "worker-" + name + "-out");
        Thread err = new Thread(() -> readLines(process.getErrorStream(), listener::message), "worker-" + name + "-err");
        out.setDaemon(true);
        err.setDaemon(true);
        out.start();
        err.start();
    }

    private static void readLines(java.io.InputStream in, Consumer<String> each) {
        try (BufferedReader r = new BufferedReader(new InputStreamReader(in, StandardCharsets.UTF_8))) {
            for (String line; (line = r.readLine()) != null; ) each.accept(line);
        } catch (IOException e) {
            // The worker's end is told by its exit.
        }
    }

    /** Writes one line to its stdin; false once it cannot take it (gone, or its stdin closed). */
    synchronized boolean send(String line) {
        if (inputClosed) return false;
        try {
            stdin.write((line + "\n").getBytes(StandardCharsets.UTF_8));
            stdin.flush();
            return true;
        } catch (IOException e) {
            return false;
        }
    }

    /** Closes its stdin: the program stops at its end (and a warm one ends before it starts). */
    synchronized void closeInput() {
        inputClosed = true;
        try {
            stdin.close();
        } catch (IOException e) {
            // It is going anyway.
        }
    }

    /** Kills the process if it has not ended within {@code millis}, on a thread of its own. */
    void killUnlessEnded(long millis, Consumer<String> log, String name) {
        Thread t = new Thread(() -> {
            try {
                if (!process.waitFor(millis, TimeUnit.MILLISECONDS)) {
                    log.accept(name + ": the worker did not stop within " + millis / 1000 + " s; killed");
                    process.destroyForcibly();
                }
            } catch (InterruptedException e) {
                process.destroyForcibly();
            }
        }, "worker-" + name + "-stop");
        t.setDaemon(true);
        t.start();
    }

    /** Closes its stdin and waits for its end, killing it when it lingers. */
    void end() {
        closeInput();
        try {
            if (!process.waitFor(STOP_WAIT_MILLIS, TimeUnit.MILLISECONDS)) process.destroyForcibly();
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
    }
}
