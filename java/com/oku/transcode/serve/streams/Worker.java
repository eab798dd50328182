package com.oku.transcode.serve.streams;

import com.oku.transcode.MarkerFill;
import com.oku.transcode.cli.WarmStart;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;

import java.io.File;
import java.io.IOException;
import java.util.ArrayDeque;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.ReentrantLock;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import java.util.function.Consumer;

/**
 * One stream: a worker process ({@link WorkerProcess}) that grows a file
 * ({@link StreamFile}), and the figures its key=value lines tell
 * ({@link FiguresLine}). The server sends it {@code seek} and {@code stop}
 * on its stdin; its end of stdin (the server gone) stops it too.
 *
 * <p>Generations: the worker's restart count. A seek sets {@code seeking}
 * under the write lock of {@code gate} before the command goes out, and
 * the new generation is taken under it once the worker says it has
 * restarted; a read holds the read lock and answers only bytes of the
 * generation it names, so no reader ever takes bytes of the emptied file
 * as those of the old one.
 *
 * <p>Lock order: the registry's lock, then {@code gate}, then {@code this}
 * (the figures' monitor). {@code seekTurn} is held through one seek, its
 * wait on the worker included, and only {@code gate} and {@code this} are
 * taken under it; the waits on the worker hold neither of those. Waiters on
 * {@code this} are woken when the snapshot or the seek's or the process's
 * state changes, not for each line.
 */
public final class Worker implements StreamFeed, WorkerProcess.Listener {
    /** How long a seek may take before the worker counts as refusing it. */
    static final long SEEK_WAIT_MILLIS = 15_000;
    /** How many of the worker's last messages are kept, for the words of its failure. */
    private static final int MESSAGES_KEPT = 8;

    public final String id;
    public final Source source;
    public final int width;
    public final int height;
    public final int bitrate;
    final StreamFile file;
    private final double duration;
    private final Consumer<String> log;

    private volatile WorkerProcess process;  // set once by start()

    private final ReentrantReadWriteLock gate = new ReentrantReadWriteLock();
    private final ReentrantLock seekTurn = new ReentrantLock();

    // Guarded by this.
    private Snapshot latest;
    private boolean seeking;                 // a seek asked, its generation not begun yet
    private int seekFrom;                    // while seeking: the restart count before it
    private int seekTarget;                  // while seeking: where to
    private int seekMillis = -1;             // the current generation's start (-1: from 0, never sought)
    private int restarts;                    // the worker's restart count, as last told
    private long expectedBytes = -1;
    private long elapsedMillis;
    private FiguresLine refusal;             // the last line of a worker that refused a call
    private String seekRefused;              // the worker's words for a seek it refused
    private final ArrayDeque<String> errors = new ArrayDeque<>();   // the worker's last messages
    private MarkerFill.End end;
    private boolean exited;
    private int exitStatus = -1;
    private boolean running;                 // a line of figures came: the worker started its stream
    private int readers;                     // responses that stream it
    private long lastRead = System.nanoTime();
    private long readTo;                     // the furthest byte read of the current generation

    // Guarded by the registry's lock.
    /** Taken by a seek in place or at its start: no later viewer joins it. */
    boolean sought;
    /** Started: a viewer may join it. */
    boolean ready;
    /** Asked to stop (idle, or its place given up). */
    boolean stopping;
    /** Stopped so that a new stream could have its place: its viewers start it again where they were. */
    boolean givenUp;

    Worker(String id, Source source, int width, int height, int bitrate, File file, double duration, Consumer<String> log) {
        this.id = id;
        this.source = source;
        this.width = width;
        this.height = height;
        this.bitrate = bitrate;
        this.file = new StreamFile(file);
        this.duration = duration;
        this.log = log;
        this.latest = new Snapshot(0, 0, 0, 0, "starting", null, -1, null);
    }

    public String size() {
        return width + "x" + height;
    }

    /** Hands a started (or warm) process its arguments; its lines are this stream's from now on. */
    void start(WorkerProcess p, List<String> arguments) throws IOException {
        process = p;
        p.attach(id, this);
        if (!p.send(WarmStart.encode(arguments))) throw new IOException("the worker ended before it took its arguments");
    }

