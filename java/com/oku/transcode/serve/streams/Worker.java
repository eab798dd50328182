package com.oku.transcode.serve.streams;

import com.oku.transcode.MarkerFill;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.ReentrantLock;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import java.util.function.Consumer;

/**
 * One stream: the program running as a worker process that grows a file,
 * and the figures its key=value lines tell. The serve process sends it
 * {@code seek} and {@code stop} on its stdin; its end of stdin (the serve
 * process gone) stops it too.
 *
 * <p>Generations: the worker's restart count. A seek sets {@code seeking}
 * under the write lock before the command goes out, and the new generation
 * is taken under it once the worker says it has restarted; a read holds
 * the read lock and answers only bytes of the generation it names, so no
 * reader ever takes bytes of the emptied file as those of the old one.
 *
 * <p>Lock order: the pool's lock, then {@code gate}, then {@code this} (the
 * figures' monitor). {@code seekTurn} is held through one seek, its wait on
 * the worker included, and only {@code gate} and {@code this} are taken
 * under it; the waits on the worker hold neither of those.
 */
public final class Worker implements StreamFeed {
    /** How long a seek may take before the worker counts as refusing it. */
    static final long SEEK_WAIT_MILLIS = 15_000;
    /** How long a worker asked to stop may take before it is killed. */
    static final long STOP_WAIT_MILLIS = 3_000;

    /** util-linux's setsid: the JDK cannot start a process in a group of its own. */
    private static final File SETSID = new File("/usr/bin/setsid");

    public final String id;
    public final Source source;
    public final int width;
    public final int height;
    public final int bitrate;
    final File file;
    private final double duration;
    private final Consumer<String> log;

    private Process process;                 // set once by start()
    private OutputStream commands;           // guarded by this

    private final ReentrantReadWriteLock gate = new ReentrantReadWriteLock();
    private final ReentrantLock seekTurn = new ReentrantLock();
    private FileChannel channel;             // guarded by gate: the file of channelGeneration
    private int channelGeneration = -1;

    // Guarded by this; waiters are woken on each change.
    private Snapshot latest;
    private boolean seeking;                 // a seek asked, its generation not begun yet
    private int seekFrom;                    // while seeking: the restart count before it
    private int seekTarget;                  // while seeking: where to
    private int seekMillis = -1;             // the current generation's start (-1: from 0, never sought)
    private int restarts;                    // the worker's restart count, as last told
    private long expectedBytes = -1;
    private long elapsedMillis;
    private Map<String, String> refusal;     // the last line of a worker that refused a call
    private String seekRefused;              // the worker's words for a seek it refused
    private final List<String> errors = new ArrayList<>();   // the worker's last messages
    private MarkerFill.End end;
    private boolean exited;
    private int exitStatus = -1;
    private boolean running;                 // a line of figures came: the worker started its stream
    private int readers;                     // responses that stream it
    private long lastRead = System.nanoTime();
    /** Taken by a seek in place or at its start: no later viewer joins it (guarded by the pool's lock). */
    boolean sought;
    /** Started: a viewer may join it (guarded by the pool's lock). */
    boolean ready;
    /** Asked to stop for idleness (guarded by the pool's lock). */
    boolean stopping;

    Worker(String id, Source source, int width, int height, int bitrate, File file, double duration, Consumer<String> log) {
        this.id = id;
        this.source = source;
        this.width = width;
        this.height = height;
        this.bitrate = bitrate;
        this.file = file;
        this.duration = duration;
        this.log = log;
        this.latest = new Snapshot(0, 0, 0, 0, "starting", null, -1, null);
    }

    public String size() {
        return width + "x" + height;
    }

    /**
     * Starts the process, in a session (and so a process group) of its own
     * where setsid(1) is there: Ctrl-C on the server's terminal then reaches
     * the server alone, which stops its workers in order, rather than every
     * worker and its services at once. Its lines are read by two threads of
     * its own.
     */
    void start(List<String> command, Map<String, String> env) throws IOException {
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
        process = b.start();
        synchronized (this) {
            commands = process.getOutputStream();
        }
        Thread out = new Thread(this::readFigures, "worker-" + id + "-out");
        Thread err = new Thread(this::readMessages, "worker-" + id + "-err");
        out.setDaemon(true);
        err.setDaemon(true);
        out.start();
        err.start();
    }

    long pid() {
        return process == null ? -1 : process.pid();
    }

    @Override
    public String id() {
        return id;
    }

