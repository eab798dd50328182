package com.oku.transcode.serve.streams;

import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;

/**
 * The registry's rounds: viewers unused for the forget time are forgotten,
 * a stream nobody read for the idle time is stopped, a finished stream
 * nobody will join is deleted, files nobody reads are closed, and a worker
 * is kept waiting for the next stream. Decisions under the registry's
 * lock; the stops, the deletions and the start of a waiting worker after it.
 */
final class Housekeeper extends Thread {
    /** A round's length. */
    private static final long ROUND_MILLIS = 100;
    /** A file nobody read for this long is closed (a reader opens it again). */
    private static final long FILE_IDLE_NANOS = 2_000_000_000L;

    private final Streams r;

    Housekeeper(Streams registry) {
        super("serve-housekeeper");
        this.r = registry;
        setDaemon(true);
    }

    @Override
    public void run() {
        for (;;) {
            try {
                Thread.sleep(ROUND_MILLIS);
            } catch (InterruptedException e) {
                return;
            }
            if (!round()) return;
        }
    }

    /** One round; false once the registry is closed. */
    private boolean round() {
        List<Worker> toStop = new ArrayList<>();
        List<Worker> toDelete = new ArrayList<>();
        List<Worker> all;
        boolean room;
        synchronized (r.lock) {
            if (r.closed) return false;
            long now = System.nanoTime();
            r.viewers.forgetUnused(now, r.forgetNanos);
            for (Iterator<Worker> it = r.streams.values().iterator(); it.hasNext(); ) {
                Worker w = it.next();
                if (w.alive()) {
                    if (r.idleStopNanos > 0 && w.ready && !w.stopping && w.unreadNanos() >= r.idleStopNanos) {
                        w.stopping = true;
                        toStop.add(w);
                    }
                } else if (w.ready && r.watchers(w, null) == 0 && w.readers() == 0 && w != r.latest
                        && (w.sought || superseded(w) || w.unreadNanos() > r.forgetNanos)) {
                    it.remove();
                    toDelete.add(w);
                }
            }
            all = new ArrayList<>(r.streams.values());
            room = r.roomForOne();
        }
        for (Worker w : toStop) {
            w.stop();
            r.log.accept("stopped " + Streams.describe(w) + ": nobody read it for " + r.idleStopNanos / 1_000_000_000L + " s");
        }
        for (Worker w : toDelete) {
            w.shutdown();
            if (!w.file.delete()) r.log.accept("cannot delete " + w.file.file);
        }
        for (Worker w : all) w.closeFileIfUnread(FILE_IDLE_NANOS);
        r.warm.keep(room);
        return true;
    }

    /** A newer stream of the same kind would be joined instead. Registry's lock held. */
    private boolean superseded(Worker w) {
        boolean after = false;
        for (Worker o : r.streams.values()) {
            if (o == w) after = true;
            else if (after && Streams.same(o, w.source, w.width, w.height, w.bitrate) && !o.sought) return true;
        }
        return false;
    }
}
