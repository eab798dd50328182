package com.oku.transcode.serve.hls;

import com.oku.transcode.serve.streams.StreamFeed;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;

/**
 * The bytes of a segment still being made, as they come: each lot once it is
 * known to lie before the next segment's cut, the stream ending at that cut
 * (or at the stream data's end). When the tables go first, the segment's own
 * bytes are held until they show a PAT and a PMT, to count on from. A read
 * blocks until there are bytes; the generation going away, the stream
 * failing, or nothing new for the stall time throws {@link CutOff}, so that
 * what is read never holds bytes of two generations or a segment's part as
 * if it were whole.
 */
final class GrowingSegment extends InputStream {
    /** Why a growing segment cannot be finished; its reader cuts its body off. */
    static final class CutOff extends IOException {
        private static final long serialVersionUID = 1L;

        CutOff(String why) {
            super(why);
        }
    }

    private static final int READ_BYTES = 64 * 1024;

    private final Segmenter segmenter;
    private final StreamFeed feed;
    private final int n;
    private final int generation;
    private final long first;
    private final long stallNanos;
    /** The segment's own bytes held until the tables can go before them; null when they need none or went. */
    private ByteArrayOutputStream held;
    /** The next byte of the file to read. */
    private long pos;
    /** Bytes ready to be read out, from {@code outAt}. */
    private byte[] out = new byte[0];
    private int outAt;
    private int outEnd;
    private boolean whole;

    GrowingSegment(Segmenter segmenter, StreamFeed feed, int n, int generation, long first, Tables tables,
                   long stallMillis) {
        this.segmenter = segmenter;
        this.feed = feed;
        this.n = n;
        this.generation = generation;
        this.first = first;
        this.pos = first;
        this.stallNanos = stallMillis * 1_000_000L;
        this.held = tables != null ? new ByteArrayOutputStream() : null;
    }

    /** The file's bytes of the segment taken so far (the tables put in front not counted). */
    long taken() {
        return pos - first;
    }

    @Override
    public int read() throws IOException {
        byte[] one = new byte[1];
        return read(one, 0, 1) < 0 ? -1 : one[0] & 0xFF;
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
        if (len == 0) return 0;
        while (outAt == outEnd) {
            if (whole) return -1;
            next();
        }
        int k = Math.min(len, outEnd - outAt);
        System.arraycopy(out, outAt, b, off, k);
        outAt += k;
        return k;
    }

    /** Takes the next lot of the segment, waiting for it; marks the segment whole at its end. */
    private void next() throws IOException {
        long stallEnd = System.nanoTime() + stallNanos;
        for (;;) {
            StreamFeed.Snapshot s = feed.snapshot();
            if (s.generation() != generation) {
                throw new CutOff("the stream was sought elsewhere (generation " + s.generation() + ")");
            }
            Segmenter.View v = segmenter.view(feed, s, n);
            if (v == null) throw new CutOff("the stream was sought elsewhere");
            Cut cut = v.cut();
            boolean last;
            long limit;
            if (cut.kind() == Cut.Kind.READY && cut.first() == first) {
                limit = cut.end();
                last = true;
            } else if (cut.kind() == Cut.Kind.GROWING && cut.first() == first) {
                limit = v.sendable();
                last = false;
            } else {
                throw new CutOff(cut.kind() == Cut.Kind.FAILED ? "the stream " + s.state() + " before the segment was whole"
                        : "the segment became " + cut.kind());
            }
            if (limit < pos) throw new CutOff("the segment's end at byte " + limit + " lies before what was taken, " + pos);
            if (pos < limit) {
                take(limit, v.tables(), last);
                if (outAt < outEnd || whole) return;
                // Held for the tables: more is needed before anything goes out.
                stallEnd = System.nanoTime() + stallNanos;
                continue;
            }
            if (last) {
                release(v.tables());
                whole = true;
                return;
            }
            long left = (stallEnd - System.nanoTime()) / 1_000_000L;
            if (left <= 0) throw new CutOff("nothing new of it for " + stallNanos / 1_000_000_000L + " s");
            try {
                feed.await(s, left);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new CutOff("the server is stopping");
            }
        }
    }

    /** Reads one lot of the file up to {@code limit}; it goes out at once, or is held for the tables. */
    private void take(long limit, Tables tables, boolean last) throws IOException {
        byte[] buf = new byte[(int) Math.min(READ_BYTES, limit - pos)];
        int k = feed.read(generation, pos, buf, 0, buf.length);
        if (k < 0) throw new CutOff("the stream was sought elsewhere");
        if (k == 0) throw new CutOff("the file ended at byte " + pos);
        pos += k;
        if (held == null) {
            out = buf;
            outAt = 0;
            outEnd = k;
        } else {
            held.write(buf, 0, k);
            byte[] h = held.toByteArray();
            if (tables.shownIn(h, h.length) || (last && pos == limit)) release(tables);
        }
        if (last && pos == limit) whole = true;
    }

    /** Lets the held bytes go out, after the tables. */
    private void release(Tables tables) {
        if (held == null) return;
        out = tables.before(held.toByteArray());
        outAt = 0;
        outEnd = out.length;
        held = null;
    }
}