    @Override
    public double durationSeconds() {
        return duration;
    }

    @Override
    public synchronized Snapshot snapshot() {
        return latest;
    }

    @Override
    public synchronized Snapshot await(Snapshot seen, long timeoutMillis) throws InterruptedException {
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
        while (latest.equals(seen) && !(latest.ended() && exited)) {
            long left = (deadline - System.nanoTime()) / 1_000_000L;
            if (left <= 0) break;
            wait(left);
        }
        return latest;
    }

    @Override
    public int read(int generation, long pos, byte[] b, int off, int len) throws IOException {
        gate.readLock().lock();
        try {
            long available;
            synchronized (this) {
                lastRead = System.nanoTime();
                if (generation != latest.generation() || seeking) return generation < nextGeneration() ? -1 : 0;
                available = latest.bytes() - pos;
            }
            if (available <= 0) return 0;
            FileChannel ch = channelFor(generation);
            if (ch == null) return 0;
            int n = ch.read(ByteBuffer.wrap(b, off, (int) Math.min(len, available)), pos);
            synchronized (this) {
                // Under the read lock no seek can have begun; said again for whoever changes that.
                if (generation != latest.generation() || seeking) return -1;
            }
            return Math.max(n, 0);
        } finally {
            gate.readLock().unlock();
        }
    }

    /** The generation a reader of the current one moves to: the next one while a seek is under way. */
    private int nextGeneration() {
        return seeking ? latest.generation() + 1 : latest.generation();
    }

    /** The file as it is in {@code generation}, opened again once per generation; null while it is not there. */
    private FileChannel channelFor(int generation) throws IOException {
        synchronized (gate) {
            if (channelGeneration != generation || channel == null || !channel.isOpen()) {
                if (channel != null) channel.close();
                channel = null;
                if (!file.exists()) return null;
                channel = FileChannel.open(file.toPath(), StandardOpenOption.READ);
                channelGeneration = generation;
            }
            return channel;
        }
    }

    /** Closes the file while nobody reads it (a reader opens it again). */
    void closeFileIfUnread(long idleNanos) {
        if (!gate.writeLock().tryLock()) return;
        try {
            synchronized (this) {
                if (readers > 0 || System.nanoTime() - lastRead < idleNanos) return;
            }
            closeChannel();
        } finally {
            gate.writeLock().unlock();
        }
    }

    private void closeChannel() {
        synchronized (gate) {
            if (channel == null) return;
            try {
                channel.close();
            } catch (IOException e) {
                // Read-only: nothing is lost.
            }
            channel = null;
        }
    }

    /** A response streams it from now on, until {@link #leave()}. */
    synchronized void join() {
        readers++;
        lastRead = System.nanoTime();
    }

    /** Counts as read now (a stream just started has not been read yet, and is not idle). */
    synchronized void touch() {
        lastRead = System.nanoTime();
    }

    synchronized void leave() {
        readers--;
        lastRead = System.nanoTime();
    }

    synchronized int readers() {
        return readers;
    }

    /** Nanoseconds since anyone read it; 0 while a response streams it. */
    synchronized long unreadNanos() {
        return readers > 0 ? 0 : System.nanoTime() - lastRead;
    }

    /** The process runs: it counts against the running streams. */
    synchronized boolean alive() {
        return !exited;
    }

    public synchronized int seekMillis() {
        return seekMillis;
    }

    synchronized int restarts() {
        return restarts;
    }

    synchronized long expectedBytes() {
        return expectedBytes;
    }

    synchronized long elapsedMillis() {
        return elapsedMillis;
    }

    public synchronized MarkerFill.End end() {
        return end;
    }

    /** Ended with success: the file is whole and final. */
    public synchronized boolean done() {
        return latest.state().equals("done") && end != null && end.isSuccess();
    }

    /**
     * Waits for the worker's first figures: answers null once it runs (or
     * ended as a stream does), or the refusal when it could not start.
     */
    Refusal awaitStart(long timeoutMillis) throws InterruptedException {
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
        synchronized (this) {
            // A refused call's line comes just before the exit; the exit status says which kind.
            while (!running && !exited) {
                long left = (deadline - System.nanoTime()) / 1_000_000L;
                if (left <= 0) return new Refusal(503, "the worker did not start within " + timeoutMillis / 1000 + " s");
                wait(left);
            }
            return running ? null : startRefusal();
        }
    }

