package com.oku.transcode.serve.hls;

import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.streams.StreamFeed;
import com.oku.transcode.serve.streams.Viewer;

import java.io.IOException;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.WeakHashMap;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The server's segmenters, one per stream, and the way down for one segment
 * request: the viewer's stream, its segmenter, its answer. A SEEK answer
 * seeks the viewer there and asks again, as does a stream stopped while
 * nobody watched (the viewer's stream starts again as it is asked for);
 * every other answer goes back up.
 *
 * <p>A viewer's seeks are taken one at a time, and only by its newest
 * segment request: an older request that would seek (a player that has moved
 * on and no longer waits for it) is answered 503 instead, so that two
 * requests never pull the stream back and forth.
 *
 * <p>The wait is bounded so that no request holds a request thread long:
 * a segment not there within {@link #waitMillis(int)} of the request (or of its
 * seek) is answered 503 with Retry-After; a growing one is cut off once its
 * stream has added nothing for that long.
 *
 * <p>Locking: each map is guarded by itself; a viewer's seeks by its
 * {@link ViewerSeeks}. A segmenter is looked up under the map's lock and
 * asked outside it.
 */
final class Segments {
    /** Seeks one request may make before it gives up (each new generation is looked at again). */
    static final int MAX_SEEKS = 3;
    /** The shortest and the longest a segment request waits for its stream. */
    static final long MIN_WAIT_MILLIS = 8_000;
    static final long MAX_WAIT_MILLIS = 20_000;
    /** How long one segmenter is asked before the viewer's stream is looked up again (it may have moved). */
    private static final long POLL_MILLIS = 500;
    /** Viewers whose seek state is remembered; the least recently used go first. */
    private static final int MAX_VIEWERS = 1024;

    private final long waitMillis;
    /** Each stream's segmenter; a stream no longer referenced elsewhere takes its own with it. */
    private final Map<StreamFeed, Segmenter> segmenters = new WeakHashMap<>();
    private final Map<String, ViewerSeeks> seeks = new LinkedHashMap<>(16, 0.75f, true) {
        private static final long serialVersionUID = 1L;

        @Override
        protected boolean removeEldestEntry(Map.Entry<String, ViewerSeeks> eldest) {
            return size() > MAX_VIEWERS;
        }
    };

    /** @param waitMillis the longest a segment request waits; see {@link #waitMillis(int)} */
    Segments(long waitMillis) {
        this.waitMillis = waitMillis;
    }

    /**
     * The longest a segment request waits: long enough for the stream to
     * make the segments it waits for rather than seeks to (one more than
     * {@link Cut#AHEAD_SEGMENTS} at the pace of play), within bounds.
     */
    static long waitMillis(int segmentMillis) {
        long ahead = (Cut.AHEAD_SEGMENTS + 1L) * segmentMillis;
        return Math.max(MIN_WAIT_MILLIS, Math.min(MAX_WAIT_MILLIS, ahead));
    }

    long waitMillis() {
        return waitMillis;
    }

    /** A viewer's segment requests: their count (the newest is the last) and the lock its seeks take. */
    static final class ViewerSeeks {
        final AtomicLong requests = new AtomicLong();
    }

    /**
     * A segment as fetched: the segmenter that answered, its answer (whole
     * bytes, or growing), and how it came, for the log line.
     */
    record Fetched(StreamFeed feed, Segmenter segmenter, Segmenter.Answer answer, String how) {
        /** The growing answer's bytes as they come, cut off once its stream adds nothing for {@code stallMillis}. */
        GrowingSegment grow(int n, long stallMillis) {
            return segmenter.grow(feed, answer, n, stallMillis);
        }
    }

    /** The segmenter of {@code feed}'s stream, made at its first segment request. */
    Segmenter of(StreamFeed feed, Plan plan) {
        synchronized (segmenters) {
            Segmenter s = segmenters.get(feed);
            if (s == null || !s.plan().equals(plan)) {
                s = new Segmenter(plan);
                segmenters.put(feed, s);
            }
            return s;
        }
    }

    private ViewerSeeks seeksOf(Viewer v) {
        synchronized (seeks) {
            return seeks.computeIfAbsent(v.id(), id -> new ViewerSeeks());
        }
    }

    /**
     * Segment {@code n} of what {@code v} watches: whole, or with {@code
     * progressive} growing once its key frame has landed. Follows the viewer
     * to its newest stream and generation; seeks it when the segment is out
     * of the stream's near reach.
     *
     * @throws Refusal 502 when the stream failed before the segment was whole, 503 when it stopped, when a
     *                 newer request of the viewer came, or when the segment is not there in time (Retry-After)
     */
    Fetched fetch(Viewer v, Plan plan, int n, boolean progressive) throws Refusal, IOException, InterruptedException {
        ViewerSeeks vs = seeksOf(v);
        long ticket = vs.requests.incrementAndGet();
        long deadline = System.nanoTime() + waitMillis * 1_000_000L;
        int sought = 0;
        String how = "";
        for (;;) {
            StreamFeed feed = v.feed();
            Segmenter segmenter = of(feed, plan);
            long until = Math.min(deadline, System.nanoTime() + POLL_MILLIS * 1_000_000L);
            Segmenter.Answer a = segmenter.answer(feed, n, progressive, until);
            StreamFeed.Snapshot s = a.at();
            switch (a.kind()) {
                case READY, EMPTY, GROWING -> {
                    return new Fetched(feed, segmenter, a, "of stream " + feed.id() + " generation "
                            + s.generation() + " from " + s.startMillis() + " ms" + how
                            + (a.kind() == Cut.Kind.EMPTY ? ", empty" : ""));
                }
                case FAILED -> {
                    boolean stopped = s.state().equals("stopped");
                    // Stopped while nobody watched: the viewer's stream is started again as it is asked for.
                    if (stopped && System.nanoTime() - deadline < 0 && v.feed() != feed) continue;
                    throw ended(s, n);
                }
                case SEEK -> {
                    if (ticket != vs.requests.get()) {
                        throw new Refusal(503, "segment " + n + " needs a seek, and a newer request of this viewer came");
                    }
                    if (++sought > MAX_SEEKS) {
                        throw new Refusal(503, "segment " + n + " still out of reach after " + MAX_SEEKS + " seeks");
                    }
                    String made = seek(v, plan, n, vs, ticket);
                    if (made != null) {
                        how += made;
                        deadline = System.nanoTime() + waitMillis * 1_000_000L;
                    }
                }
                case WAIT -> {
                    if (System.nanoTime() - deadline >= 0) throw late(s, plan, n);
                }
            }
        }
    }

    /** The answer for a segment its stream ended before: 503 when stopped, 502 when failed, with why. */
    private static Refusal ended(StreamFeed.Snapshot s, int n) {
        boolean stopped = s.state().equals("stopped");
        return new Refusal(stopped ? 503 : 502, "the stream " + (stopped ? "stopped" : "failed") + " before segment " + n
                + " was whole: " + (s.error() != null ? s.error() : s.status() != null ? s.status() : s.state()));
    }

    /** The answer for a segment not there within the wait: asked again a segment's length later, it may be. */
    private Refusal late(StreamFeed.Snapshot s, Plan plan, int n) {
        return new Refusal(503, "segment " + n + " was not there within " + waitMillis / 1000.0 + " s; the stream is "
                + s.state() + " from " + s.startMillis() + " ms")
                .withHeader("Retry-After", String.valueOf(Math.max(1, plan.segmentMillis() / 1000)));
    }

    /**
     * Seeks the viewer to segment {@code n}, unless a newer request came or
     * another request's seek has brought the segment in reach meanwhile.
     *
     * @return what was done, for the log line; null when no seek was made
     */
    private String seek(Viewer v, Plan plan, int n, ViewerSeeks vs, long ticket)
            throws Refusal, IOException {
        synchronized (vs) {
            if (ticket != vs.requests.get()) return null;
            StreamFeed now = v.feed();
            StreamFeed.Snapshot ns = now.snapshot();
            Segmenter.View view = of(now, plan).view(now, ns, n);
            if (view != null && view.cut().kind() != Cut.Kind.SEEK) return null;
            long began = System.nanoTime();
            v.seek(plan.startMillis(n));
            return ", sought from " + ns.startMillis() + " ms (generation " + ns.generation() + ") in "
                    + (System.nanoTime() - began) / 1_000_000L + " ms";
        }
    }
}
