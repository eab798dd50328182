package com.oku.transcode.serve.hls;

import com.oku.transcode.serve.streams.StreamFeed;

import java.io.IOException;

/**
 * One stream's segments, shared by every viewer of the stream: it owns the
 * index of the stream's current generation, feeds it the bytes that have
 * landed, and answers segment N from it: whole (its bytes), growing (where
 * it begins; {@link GrowingSegment} gives its bytes as they come), seek
 * first, failed, or not yet. It never seeks: the seek is the viewer's, and
 * the caller makes it on a SEEK answer. It holds no reference to its stream
 * (the server's segmenters are kept weakly by stream, so that one goes with
 * its stream), so each call names the stream.
 *
 * <p>Locking: {@code this} guards the generation, its index and the read
 * buffer; the index is fed and a decision made under it, and what a caller
 * needs of the index afterwards (the tables, how far a growing segment may
 * go) is copied out as a {@link View}. A segment's bytes are read from the
 * feed outside it: the feed answers by generation, so a seek meanwhile shows
 * as that generation gone, never as bytes of another.
 */
final class Segmenter {
    private static final int READ_BYTES = 64 * 1024;

    private final Plan plan;

    // Guarded by this.
    private int generation = -1;
    private TsIndex index;
    private final byte[] buf = new byte[READ_BYTES];

    Segmenter(Plan plan) {
        this.plan = plan;
    }

    Plan plan() {
        return plan;
    }

    /**
     * What the index says of segment {@code n} in one snapshot.
     *
     * @param sendable how far a growing segment's bytes may go out ({@link Cut#growingLimit})
     */
    record View(Cut cut, long sendable, Tables tables) {}

    /**
     * Segment N as one snapshot of the stream shows it.
     *
     * @param at    the snapshot the answer was made in (its generation, where it starts)
     * @param bytes the segment, tables first when it needs them, for READY and EMPTY; null otherwise
     */
    record Answer(StreamFeed.Snapshot at, Cut cut, Tables tables, byte[] bytes) {
        Cut.Kind kind() {
            return cut.kind();
        }
    }

    /**
     * The index fed what has landed of {@code s}'s generation, and segment
     * {@code n} in it; null when that generation is gone (the next snapshot
     * shows its successor).
     */
    synchronized View view(StreamFeed feed, StreamFeed.Snapshot s, int n) throws IOException {
        if (!update(feed, s)) return null;
        return new View(Cut.of(index, s, plan, n), Cut.growingLimit(index), Tables.of(index));
    }

    /**
     * Segment {@code n}, waited for until {@code untilNanos} ({@link
     * System#nanoTime}) at most: answered at once when it is whole, growing
     * (with {@code progressive}; else it is waited for whole), to be sought,
     * or failed; a WAIT answer when the time is up first. The wait wakes when
     * the stream's figures change, not on a clock.
     */
    Answer answer(StreamFeed feed, int n, boolean progressive, long untilNanos) throws IOException, InterruptedException {
        for (;;) {
            StreamFeed.Snapshot s = feed.snapshot();
            View v = view(feed, s, n);
            Cut cut = v == null ? null : v.cut();
            Cut.Kind kind = cut == null ? Cut.Kind.WAIT : cut.kind();
            switch (kind) {
                case READY, EMPTY -> {
                    byte[] b = bytes(feed, s.generation(), cut, v.tables());
                    if (b != null) return new Answer(s, cut, v.tables(), b);
                }
                case GROWING -> {
                    if (progressive) return new Answer(s, cut, v.tables(), null);
                }
                case SEEK, FAILED -> {
                    return new Answer(s, cut, v.tables(), null);
                }
                case WAIT -> { }
            }
            long left = (untilNanos - System.nanoTime()) / 1_000_000L;
            if (left <= 0) return new Answer(s, Cut.WAIT, null, null);
            feed.await(s, left);
        }
    }

    /** A growing answer's bytes as they come, ending at the segment's end; see {@link GrowingSegment}. */
    GrowingSegment grow(StreamFeed feed, Answer growing, int n, long stallMillis) {
        return new GrowingSegment(this, feed, n, growing.at().generation(), growing.cut().first(),
                growing.cut().tables() ? growing.tables() : null, stallMillis);
    }

    /** The cut's bytes from the file (after the tables when it needs them), or null when the generation went. */
    static byte[] bytes(StreamFeed feed, int generation, Cut cut, Tables tables) throws IOException {
        byte[] own = new byte[(int) (cut.end() - cut.first())];
        int at = 0;
        while (at < own.length) {
            int n = feed.read(generation, cut.first() + at, own, at, own.length - at);
            if (n <= 0) return null;
            at += n;
        }
        return cut.tables() ? tables.before(own) : own;
    }

    /** The generation the index is of; -1 before any. */
    synchronized int generation() {
        return generation;
    }

    /** The bytes the index has been fed. */
    synchronized long indexed() {
        return index == null ? 0 : index.fed();
    }

    /**
     * Feeds the index what has landed of {@code s}'s generation (its stream
     * data only, once it has ended); a new generation gets a new index.
     *
     * @return false when that generation is gone
     */
    private boolean update(StreamFeed feed, StreamFeed.Snapshot s) throws IOException {
        // Generations only go up: a snapshot older than the index's is of one gone.
        if (s.generation() < generation) return false;
        if (s.generation() != generation) {
            generation = s.generation();
            index = new TsIndex();
        }
        long limit = s.ended() && s.dataBytes() >= 0 ? s.dataBytes() : s.bytes();
        while (index.fed() < limit) {
            int n = feed.read(generation, index.fed(), buf, 0, (int) Math.min(buf.length, limit - index.fed()));
            if (n < 0) return false;
            if (n == 0) break;
            index.feed(buf, 0, n);
        }
        return true;
    }
}
