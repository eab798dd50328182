package com.oku.transcode.serve.streams;

import java.io.IOException;
import java.util.function.Consumer;

/**
 * The one worker kept started and waiting for its arguments, its JVM and
 * library loaded and its service prepared, so that a new stream's first
 * frame does not wait for a JVM to start. It is taken by the next stream
 * (started or not yet ready: its JVM is on its way either way) and
 * replaced while the running streams leave room for one more; it does not
 * count as a running stream, and there is never more than one. A warm
 * worker whose server goes away ends with its stdin.
 */
final class WarmWorker implements AutoCloseable {
    private final WorkerLaunch launch;
    private final Consumer<String> log;
    // Guarded by this.
    private WorkerProcess waiting;
    private boolean closed;
    private boolean failedOnce;
    /** When the last waiting worker was found dead: the next waits a while, so a failing start does not spin. */
    private long diedAt;
    private static final long AFTER_DEATH_NANOS = 5_000_000_000L;

    WarmWorker(WorkerLaunch launch, Consumer<String> log) {
        this.launch = launch;
        this.log = log;
    }

    /** The waiting worker, or a new one when none waits (or the one there has died). */
    WorkerProcess take() throws IOException {
        WorkerProcess p;
        synchronized (this) {
            p = waiting;
            waiting = null;
        }
        if (p != null && p.isAlive()) return p;
        if (p != null) p.end();
        return WorkerProcess.start(launch.warm(), launch.environment());
    }

    /** Starts a worker to wait when none does; {@code room}: the running streams leave room for one more. */
    void keep(boolean room) {
        WorkerProcess gone = null;
        synchronized (this) {
            if (closed) return;
            if (waiting != null && !waiting.isAlive()) {
                gone = waiting;
                waiting = null;
                diedAt = System.nanoTime();
            }
            boolean soon = diedAt != 0 && System.nanoTime() - diedAt < AFTER_DEATH_NANOS;
            if (waiting == null && room && !soon) {
                try {
                    waiting = WorkerProcess.start(launch.warm(), launch.environment());
                    failedOnce = false;
                } catch (IOException e) {
                    // Said once: the next stream starts its own, and says why it cannot.
                    if (!failedOnce) log.accept("cannot start a waiting worker: " + e.getMessage());
                    failedOnce = true;
                }
            }
        }
        // Reaped after the lock: it has ended already.
        if (gone != null) gone.end();
    }

    /** Its pid, or -1 when none waits. */
    synchronized long pid() {
        return waiting != null ? waiting.pid() : -1;
    }

    /** Ends the waiting worker (its stdin closes before its arguments came) and keeps none any more. */
    @Override
    public void close() {
        WorkerProcess p;
        synchronized (this) {
            closed = true;
            p = waiting;
            waiting = null;
        }
        if (p != null) p.end();
    }
}
