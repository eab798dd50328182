package com.oku.transcode.serve.hls;

import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.http.Exchange;
import com.oku.transcode.serve.http.Outcome;
import com.oku.transcode.serve.http.PlayerHttp;
import com.oku.transcode.serve.http.Routes;
import com.oku.transcode.serve.http.Server;
import com.oku.transcode.serve.streams.StreamFeed;
import com.oku.transcode.serve.streams.Viewer;
import com.oku.transcode.serve.streams.Viewers;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.util.LinkedHashMap;
import java.util.Locale;
import java.util.Map;
import java.util.WeakHashMap;
import java.util.concurrent.atomic.AtomicLong;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * HLS of a viewer's stream: {@code /hls/VIEWER/index.m3u8}, a VOD playlist
 * of the whole source in segments of a fixed length, and
 * {@code /hls/VIEWER/segN.ts}, segment N cut from the growing stream at its
 * key frames (the engine forces one at each multiple of the length in source
 * time). A whole segment is answered as a file (a length, byte ranges); one
 * still being made is answered as it grows, chunked, once its key frame has
 * landed: the bytes known to lie before the next segment's cut as they come,
 * the body ending at that cut (a request for a range of it waits for it
 * whole). One the stream will not reach soon (behind where its output
 * begins, or more than {@link #AHEAD_SEGMENTS} segments ahead of what is
 * transcoded) seeks the viewer there first.
 *
 * <p>A viewer's seeks are taken one at a time, and only by its newest
 * segment request: an older request that would seek (a player that has moved
 * on and no longer waits for it) is answered 503 instead, so that two
 * requests never pull the stream back and forth.
 */
public final class HlsRoutes implements Routes {
    /** How far ahead of the transcoded position a segment is waited for rather than sought to. */
    static final int AHEAD_SEGMENTS = 3;
    /** The longest a segment request waits for its segment. */
    static final long WAIT_MILLIS = 60_000;
    /** Seeks one request may make before it gives up (each new generation is looked at again). */
    static final int MAX_SEEKS = 3;
    /** How long a wait on one feed lasts before the viewer's feed is looked up again. */
    private static final long POLL_MILLIS = 500;
    /** Viewers whose seek state is remembered; the least recently used go first. */
    private static final int MAX_VIEWERS = 1024;
    private static final int READ_BYTES = 64 * 1024;

    static final String PLAYLIST_TYPE = "application/vnd.apple.mpegurl";
    private static final Pattern PATH = Pattern.compile("/hls/([^/]+)/([^/]+)");
    private static final Pattern SEGMENT = Pattern.compile("seg([0-9]+)\\.ts");

    private final Viewers viewers;
    private final int segmentMillis;
    /** Each stream's index of its current generation, shared by every viewer of it. */
    private final Map<StreamFeed, FeedIndex> indexes = new WeakHashMap<>();
    private final Map<String, ViewerSeeks> seeks = new LinkedHashMap<>(16, 0.75f, true) {
        private static final long serialVersionUID = 1L;

        @Override
        protected boolean removeEldestEntry(Map.Entry<String, ViewerSeeks> eldest) {
            return size() > MAX_VIEWERS;
        }
    };

    public HlsRoutes(Viewers viewers, int segmentMillis) {
        this.viewers = viewers;
        this.segmentMillis = segmentMillis;
    }

    @Override
    public boolean handle(Exchange x, String path, Outcome o) throws Refusal, IOException {
        if (!path.startsWith("/hls/")) return false;
        Matcher m = PATH.matcher(path);
        if (!m.matches()) throw new Refusal(404, "no such HLS page; there are /hls/VIEWER/index.m3u8 and /hls/VIEWER/segN.ts");
        String name = m.group(2);
        Matcher seg = SEGMENT.matcher(name);
        if (!name.equals("index.m3u8") && !seg.matches()) {
            throw new Refusal(404, "no such HLS page " + Source.quote(name) + "; there are index.m3u8 and segN.ts");
        }
        Viewer v = viewers.find(m.group(1));
        // A source without a playlist starts no stream; one with starts at its playlist, so that its first
        // segments are under way when they are asked.
        Plan plan = Plan.of(v.durationSeconds(), segmentMillis);
        v.feed();
        if (seg.matches()) segment(x, v, plan, seg.group(1), o);
        else playlist(x, plan, o);
        return true;
    }

    /** The segments of a source: their number and lengths, from its duration. */
    record Plan(int durationMillis, int segmentMillis, int count) {
        /**
         * A tail shorter than a quarter of a segment joins the segment before
         * it: it may hold no picture of its own, and so no key frame to start at.
         *
         * @throws Refusal 422 when the duration is not known
         */
        static Plan of(double durationSeconds, int segmentMillis) throws Refusal {
            if (!(durationSeconds > 0) || durationSeconds * 1000 > Integer.MAX_VALUE) {
                throw new Refusal(422, "the source's duration cannot be read, so there is no playlist of it; "
                        + "/stream.ts plays it as one stream");
            }
            int d = (int) Math.round(durationSeconds * 1000);
            int full = d / segmentMillis;
            int tail = d - full * segmentMillis;
            int count = full == 0 || tail >= segmentMillis / 4 ? full + 1 : full;
            return new Plan(d, segmentMillis, Math.max(1, count));
        }

        int startMillis(int n) {
            return n * segmentMillis;
        }

        int lengthMillis(int n) {
            return n == count - 1 ? durationMillis - startMillis(n) : segmentMillis;
        }

        String playlist() {
            int longest = 0;
            for (int n = 0; n < count; n++) longest = Math.max(longest, lengthMillis(n));
            StringBuilder b = new StringBuilder();
            b.append("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n");
            b.append("#EXT-X-TARGETDURATION:").append((longest + 999) / 1000).append('\n');
            b.append("#EXT-X-MEDIA-SEQUENCE:0\n");
            for (int n = 0; n < count; n++) {
                b.append(String.format(Locale.ROOT, "#EXTINF:%.3f,\nseg%d.ts\n", lengthMillis(n) / 1000.0, n));
            }
            b.append("#EXT-X-ENDLIST\n");
            return b.toString();
        }
    }

    private void playlist(Exchange x, Plan plan, Outcome o) throws IOException {
        x.setHeader("Cache-Control", "no-store");
        Server.send(x, 200, PLAYLIST_TYPE, plan.playlist(), o);
        o.note = plan.count() + " segments of " + plan.segmentMillis() + " ms";
    }

    /** What a generation's index says of one segment. */
    enum Kind { READY, GROWING, EMPTY, WAIT, SEEK, FAILED }

    /**
     * @param first  the segment's first byte in the file
     * @param end    the byte after its last; -1 while it grows (its key frame has landed, its end not)
     * @param tables whether the generation's PAT and PMT must go before it
     */
    record Cut(Kind kind, long first, long end, boolean tables) {
        static final Cut WAIT = new Cut(Kind.WAIT, 0, 0, false);
        static final Cut SEEK = new Cut(Kind.SEEK, 0, 0, false);
        static final Cut FAILED = new Cut(Kind.FAILED, 0, 0, false);
        static final Cut EMPTY = new Cut(Kind.EMPTY, 0, 0, true);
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
     * Where segment {@code n} stands in the generation of {@code s}, whose
     * bytes {@code index} has been fed (all of its stream data when it has ended).
     */
    static Cut cut(TsIndex index, StreamFeed.Snapshot s, Plan plan, int n) {
        int start = plan.startMillis(n);
        if (start < s.startMillis()) return Cut.SEEK;
        boolean ended = s.ended();
        boolean done = s.state().equals("done");
        long dataEnd = index.fed();
        TsIndex.KeyFrame first = boundary(index, s.startMillis(), plan, n);
        // Sound that outlasts the picture: the first segment past the last picture holds it (a player does not
        // end on a segment with nothing in it), and the one before ends where the picture did.
        long soundFrom = done && index.videoEnd() > 0 && index.videoEnd() < dataEnd ? index.videoEnd() : -1;
        if (first == null) {
            boolean firstPast = n > 0 && boundary(index, s.startMillis(), plan, n - 1) != null;
            if (done && soundFrom >= 0 && firstPast) return new Cut(Kind.READY, soundFrom, dataEnd, true);
            if (done) return Cut.EMPTY;
            if (ended) return Cut.FAILED;
            long video = index.videoMillis();
            long transcoded = s.startMillis() + Math.max(0, video);
            return start > transcoded + (long) AHEAD_SEGMENTS * plan.segmentMillis() ? Cut.SEEK : Cut.WAIT;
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
        if (ended && !done && end == dataEnd) return Cut.FAILED;
        if (end <= first.cut()) return Cut.EMPTY;
        return new Cut(Kind.READY, first.cut(), end, !first.tables());
    }

    /**
     * How far a growing segment's bytes may go out: what is settled as lying
     * before any later key frame's cut, and not the sound after the latest
     * picture (a stream that ends there gives that sound to the next segment).
     */
    static long growingLimit(TsIndex index) {
        return Math.min(index.settled(), index.videoEnd());
    }

    /** One stream's index, of the generation it was last fed. */
    static final class FeedIndex {
        int generation = -1;
        TsIndex index;
        private final byte[] buf = new byte[READ_BYTES];

        /**
         * Feeds the index what has landed of {@code s}'s generation (its
         * stream data only, once it has ended).
         *
         * @return false when that generation is gone
         */
        synchronized boolean update(StreamFeed feed, StreamFeed.Snapshot s) throws IOException {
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

    private FeedIndex indexOf(StreamFeed feed) {
        synchronized (indexes) {
            return indexes.computeIfAbsent(feed, f -> new FeedIndex());
        }
    }

    /** A viewer's segment requests: their count (the newest is the last) and the lock its seeks take. */
    static final class ViewerSeeks {
        final AtomicLong requests = new AtomicLong();
    }

    private ViewerSeeks seeksOf(Viewer v) {
        synchronized (seeks) {
            return seeks.computeIfAbsent(v.id(), id -> new ViewerSeeks());
        }
    }

    /**
     * A segment as collected: its bytes when whole, else (null bytes) the
     * generation it grows in, where it begins and whether the tables go first.
     */
    record Collected(byte[] bytes, String from, StreamFeed feed, int generation, long first, boolean tables) {
        Collected(byte[] bytes, String from) {
            this(bytes, from, null, -1, 0, false);
        }
    }

    private void segment(Exchange x, Viewer v, Plan plan, String number, Outcome o)
            throws Refusal, IOException {
        int n = number.length() > 9 || (number.length() > 1 && number.charAt(0) == '0') ? -1 : Integer.parseInt(number);
        if (n < 0 || n >= plan.count()) {
            throw new Refusal(404, "no segment " + Source.shown(number) + "; this stream has segments 0.."
                    + (plan.count() - 1));
        }
        String rangeHeader = x.requestHeader("Range");
        Collected c;
        try {
            c = collect(v, plan, n, seeksOf(v), rangeHeader == null);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new Refusal(503, "the server is stopping");
        }
        x.setHeader("Content-Type", "video/mp2t");
        x.setHeader("Cache-Control", "no-store");
        x.setHeader("Accept-Ranges", c.bytes() == null ? "none" : "bytes");
        PlayerHttp.dlna(x, c.bytes() != null, v.width(), v.height());
        if (c.bytes() == null) {
            o.status = 200;
            o.note = "segment " + n + " " + c.from() + ", growing";
            x.respond(200, Exchange.STREAMED);
            if (!x.isHead()) grow(x, c, plan, n, o);
            return;
        }
        long[] range = PlayerHttp.range(rangeHeader, c.bytes().length);
        int first = range == null ? 0 : (int) range[0];
        int count = range == null ? c.bytes().length : (int) (range[1] - range[0] + 1);
        int status = range == null ? 200 : 206;
        if (range != null) x.setHeader("Content-Range", "bytes " + range[0] + "-" + range[1] + "/" + c.bytes().length);
        o.status = status;
        o.note = "segment " + n + " " + c.from() + (range == null ? "" : ", bytes " + range[0] + "-" + range[1]);
        x.respond(status, count);
        if (x.isHead()) return;
        try (OutputStream body = x.body()) {
            body.write(c.bytes(), first, count);
        } catch (IOException e) {
            o.note += ", client gone (" + e.getMessage() + ")";
            return;
        }
        o.bytes = count;
    }

    /**
     * Waits for segment {@code n} of what the viewer watches, seeking it
     * when the segment is out of the stream's near reach, and follows the
     * viewer's newest generation. With {@code progressive}, a segment whose
     * key frame has landed is answered growing; else it is waited for whole.
     */
    private Collected collect(Viewer v, Plan plan, int n, ViewerSeeks vs, boolean progressive)
            throws Refusal, IOException, InterruptedException {
        long ticket = vs.requests.incrementAndGet();
        long deadline = System.nanoTime() + WAIT_MILLIS * 1_000_000L;
        int sought = 0;
        String how = "";
        for (;;) {
            StreamFeed feed = v.feed();
            StreamFeed.Snapshot s = feed.snapshot();
            FeedIndex fi = indexOf(feed);
            Cut cut = null;
            TsIndex index;
            synchronized (fi) {
                // A generation gone since the snapshot: the next one shows its successor.
                boolean current = fi.update(feed, s);
                index = fi.index;
                if (current) cut = cut(index, s, plan, n);
            }
            if (cut == null) {
                feed.await(s, POLL_MILLIS);
                continue;
            }
            switch (cut.kind()) {
                case GROWING -> {
                    if (progressive) {
                        return new Collected(null, "of stream " + feed.id() + " generation " + s.generation() + " from "
                                + s.startMillis() + " ms" + how, feed, s.generation(), cut.first(), cut.tables());
                    }
                }
                case READY, EMPTY -> {
                    byte[] b = bytes(feed, s.generation(), index, cut);
                    if (b != null) {
                        return new Collected(b, "of stream " + feed.id() + " generation " + s.generation() + " from "
                                + s.startMillis() + " ms" + how + (cut.kind() == Kind.EMPTY ? ", empty" : ""));
                    }
                }
                case FAILED -> throw new Refusal(s.state().equals("stopped") ? 503 : 502, "the stream "
                        + (s.state().equals("stopped") ? "stopped" : "failed") + " before segment " + n + " was whole: "
                        + (s.error() != null ? s.error() : s.status() != null ? s.status() : s.state()));
                case SEEK -> {
                    if (ticket != vs.requests.get()) {
                        throw new Refusal(503, "segment " + n + " needs a seek, and a newer request of this viewer came");
                    }
                    if (++sought > MAX_SEEKS) throw new Refusal(503, "segment " + n + " still out of reach after "
                            + MAX_SEEKS + " seeks");
                    synchronized (vs) {
                        // Another request's seek may have brought it in reach meanwhile.
                        if (ticket != vs.requests.get()) continue;
                        StreamFeed now = v.feed();
                        StreamFeed.Snapshot ns = now.snapshot();
                        FeedIndex ni = indexOf(now);
                        synchronized (ni) {
                            if (ni.update(now, ns) && cut(ni.index, ns, plan, n).kind() != Kind.SEEK) continue;
                        }
                        long began = System.nanoTime();
                        v.seek(plan.startMillis(n));
                        how += ", sought from " + ns.startMillis() + " ms (generation " + ns.generation() + ") in "
                                + (System.nanoTime() - began) / 1_000_000L + " ms";
                    }
                    continue;
                }
                default -> { }
            }
            long left = (deadline - System.nanoTime()) / 1_000_000L;
            if (left <= 0) throw new Refusal(503, "segment " + n + " was not whole within " + WAIT_MILLIS / 1000 + " s");
            feed.await(s, Math.min(left, POLL_MILLIS));
        }
    }

    /**
     * A growing segment's body: chunked, each lot of bytes sent once it is
     * known to lie before the next segment's cut, ended at that cut (or at
     * the stream data's end). When the tables go first, the segment's own
     * bytes are held until they show a PAT and a PMT, to count on from.
     * The generation going away, or the stream failing, cuts the body off
     * (the client sees an incomplete transfer), so that no body ever holds
     * bytes of two generations or a segment's part as if it were whole.
     */
    private void grow(Exchange x, Collected c, Plan plan, int n, Outcome o) throws IOException {
        StreamFeed feed = c.feed();
        int generation = c.generation();
        FeedIndex fi = indexOf(feed);
        ByteArrayOutputStream held = c.tables() ? new ByteArrayOutputStream() : null;
        byte[] buf = new byte[READ_BYTES];
        long pos = c.first();
        long deadline = System.nanoTime() + WAIT_MILLIS * 1_000_000L;
        OutputStream body = x.body();
        for (;;) {
            StreamFeed.Snapshot s = feed.snapshot();
            String gone = null;
            long limit = -1;
            boolean last = false;
            TsIndex index = null;
            if (s.generation() != generation) {
                gone = "the stream was sought elsewhere (generation " + s.generation() + ")";
            } else {
                synchronized (fi) {
                    if (!fi.update(feed, s) || fi.generation != generation) {
                        gone = "the stream was sought elsewhere";
                    } else {
                        index = fi.index;
                        Cut cut = cut(index, s, plan, n);
                        if (cut.kind() == Kind.READY && cut.first() == c.first()) {
                            limit = cut.end();
                            last = true;
                        } else if (cut.kind() == Kind.GROWING && cut.first() == c.first()) {
                            limit = growingLimit(index);
                        } else {
                            gone = cut.kind() == Kind.FAILED ? "the stream " + s.state() + " before the segment was whole"
                                    : "the segment became " + cut.kind();
                        }
                    }
                }
            }
            if (gone == null && limit < pos) gone = "the segment's end at byte " + limit + " lies before what was sent, " + pos;
            try {
                while (gone == null && pos < limit) {
                    int k = feed.read(generation, pos, buf, 0, (int) Math.min(buf.length, limit - pos));
                    if (k <= 0) {
                        gone = k < 0 ? "the stream was sought elsewhere" : "the file ended at byte " + pos;
                        break;
                    }
                    if (held != null) {
                        held.write(buf, 0, k);
                    } else {
                        body.write(buf, 0, k);
                        o.bytes += k;
                    }
                    pos += k;
                }
                if (gone == null && held != null && (last || showsTables(held.toByteArray(), index.pmtPid()))) {
                    byte[] b = withTables(index, held.toByteArray());
                    body.write(b);
                    o.bytes += b.length;
                    held = null;
                }
                body.flush();
            } catch (IOException e) {
                o.note += ", client gone (" + e.getMessage() + ")";
                o.abort = true;
                return;
            }
            if (gone != null) {
                o.note += ", cut off: " + gone;
                o.abort = true;
                return;
            }
            if (last) {
                o.note += ", whole at " + (pos - c.first()) + " bytes";
                return;
            }
            long left = (deadline - System.nanoTime()) / 1_000_000L;
            if (left <= 0) {
                o.note += ", cut off: not whole within " + WAIT_MILLIS / 1000 + " s";
                o.abort = true;
                return;
            }
            try {
                feed.await(s, Math.min(left, POLL_MILLIS));
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                o.note += ", cut off: the server is stopping";
                o.abort = true;
                return;
            }
        }
    }

    /** Whether a segment's bytes so far hold a packet of the PAT and one of the PMT. */
    private static boolean showsTables(byte[] b, int pmtPid) {
        boolean pat = false;
        boolean pmt = false;
        for (int p = 0; p + TsIndex.PACKET <= b.length && !(pat && pmt); p += TsIndex.PACKET) {
            int pid = ((b[p + 1] & 0x1F) << 8) | (b[p + 2] & 0xFF);
            pat |= pid == TsIndex.PAT_PID;
            pmt |= pid == pmtPid;
        }
        return pat && pmt;
    }

    /** The cut's bytes from the file (after the tables when it needs them), or null when the generation went. */
    static byte[] bytes(StreamFeed feed, int generation, TsIndex index, Cut cut) throws IOException {
        byte[] own = new byte[(int) (cut.end() - cut.first())];
        int at = 0;
        while (at < own.length) {
            int n = feed.read(generation, cut.first() + at, own, at, own.length - at);
            if (n <= 0) return null;
            at += n;
        }
        return cut.tables() ? withTables(index, own) : own;
    }

    /**
     * A segment's own bytes after the generation's PAT and PMT (when the
     * index has them), their counters going on into the segment's own.
     */
    static byte[] withTables(TsIndex index, byte[] own) {
        if (index.pat() == null || index.pmt() == null) return own;
        int head = 2 * TsIndex.PACKET;
        byte[] b = new byte[head + own.length];
        System.arraycopy(index.pat(), 0, b, 0, TsIndex.PACKET);
        System.arraycopy(index.pmt(), 0, b, TsIndex.PACKET, TsIndex.PACKET);
        System.arraycopy(own, 0, b, head, own.length);
        continueCounter(b, 0, head, 0);
        continueCounter(b, TsIndex.PACKET, head, index.pmtPid());
        return b;
    }

    /**
     * Gives the table packet put in front at {@code at} the continuity
     * counter just before that of the segment's own first packet of the same
     * PID, so that a demuxer reading on sees no packet lost.
     */
    private static void continueCounter(byte[] b, int at, int from, int pid) {
        for (int p = from; p + TsIndex.PACKET <= b.length; p += TsIndex.PACKET) {
            if ((((b[p + 1] & 0x1F) << 8) | (b[p + 2] & 0xFF)) != pid) continue;
            int cc = (b[p + 3] - 1) & 0x0F;
            b[at + 3] = (byte) ((b[at + 3] & 0xF0) | cc);
            return;
        }
    }
}
