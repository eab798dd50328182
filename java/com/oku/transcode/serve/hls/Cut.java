package com.oku.transcode.serve.hls;

import com.oku.transcode.serve.streams.StreamFeed;

/**
 * Where one segment stands in one generation of a stream: the decision a
 * segmenter makes from its index and the stream's figures, and nothing else
 * (no waiting, no bytes read).
 *
 * <p>The decisions, segment N against the generation's state:
 * <pre>
 *   N starts before the generation's output begins          SEEK
 *   N's key frame and the next segment's have landed         READY (first..end)
 *   N's key frame has landed, its end not                    GROWING (from first)
 *   no key frame of N yet, N within AHEAD_SEGMENTS of what
 *     is transcoded                                          WAIT
 *   no key frame of N yet, N further ahead                   SEEK
 *   the stream done, nothing of N in it                      EMPTY
 *   the stream ended otherwise before N was whole            FAILED
 * </pre>
 * The last segment ends at the stream data's end; with sound that outlasts
 * the picture, the first segment past the last picture holds that sound
 * (after the tables) and the one before ends where the picture does.
 *
 * @param kind   what the segment is in this generation
 * @param first  the segment's first byte in the file
 * @param end    the byte after its last; -1 while it grows
 * @param tables whether the generation's PAT and PMT must go before it
 */
record Cut(Kind kind, long first, long end, boolean tables) {
    /** What a generation's index says of one segment. */
    enum Kind { READY, GROWING, EMPTY, WAIT, SEEK, FAILED }

    /** How far ahead of the transcoded position a segment is waited for rather than sought to. */
    static final int AHEAD_SEGMENTS = 3;

    static final Cut WAIT = new Cut(Kind.WAIT, 0, 0, false);
    static final Cut SEEK = new Cut(Kind.SEEK, 0, 0, false);
    static final Cut FAILED = new Cut(Kind.FAILED, 0, 0, false);
    static final Cut EMPTY = new Cut(Kind.EMPTY, 0, 0, true);

    /**
     * Where segment {@code n} stands in the generation of {@code s}, whose
     * bytes {@code index} has been fed (all of its stream data when it has ended).
     */
    static Cut of(TsIndex index, StreamFeed.Snapshot s, Plan plan, int n) {
        int start = plan.startMillis(n);
        if (start < s.startMillis()) return SEEK;
        boolean ended = s.ended();
        boolean done = s.state().equals("done");
        long dataEnd = index.fed();
        TsIndex.KeyFrame first = boundary(index, s.startMillis(), plan, n);
        long soundFrom = done && index.videoEnd() > 0 && index.videoEnd() < dataEnd ? index.videoEnd() : -1;
        if (first == null) {
            boolean firstPast = n > 0 && boundary(index, s.startMillis(), plan, n - 1) != null;
            if (done && soundFrom >= 0 && firstPast) return new Cut(Kind.READY, soundFrom, dataEnd, true);
            if (done) return EMPTY;
            if (ended) return FAILED;
            long transcoded = s.startMillis() + Math.max(0, index.videoMillis());
            return start > transcoded + (long) AHEAD_SEGMENTS * plan.segmentMillis() ? SEEK : WAIT;
        }
        Cut growing = new Cut(Kind.GROWING, first.cut(), -1, !first.tables());
        long end;
        if (n == plan.count() - 1) {
            if (!ended) return growing;
            end = dataEnd;
        } else {
            TsIndex.KeyFrame next = boundary(index, s.startMillis(), plan, n + 1);
            if (next != null) end = next.cut();
            else if (done && soundFrom >= 0) end = soundFrom;
            else if (ended) end = dataEnd;
            else return growing;
        }
        // A stream that failed before the segment's end has no whole segment to give.
        if (ended && !done && end == dataEnd) return FAILED;
        if (end <= first.cut()) return EMPTY;
        return new Cut(Kind.READY, first.cut(), end, !first.tables());
    }

    /**
     * The key frame segment {@code n} begins with in a generation whose
     * output begins at {@code startMillis}: the first at or after n × length,
     * counted from the generation's first picture (so that the muxer's
     * constant shift of the timestamps does not matter); a little before is
     * taken too, since the first picture may lie up to a frame after its
     * position. Null when none has come yet.
     */
    static TsIndex.KeyFrame boundary(TsIndex index, int startMillis, Plan plan, int n) {
        long target = (long) plan.startMillis(n) - startMillis;
        long early = Math.min(plan.segmentMillis() / 4, 250);
        for (TsIndex.KeyFrame k : index.keys()) {
            if (index.ptsMillisSinceFirst(k.pts()) >= target - early) return k;
        }
        return null;
    }

    /**
     * How far a growing segment's bytes may go out: what is settled as lying
     * before any later key frame's cut, and not the sound after the latest
     * picture (a stream that ends there gives that sound to the next segment).
     */
    static long growingLimit(TsIndex index) {
        return Math.min(index.settled(), index.videoEnd());
    }
}
