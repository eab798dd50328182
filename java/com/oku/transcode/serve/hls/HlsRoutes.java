package com.oku.transcode.serve.hls;

import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.http.Exchange;
import com.oku.transcode.serve.http.Outcome;
import com.oku.transcode.serve.http.PlayerHttp;
import com.oku.transcode.serve.http.Routes;
import com.oku.transcode.serve.http.Server;
import com.oku.transcode.serve.streams.Viewer;
import com.oku.transcode.serve.streams.Viewers;

import java.io.IOException;
import java.io.OutputStream;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * HLS of a viewer's stream over HTTP: {@code /hls/VIEWER/index.m3u8}, a VOD
 * playlist of the whole source in segments of a fixed length ({@link Plan}),
 * and {@code /hls/VIEWER/segN.ts}, segment N as the stream's {@link
 * Segmenter} answers it (through {@link Segments}): a whole segment as a file
 * (a length, byte ranges); one still being made as it grows, chunked, ended
 * at the next segment's cut (a request for a range of it waits for it whole).
 * Where segments are cut and when one seeks is not this class's business.
 */
public final class HlsRoutes implements Routes {
    static final String PLAYLIST_TYPE = "application/vnd.apple.mpegurl";
    private static final Pattern PATH = Pattern.compile("/hls/([^/]+)/([^/]+)");
    private static final Pattern SEGMENT = Pattern.compile("seg([0-9]+)\\.ts");
    private static final int COPY_BYTES = 64 * 1024;

    private final Viewers viewers;
    private final int segmentMillis;
    private final Segments segments;

    public HlsRoutes(Viewers viewers, int segmentMillis) {
        this(viewers, segmentMillis, Segments.waitMillis(segmentMillis));
    }

    /** With a wait of its own for segments ({@link Segments#waitMillis(int)} otherwise). */
    HlsRoutes(Viewers viewers, int segmentMillis, long waitMillis) {
        this.viewers = viewers;
        this.segmentMillis = segmentMillis;
        this.segments = new Segments(waitMillis);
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
        // segments are under way when they are asked (a segment request starts it on its way down).
        Plan plan = Plan.of(v.durationSeconds(), segmentMillis);
        if (seg.matches()) {
            segment(x, v, plan, seg.group(1), o);
        } else {
            v.feed();
            playlist(x, plan, o);
        }
        return true;
    }

    private void playlist(Exchange x, Plan plan, Outcome o) throws IOException {
        x.setHeader("Cache-Control", "no-store");
        Server.send(x, 200, PLAYLIST_TYPE, plan.playlist(), o);
        o.note = plan.count() + " segments of " + plan.segmentMillis() + " ms";
    }

    private void segment(Exchange x, Viewer v, Plan plan, String number, Outcome o) throws Refusal, IOException {
        int n = number.length() > 9 || (number.length() > 1 && number.charAt(0) == '0') ? -1 : Integer.parseInt(number);
        if (n < 0 || n >= plan.count()) {
            throw new Refusal(404, "no segment " + Source.shown(number) + "; this stream has segments 0.."
                    + (plan.count() - 1));
        }
        String rangeHeader = x.requestHeader("Range");
        Segments.Fetched f;
        try {
            f = segments.fetch(v, plan, n, rangeHeader == null);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new Refusal(503, "the server is stopping");
        }
        byte[] bytes = f.answer().bytes();
        x.setHeader("Content-Type", "video/mp2t");
        x.setHeader("Cache-Control", "no-store");
        x.setHeader("Accept-Ranges", bytes == null ? "none" : "bytes");
        PlayerHttp.dlna(x, bytes != null, v.width(), v.height());
        if (bytes == null) {
            o.status = 200;
            o.note = "segment " + n + " " + f.how() + ", growing";
            x.respond(200, Exchange.STREAMED);
            if (!x.isHead()) grow(x, f.grow(n, segments.waitMillis()), o);
            return;
        }
        long[] range = PlayerHttp.range(rangeHeader, bytes.length);
        int first = range == null ? 0 : (int) range[0];
        int count = range == null ? bytes.length : (int) (range[1] - range[0] + 1);
        int status = range == null ? 200 : 206;
        if (range != null) x.setHeader("Content-Range", "bytes " + range[0] + "-" + range[1] + "/" + bytes.length);
        o.status = status;
        o.note = "segment " + n + " " + f.how() + (range == null ? "" : ", bytes " + range[0] + "-" + range[1]);
        x.respond(status, count);
        if (x.isHead()) return;
        try (OutputStream body = x.body()) {
            body.write(bytes, first, count);
        } catch (IOException e) {
            o.note += ", client gone (" + e.getMessage() + ")";
            return;
        }
        o.bytes = count;
    }

    /**
     * A growing segment's body, chunked: each lot sent as it comes. Its
     * being cut off (the generation gone, the stream failed or stalled)
     * aborts the response, so that the client sees an incomplete transfer.
     */
    private static void grow(Exchange x, GrowingSegment in, Outcome o) throws IOException {
        OutputStream body = x.body();
        byte[] buf = new byte[COPY_BYTES];
        for (;;) {
            int k;
            try {
                k = in.read(buf, 0, buf.length);
            } catch (GrowingSegment.CutOff e) {
                o.note += ", cut off: " + e.getMessage();
                o.abort = true;
                return;
            }
            try {
                if (k < 0) {
                    o.note += ", whole at " + in.taken() + " bytes";
                    return;
                }
                body.write(buf, 0, k);
                body.flush();
            } catch (IOException e) {
                o.note += ", client gone (" + e.getMessage() + ")";
                o.abort = true;
                return;
            }
            o.bytes += k;
        }
    }
}
