package com.oku.transcode.serve.http;

import com.oku.transcode.MarkerFill;
import com.oku.transcode.Transcoder;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.StreamRequest;
import com.oku.transcode.serve.Tracks;
import com.oku.transcode.serve.Probes;
import com.oku.transcode.serve.streams.StreamFeed;
import com.oku.transcode.serve.streams.Streams;
import com.oku.transcode.serve.streams.Worker;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.file.Path;

/**
 * {@code GET /stream.ts} (the growing stream, chunked, whole blocks as they
 * land, without the marker fill), {@code GET /status} (JSON) and
 * {@code GET /help} (the routes, as text).
 *
 * <p>Players read no trailers, so the end status reaches a
 * client through {@code /status}, and as the header
 * {@code X-Transcode-Status} when the stream has ended before the response
 * starts. A stream that ends with an error status is cut off (the connection
 * closes without the last chunk), so that the client sees an incomplete
 * transfer; one that ends with success, or is replaced by a seek, ends with
 * the last chunk.
 */
public final class StreamRoutes implements Routes {
    static final int BLOCK = Transcoder.BLOCK_BYTES;

    private final Streams streams;
    private final Path root;
    private final Path work;

    /**
     * @param root the served folder, a real path
     * @param work the folder the streams grow in, a real path, or null
     */
    public StreamRoutes(Path root, Path work, Streams streams) {
        this.root = root;
        this.work = work;
        this.streams = streams;
    }

    @Override
    public boolean handle(Exchange x, String path, Outcome o) throws Refusal, IOException {
        switch (path) {
            case "/stream.ts" -> stream(x, o);
            case "/status" -> status(x, o);
            // The listing page answers "/"; this is the routes' list for curl and scripts.
            case "/help" -> Server.send(x, 200, "text/plain; charset=utf-8", """
                    GET /                                       the media files of the served folder (HTML; ?dir=SUB)
                    GET /watch?src=PATH&size=WxH&bitrate=N      a page that plays PATH in the browser
                    GET /hls/VIEWER/index.m3u8, .../seg<N>.ts   a watch page viewer's playlist and segments (HLS)
                    GET /hls/VIEWER/master.m3u8                 the same with its text subtitles (subs-N.m3u8, subs-N.vtt)
                    GET /hls/VIEWER/switch?audio=N&burn=M       a viewer of the same source with other tracks (JSON)
                    GET /stream.ts?src=PATH&size=WxH&bitrate=N  the transcoded stream of PATH (relative to the served folder)
                    GET /stream.ts?src=PATH&t=SECONDS           the stream of PATH from another position
                    GET /stream.ts?src=PATH&audio=N&burn=M      with sound track N, subtitle track M drawn in
                    GET /stream.ts?t=SECONDS                    the newest stream's source from another position
                    GET /stream.ts                              the newest stream, from its start
                    GET /status                                 where the streams stand (JSON)
                    GET /status?viewer=ID, /status?stream=ID    where one viewer's stream, or one stream, stands
                    HEAD of each: the same headers, no body; a finished stream takes Range: bytes=...
                    """, o);
            default -> {
                return false;
            }
        }
        return true;
    }

    private void status(Exchange x, Outcome o) throws Refusal, IOException {
        java.util.Map<String, String> q = StreamRequest.query(x.rawQuery());
        String viewer = q.remove("viewer");
        String stream = q.remove("stream");
        if (!q.isEmpty() || (viewer != null && stream != null)) {
            throw new Refusal(400, "/status takes viewer=ID or stream=ID, or nothing");
        }
        String json = viewer == null && stream == null ? streams.statusJson() : streams.statusJson(viewer, stream);
        x.setHeader("Cache-Control", "no-store");
        Server.send(x, 200, "application/json", json + "\n", o);
    }

    private void stream(Exchange x, Outcome o) throws Refusal, IOException {
        StreamRequest r = StreamRequest.parse(x.rawQuery());
        String timeSeek = x.requestHeader(PlayerHttp.TIME_SEEK);
        if (timeSeek != null) {
            if (r.hasSeek()) throw new Refusal(400, "t and " + PlayerHttp.TIME_SEEK + " both ask for a seek; give one of them");
            r = r.withSeek(PlayerHttp.nptStart(timeSeek));
        }
        Source source = r.src() == null ? null : Source.resolve(root, work, r.src());
        if (source != null) source = Tracks.chosen(source, r, Probes.FILES.of(source));
        Streams.Attachment a = streams.attach(r, source, x.isHead(), timeSeek != null);
        try {
            pump(x, a, timeSeek != null ? Math.max(0, r.seekMillis()) : -1, o);
        } finally {
            streams.leave(a);
        }
    }