    private Refusal startRefusal() {
        // this held
        String said = errors.isEmpty() ? null : errors.get(errors.size() - 1);
        int status = exitStatus;
        if (refusal == null) {
            return new Refusal(500, "the worker " + exitWords(status) + " before it started" + (said != null ? ": " + said : ""));
        }
        String result = refusal.getOrDefault("result", "");
        String call = refusal.getOrDefault("call", "?");
        // The program's own message, without its hint: "start answered 4 TC_ERROR_MEDIA".
        String message = said != null && said.startsWith(call + " answered ") ? said.replaceFirst(": .*$", "")
                : call + " answered " + result;
        if (status == 4) return new Refusal(500, said != null ? said : message);
        switch (result) {
            case "TC_ERROR_MEDIA":
                return new Refusal(415, "src " + Source.quote(source.name()) + " is not a media file the transcoder can read "
                        + "(it needs a video stream): " + message);
            case "TC_ERROR_RESOLUTION":
            case "TC_ERROR_BITRATE":
                return new Refusal(400, message);
            default:
                return new Refusal(503, "the library refused: " + message);
        }
    }

    static String exitWords(int status) {
        if (status > 128) return "ended: signal " + (status - 128);
        return status < 0 ? "is running" : "ended: exit status " + status;
    }

    /**
     * Seeks the stream to {@code msec}: the readers of the current
     * generation are done with it at once, and this answers once the
     * worker has begun the new one.
     *
     * @throws Refusal 409 when the worker refuses or cannot seek (it has ended)
     */
    void seek(int msec) throws Refusal, InterruptedException {
        // One seek at a time: a second one (a player's requests overlap) waits for the first.
        if (!seekTurn.tryLock(SEEK_WAIT_MILLIS, TimeUnit.MILLISECONDS)) {
            throw new Refusal(409, "the stream " + id + " is still seeking");
        }
        try {
            seekNow(msec);
        } finally {
            seekTurn.unlock();
        }
    }

    private void seekNow(int msec) throws Refusal, InterruptedException {
        gate.writeLock().lock();
        try {
            synchronized (this) {
                if (exited || latest.ended()) throw new Refusal(409, "the stream " + id + " has ended and cannot seek");
                seeking = true;
                seekFrom = restarts;
                seekTarget = msec;
                seekRefused = null;
                notifyAll();
            }
            closeChannel();
        } finally {
            gate.writeLock().unlock();
        }
        if (!command("seek " + msec)) {
            abandonSeek();
            throw new Refusal(409, "the stream " + id + " cannot seek: its worker has gone");
        }
        long deadline = System.nanoTime() + SEEK_WAIT_MILLIS * 1_000_000L;
        String refused;
        synchronized (this) {
            while (seeking && !exited && seekRefused == null) {
                long left = (deadline - System.nanoTime()) / 1_000_000L;
                if (left <= 0) break;
                wait(left);
            }
            refused = !seeking ? null : seekRefused != null ? seekRefused
                    : exited ? "its worker ended" : "no answer within " + SEEK_WAIT_MILLIS / 1000 + " s";
        }
        if (refused == null) return;
        abandonSeek();
        throw new Refusal(409, "the stream " + id + " refused the seek to " + msec + " ms: " + refused);
    }

    /** A seek that did not come to a new generation: the old one stays gone for its readers, the figures go on. */
    private void abandonSeek() {
        gate.writeLock().lock();
        try {
            synchronized (this) {
                seeking = false;
                notifyAll();
            }
        } finally {
            gate.writeLock().unlock();
        }
    }

    /** Asks the worker to stop (nobody reads it); kills it when it has not ended soon after. */
    void stop() {
        if (!command("stop")) return;
        Process p = process;
        Thread t = new Thread(() -> {
            try {
                if (!p.waitFor(STOP_WAIT_MILLIS, TimeUnit.MILLISECONDS)) {
                    log.accept(id + ": the worker did not stop within " + STOP_WAIT_MILLIS / 1000 + " s; killed");
                    p.destroyForcibly();
                }
            } catch (InterruptedException e) {
                p.destroyForcibly();
            }
        }, "worker-" + id + "-stop");
        t.setDaemon(true);
        t.start();
    }