    long pid() {
        WorkerProcess p = process;
        return p == null ? -1 : p.pid();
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
            int n = file.read(generation, pos, b, off, (int) Math.min(len, available));
            synchronized (this) {
                // Under the read lock no seek can have begun; said again for whoever changes that.
                if (generation != latest.generation() || seeking) return -1;
                readTo = Math.max(readTo, pos + n);
            }
            return n;
        } finally {
            gate.readLock().unlock();
        }
    }

    /** The generation a reader of the current one moves to: the next one while a seek is under way. */
    private int nextGeneration() {
        return seeking ? latest.generation() + 1 : latest.generation();
    }

    /** Closes the file while nobody reads it (a reader opens it again). */
    void closeFileIfUnread(long idleNanos) {
        if (!gate.writeLock().tryLock()) return;
        try {
            synchronized (this) {
                if (readers > 0 || System.nanoTime() - lastRead < idleNanos) return;
            }
            file.close();
        } finally {
            gate.writeLock().unlock();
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

    /** The process runs. */
    synchronized boolean alive() {
        return !exited;
    }

    /**
     * Holds a place among the running streams: its process runs and its
     * output is not whole. A stream whose file has ended with its marker
     * fill frees its place at once; its worker's exit is not waited for.
     */
    synchronized boolean holdsPlace() {
        return !exited && !(latest.ended() && end != null);
    }

    public synchronized int seekMillis() {
        return seekMillis;
    }

    /**
     * The source position its readers had reached, in milliseconds: the
     * furthest byte read, as a part of the whole source's expected bytes,
     * from the generation's start. The generation's start when not known.
     */
    synchronized int readMillis() {
        int start = Math.max(seekMillis, 0);
        if (expectedBytes <= 0 || !(duration > 0)) return start;
        long at = start + Math.round((double) readTo / expectedBytes * duration * 1000.0);
        return (int) Math.min(at, Math.max(0, Math.round(duration * 1000.0) - 1));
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
        return StartRefusal.of(refusal, errors.peekLast(), exitStatus, source);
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
            file.close();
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

    /** Asks the worker to stop; kills it when it has not ended soon after. */
    void stop() {
        WorkerProcess p = process;
        if (!command("stop")) return;
        p.killUnlessEnded(WorkerProcess.STOP_WAIT_MILLIS, log, id);
    }

    /** Ends the worker at the server's end: its stdin closes (it stops), and it is killed if it lingers. */
    void shutdown() {
        WorkerProcess p = process;
        if (p != null) p.end();
        file.close();
    }

    private boolean command(String line) {
        WorkerProcess p = process;
        synchronized (this) {
            if (exited || p == null) return false;
        }
        return p.send(line);
    }

    @Override
    public void message(String line) {
        String shown = Source.shown(line);
        log.accept(id + ": " + shown);
        String said = shown.startsWith("transcode: ") ? shown.substring("transcode: ".length()) : null;
        if (said == null) return;
        synchronized (this) {
            errors.addLast(said);
            if (errors.size() > MESSAGES_KEPT) errors.removeFirst();
            if (said.startsWith("seek answered ")) {
                seekRefused = said;
                notifyAll();
            }
        }
    }

    @Override
    public void figures(String text) {
        FiguresLine line;
        synchronized (this) {
            line = FiguresLine.parse(text, restarts, expectedBytes, elapsedMillis);
        }
        if (line.state() == null) return;
        // The fill is read before the lock: the file is final once the last line has come.
        MarkerFill.End fill = null;
        if (line.endStatus() != null) {
            try {
                fill = MarkerFill.read(file.file);
            } catch (IOException e) {
                fill = null;
            }
        }
        synchronized (this) {
            told(line, fill);
        }
    }

    /** One line's figures; this held. Waiters are woken only when what they wait for changed. */
    private void told(FiguresLine line, MarkerFill.End fill) {
        if (line.call() != null) {
            refusal = line;
            notifyAll();
            return;
        }
        boolean woke = !running;
        running = true;
        restarts = line.restarts();
        expectedBytes = line.expectedBytes();
        elapsedMillis = line.elapsedMillis();
        if (seeking && line.restarts() == seekFrom && !line.last()) {
            // Still the old generation's figures, which nobody reads any more.
            if (woke) notifyAll();
            return;
        }
        if (seeking && line.restarts() != seekFrom) {
            // The new generation has begun: its readers may come (the old one's were let go at the seek).
            seeking = false;
            seekMillis = seekTarget;
            end = null;
            readTo = 0;
            woke = true;
        }
        if (fill != null) end = fill;
        int startMillis = seekMillis < 0 ? 0 : seekMillis;
        int percent = line.percent();
        String shownState = line.state();
        if (shownState.equals("done") && (end == null || !end.isSuccess())) shownState = "failed";
        if (shownState.equals("failed")) percent = -1;
        Snapshot s = new Snapshot(line.restarts(), startMillis, line.bytes(), percent, shownState, line.endStatus(),
                end != null ? end.dataBytes() : -1,
                shownState.equals("failed") && end == null ? "the stream failed without an end status" : null);
        if (!s.equals(latest)) {
            latest = s;
            woke = true;
        }
        if (woke) notifyAll();
    }

    /** The process has ended: without its last line, that is the stream's failure. */
    @Override
    public void exited(int status) {
        synchronized (this) {
            exited = true;
            exitStatus = status;
            if (!latest.ended()) {
                String why = refusal != null ? "the worker could not start: " + startRefusal().getMessage()
                        : "the worker " + StartRefusal.exitWords(status);
                latest = new Snapshot(latest.generation(), latest.startMillis(), latest.bytes(), -1, "failed", null, -1, why);
                if (refusal == null) log.accept(id + ": " + why + " before the stream did");
            }
            notifyAll();
        }
    }
}