    /** @param timeSeekMillis the start a TimeSeekRange.dlna.org header asked for, -1 for none */
    private void pump(Exchange x, Streams.Attachment a, int timeSeekMillis, Outcome o) throws IOException, Refusal {
        Worker w = a.stream();
        int generation = a.generation();
        StreamFeed.Snapshot p = w.snapshot();
        boolean wouldSeek = a.seekNotDone() >= 0;
        MarkerFill.End known = p.generation() == generation && p.ended() && !wouldSeek ? w.end() : null;
        // A stream that ended well is a file: its length is known and it has byte ranges.
        boolean whole = known != null && known.isSuccess() && w.done();
        long[] range = whole ? PlayerHttp.range(x.requestHeader("Range"), known.dataBytes()) : null;
        double duration = w.durationSeconds();
        int seekMillis = wouldSeek ? a.seekNotDone() : w.seekMillis();
        x.setHeader("Content-Type", "video/mp2t");
        x.setHeader("Cache-Control", "no-store");
        x.setHeader("Accept-Ranges", whole ? "bytes" : "none");
        PlayerHttp.dlna(x, whole, w.width, w.height);
        if (duration > 0) x.setHeader("X-Content-Duration", PlayerHttp.seconds(duration));
        if (timeSeekMillis >= 0) x.setHeader(PlayerHttp.TIME_SEEK, PlayerHttp.nptAnswer(timeSeekMillis, duration));
        x.setHeader("X-Transcode-Src", Server.headerSafe(w.source.name()));
        x.setHeader("X-Transcode-Size", w.size());
        x.setHeader("X-Transcode-Bitrate", String.valueOf(w.bitrate));
        x.setHeader("X-Transcode-Stream", w.id);
        x.setHeader("X-Transcode-State", wouldSeek || p.state().equals("starting") ? "running" : p.state());
        if (seekMillis >= 0) x.setHeader("X-Transcode-Seek-Ms", String.valueOf(seekMillis));
        if (known != null) {
            x.setHeader("X-Transcode-Status", known.statusName());
            x.setHeader("X-Transcode-Stream-Bytes", String.valueOf(known.dataBytes()));
        }
        o.note = w.id + " " + a.how();
        if (whole) {
            sendFile(x, w, generation, known.dataBytes(), range, o);
            return;
        }
        o.status = 200;
        x.respond(200, Exchange.STREAMED);
        if (x.isHead()) return;
        OutputStream body = x.body();
        FillStripper strip = new FillStripper();
        byte[] block = new byte[BLOCK];
        long pos = 0;
        for (;;) {
            int n;
            StreamFeed.Snapshot seen = w.snapshot();
            try {
                n = w.read(generation, pos, block, 0, BLOCK);
            } catch (IOException e) {
                o.note += ", cut off: " + e.getMessage();
                o.abort = true;
                return;
            }
            if (n < 0) {
                o.note += ", ended: the stream restarted elsewhere";
                return;
            }
            try {
                if (n == 0) {
                    if (seen.generation() == generation && seen.ended() && pos >= seen.bytes()) {
                        finish(body, strip, w.end(), seen, o);
                        return;
                    }
                    try {
                        w.await(seen, 1000);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                        o.note += ", cut off: interrupted";
                        o.abort = true;
                        return;
                    }
                    continue;
                }
                pos += n;
                o.bytes += strip.write(body, block, n);
                body.flush();
            } catch (IOException e) {
                o.note += ", client gone (" + e.getMessage() + ")";
                o.abort = true;
                return;
            }
        }
    }

    /** The end of a stream response: the held markers that were data go on; an end without success cuts it off. */
    private static void finish(OutputStream body, FillStripper strip, MarkerFill.End end, StreamFeed.Snapshot s, Outcome o)
            throws IOException {
        o.bytes += strip.finish(body, end);
        body.flush();
        if (end == null) {
            o.note += ", cut off: " + (s.error() != null ? s.error() : "the file ended without a marker fill (stopped)");
            o.abort = true;
        } else if (!end.isSuccess()) {
            o.note += ", cut off: " + end.statusName();
            o.abort = true;
        } else {
            o.note += ", ended: " + end.statusName();
        }
    }

    /**
     * A finished stream, or the range of it asked for, with its length: the
     * file's bytes before the marker fill. A seek meanwhile ends it short
     * (the client sees fewer bytes than the length said).
     */
    private static void sendFile(Exchange x, Worker w, int generation, long length, long[] range, Outcome o)
            throws IOException {
        long first = range == null ? 0 : range[0];
        long count = range == null ? length : range[1] - range[0] + 1;
        int status = range == null ? 200 : 206;
        if (range != null) x.setHeader("Content-Range", "bytes " + range[0] + "-" + range[1] + "/" + length);
        o.status = status;
        o.note += range == null ? ", whole" : ", bytes " + range[0] + "-" + range[1];
        x.respond(status, count);
        if (x.isHead()) return;
        OutputStream body = x.body();
        byte[] block = new byte[BLOCK];
        long pos = first;
        long end = first + count;
        while (pos < end) {
            int n = w.read(generation, pos, block, 0, (int) Math.min(BLOCK, end - pos));
            if (n < 0) {
                o.note += ", cut off: the stream restarted elsewhere";
                o.abort = true;
                return;
            }
            if (n == 0) {
                o.note += ", cut off: the file ended at byte " + pos;
                o.abort = true;
                return;
            }
            try {
                body.write(block, 0, n);
            } catch (IOException e) {
                o.note += ", client gone (" + e.getMessage() + ")";
                o.abort = true;
                return;
            }
            o.bytes += n;
            pos += n;
        }
        body.flush();
    }
}
