package com.oku.transcode.serve.streams;

import java.util.Collection;

/**
 * Admission: at most {@code maxStreams} streams hold a place. A stream
 * holds one while its worker runs and its output is not whole; one asked
 * to stop is on its way out. A stream whose viewers have all left gives its
 * place up to a new stream that needs it: nobody has read it, and none of
 * its viewers has asked anything, for a grace (5 s for a page, which asks
 * how its stream stands every second; a few segment lengths for a player,
 * which asks for a segment at most every segment length while it plays).
 * All of it is called with the registry's lock held.
 */
final class Places {
    /** A page asks how its stream stands every second; one silent this long has been closed. */
    static final long PAGE_GRACE_NANOS = 5_000_000_000L;
    /** A player's grace, in segment lengths. */
    static final int PLAYER_GRACE_SEGMENTS = 3;

    final int maxStreams;
    private final long playerGraceNanos;

    Places(int maxStreams, int segmentMillis) {
        this.maxStreams = maxStreams;
        this.playerGraceNanos = Math.max(PAGE_GRACE_NANOS, PLAYER_GRACE_SEGMENTS * segmentMillis * 1_000_000L);
    }

    /** How many of {@code streams} hold a place. */
    int held(Collection<Worker> streams) {
        int n = 0;
        for (Worker w : streams) {
            if (w.holdsPlace() && !w.stopping) n++;
        }
        return n;
    }

    /**
     * The running stream whose viewers left longest ago, past their grace,
     * or null: one that holds a place that a new stream may have.
     */
    Worker leftLongest(Collection<Worker> streams, Collection<Watcher> viewers, long now) {
        Worker found = null;
        long longest = 0;
        for (Worker w : streams) {
            if (!w.ready || w.stopping || !w.holdsPlace() || w.readers() > 0) continue;
            long unread = w.unreadNanos();
            if (unread < graceOf(w, viewers) || !allLeft(w, viewers, now)) continue;
            if (found == null || unread > longest) {
                found = w;
                longest = unread;
            }
        }
        return found;
    }

    private long graceOf(Worker w, Collection<Watcher> viewers) {
        for (Watcher v : viewers) {
            if (v.stream == w && !v.page) return playerGraceNanos;
        }
        return PAGE_GRACE_NANOS;
    }

    private boolean allLeft(Worker w, Collection<Watcher> viewers, long now) {
        for (Watcher v : viewers) {
            if (v.stream == w && now - v.used < (v.page ? PAGE_GRACE_NANOS : playerGraceNanos)) return false;
        }
        return true;
    }

    /** Who left {@code w}, in words for the log. */
    static String whoLeft(Worker w, Collection<Watcher> viewers) {
        boolean pages = false;
        boolean players = false;
        for (Watcher v : viewers) {
            if (v.stream != w) continue;
            if (v.page) pages = true;
            else players = true;
        }
        return pages && players ? "its pages and players have left" : pages ? "its pages have left"
                : players ? "its players have left" : "its readers have left";
    }
}