    /** Ends the worker at the server's end: its stdin closes (it stops), and it is killed if it lingers. */
    void shutdown() {
        synchronized (this) {
            try {
                if (commands != null) commands.close();
            } catch (IOException e) {
                // It is going anyway.
            }
        }
        Process p = process;
        if (p == null) return;
        try {
            if (!p.waitFor(STOP_WAIT_MILLIS, TimeUnit.MILLISECONDS)) p.destroyForcibly();
        } catch (InterruptedException e) {
            p.destroyForcibly();
            Thread.currentThread().interrupt();
        }
        closeChannel();
    }

    private synchronized boolean command(String line) {
        if (exited || commands == null) return false;
        try {
            commands.write((line + "\n").getBytes(StandardCharsets.UTF_8));
            commands.flush();
            return true;
        } catch (IOException e) {
            return false;
        }
    }

    private void readFigures() {
        try (BufferedReader r = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = r.readLine()) != null; ) figures(parse(line));
        } catch (IOException e) {
            // The worker's end is told by its exit.
        }
        int status;
        try {
            status = process.waitFor();
        } catch (InterruptedException e) {
            status = -1;
        }
        exited(status);
    }

    private void readMessages() {
        try (BufferedReader r = new BufferedReader(new InputStreamReader(process.getErrorStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = r.readLine()) != null; ) {
                String shown = Source.shown(line);
                log.accept(id + ": " + shown);
                String said = shown.startsWith("transcode: ") ? shown.substring("transcode: ".length()) : null;
                if (said == null) continue;
                synchronized (this) {
                    errors.add(said);
                    if (errors.size() > 8) errors.remove(0);
                    if (said.startsWith("seek answered ")) {
                        seekRefused = said;
                        notifyAll();
                    }
                }
            }
        } catch (IOException e) {
            // Gone with the worker.
        }
    }

    static Map<String, String> parse(String line) {
        Map<String, String> kv = new HashMap<>();
        for (String pair : line.trim().split(" ")) {
            int eq = pair.indexOf('=');
            if (eq > 0) kv.put(pair.substring(0, eq), pair.substring(eq + 1));
        }
        return kv;
    }

    private static long number(Map<String, String> kv, String key, long otherwise) {
        String v = kv.get(key);
        if (v == null || !v.matches("-?[0-9]{1,18}")) return otherwise;
        return Long.parseLong(v);
    }

    /** One key=value line of the worker. */
    private void figures(Map<String, String> kv) {
        String state = kv.get("state");
        if (state == null) return;
        MarkerFill.End fill = null;
        boolean last = kv.containsKey("status");
        String status = kv.get("status");
        if (last && !"none".equals(status)) {
            try {
                fill = MarkerFill.read(file);
            } catch (IOException e) {
                fill = null;
            }
        }
        synchronized (this) {
            if (kv.containsKey("call")) {
                refusal = kv;
                notifyAll();
                return;
            }
            running = true;
            int told = (int) number(kv, "restarts", restarts);
            restarts = told;
            expectedBytes = number(kv, "expected_bytes", expectedBytes);
            elapsedMillis = number(kv, "elapsed_ms", elapsedMillis);
            if (seeking && told == seekFrom && !last) {
                // Still the old generation's figures, which nobody reads any more.
                notifyAll();
                return;
            }
            if (seeking && told != seekFrom) {
                // The new generation has begun: its readers may come (the old one's were let go at the seek).
                seeking = false;
                seekMillis = seekTarget;
                end = null;
            }
            if (fill != null) end = fill;
            int startMillis = seekMillis < 0 ? 0 : seekMillis;
            long bytes = number(kv, "bytes", 0);
            int percent = (int) number(kv, "percent", 0);
            String shownState = state;
            if (state.equals("done") && (end == null || !end.isSuccess())) shownState = "failed";
            if (shownState.equals("failed")) percent = -1;
            latest = new Snapshot(told, startMillis, bytes, percent, shownState,
                    last && !"none".equals(status) ? status : null, end != null ? end.dataBytes() : -1,
                    shownState.equals("failed") && end == null ? "the stream failed without an end status" : null);
            notifyAll();
        }
    }

    /** The process has ended: without its last line, that is the stream's failure. */
    private void exited(int status) {
        synchronized (this) {
            exited = true;
            exitStatus = status;
            if (!latest.ended()) {
                String why = refusal != null ? "the worker could not start: " + startRefusal().getMessage()
                        : "the worker " + exitWords(status);
                latest = new Snapshot(latest.generation(), latest.startMillis(), latest.bytes(), -1, "failed", null, -1, why);
                if (refusal == null) log.accept(id + ": " + why + " before the stream did");
            }
            notifyAll();
        }
    }
}
