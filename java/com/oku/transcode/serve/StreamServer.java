package com.oku.transcode.serve;

import com.oku.transcode.MarkerFill;
import com.oku.transcode.Transcoder;
import com.sun.net.httpserver.Headers;
import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Instant;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The HTTP side: {@code GET /stream.ts} (the growing stream, chunked, whole
 * blocks as they land, without the marker fill), {@code GET /status} (JSON)
 * and {@code GET /} (what there is). One log line per request.
 *
 * <p>The JDK's server cannot send trailers, so the end status reaches a
 * client through {@code /status}, and as the header
 * {@code X-Transcode-Status} when the stream has ended before the response
 * starts. A stream that ends with an error status is cut off (the connection
 * closes without the last chunk), so that the client sees an incomplete
 * transfer; one that ends with success, or is replaced by a seek, ends with
 * the last chunk.
 */
final class StreamServer {
    /** The longest request target taken, in characters. */
    static final int MAX_URI = 4096;
    static final int BLOCK = Transcoder.BLOCK_BYTES;
    static final int PACKET = Transcoder.TS_PACKET_BYTES;

    private final HttpServer http;
    private final ThreadPoolExecutor pool;
    private final Streams streams;
    private final Path root;
    private final Path work;
    private final PrintStream out;
    private final java.util.List<Routes> routes;

    StreamServer(InetSocketAddress listen, Path root, Path work, Streams streams, java.util.List<Routes> routes,
                 PrintStream out) throws IOException {
        this.routes = routes;
        this.root = root;
        this.work = work;
        this.streams = streams;
        this.out = out;
        this.http = HttpServer.create(listen, 64);
        AtomicInteger n = new AtomicInteger();
        // Threads come and go with the connections; none stays long after its response.
        this.pool = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 5, TimeUnit.SECONDS, new SynchronousQueue<>(), r -> {
            Thread t = new Thread(r, "serve-http-" + n.incrementAndGet());
            t.setDaemon(true);
            return t;
        });
        http.setExecutor(pool);
        http.createContext("/", this::handle);
    }

    InetSocketAddress address() {
        return http.getAddress();
    }

    void start() {
        http.start();
    }

    void stop() {
        http.stop(0);
        pool.shutdownNow();
    }

    /** What one request came to, for its log line. */
    static final class Outcome {
        int status;
        long bytes;
        String note = "";
        boolean abort;
    }

    private void handle(HttpExchange x) throws IOException {
        long began = System.nanoTime();
        Outcome o = new Outcome();
        String query = x.getRequestURI().getRawQuery();
        String target = x.getRequestURI().getRawPath() + (query != null ? "?" + query : "");
        try {
            route(x, target, o);
        } catch (Refusal r) {
            for (java.util.Map.Entry<String, String> e : r.headers.entrySet()) x.getResponseHeaders().set(e.getKey(), e.getValue());
            reply(x, r.status, r.getMessage(), o);
        } catch (RuntimeException e) {
            if (o.status == 0) {
                reply(x, 500, "internal error: " + e, o);
            } else {
                // The status line has gone: the response can only be cut off.
                o.note += ", cut off: " + e;
                o.abort = true;
            }
        } finally {
            long ms = (System.nanoTime() - began) / 1_000_000L;
            log(x, target, o, ms);
        }
        if (o.abort) {
            // The JDK server closes the connection without the last chunk.
            throw new IOException("stream cut off: " + o.note);
        }
        x.close();
    }

    private void route(HttpExchange x, String target, Outcome o) throws Refusal, IOException {
        if (target.length() > MAX_URI) {
            throw new Refusal(414, "the request target is " + target.length() + " characters long; at most " + MAX_URI);
        }
        String method = x.getRequestMethod();
        String path = x.getRequestURI().getRawPath();
        if (!method.equals("GET") && !method.equals("HEAD")) {
            x.getResponseHeaders().set("Allow", "GET, HEAD");
            throw new Refusal(405, method + " is not served; only GET and HEAD");
        }
        for (Routes r : routes) {
            if (r.handle(x, path, o)) return;
        }
        if (!path.equals("/stream.ts") && !path.equals("/status") && !path.equals("/")) {
            throw new Refusal(404, "no such page; there are /stream.ts, /status and /");
        }
        switch (path) {
            case "/status" -> status(x, o);
            case "/" -> send(x, 200, "text/plain; charset=utf-8", """
                    GET /stream.ts?src=PATH&size=WxH&bitrate=N  the transcoded stream of PATH (relative to the served folder)
                    GET /stream.ts?src=PATH&t=SECONDS           the stream of PATH from another position
                    GET /stream.ts?t=SECONDS                    the newest stream's source from another position
                    GET /stream.ts                              the newest stream, from its start
                    GET /status                                 where the streams stand (JSON)
                    GET /status?viewer=ID, /status?stream=ID    where one viewer's stream, or one stream, stands
                    HEAD of each: the same headers, no body; a finished stream takes Range: bytes=...
                    """, o);
            default -> stream(x, o);
        }
    }

    private void status(HttpExchange x, Outcome o) throws Refusal, IOException {
        java.util.Map<String, String> q = StreamRequest.query(x.getRequestURI().getRawQuery());
        String viewer = q.remove("viewer");
        String stream = q.remove("stream");
        if (!q.isEmpty() || (viewer != null && stream != null)) {
            throw new Refusal(400, "/status takes viewer=ID or stream=ID, or nothing");
        }
        String json = viewer == null && stream == null ? streams.statusJson() : streams.statusJson(viewer, stream);
        x.getResponseHeaders().set("Cache-Control", "no-store");
        send(x, 200, "application/json", json + "\n", o);
    }

    private void stream(HttpExchange x, Outcome o) throws Refusal, IOException {
        StreamRequest r = StreamRequest.parse(x.getRequestURI().getRawQuery());
        String timeSeek = x.getRequestHeaders().getFirst(PlayerHttp.TIME_SEEK);
        if (timeSeek != null) {
            if (r.hasSeek()) throw new Refusal(400, "t and " + PlayerHttp.TIME_SEEK + " both ask for a seek; give one of them");
            r = r.withSeek(PlayerHttp.nptStart(timeSeek));
        }
        Source source = r.src() == null ? null : Source.resolve(root, work, r.src());
        Streams.Attachment a = streams.attach(r, source, isHead(x), timeSeek != null);
        try {
            pump(x, a, timeSeek != null ? Math.max(0, r.seekMillis()) : -1, o);
        } finally {
            streams.leave(a);
        }
    }

    static boolean isHead(HttpExchange x) {
        return x.getRequestMethod().equals("HEAD");
    }

    /**
     * Sends the headers of a response without a body (a HEAD): the length the
     * GET's body would have, or chunked where the GET is.
     */
    static void sendHead(HttpExchange x, int status, long length) throws IOException {
        if (length >= 0) x.getResponseHeaders().set("Content-Length", String.valueOf(length));
        else x.getResponseHeaders().set("Transfer-Encoding", "chunked");
        x.sendResponseHeaders(status, -1);
    }

    /** @param timeSeekMillis the start a TimeSeekRange.dlna.org header asked for, -1 for none */
    private void pump(HttpExchange x, Streams.Attachment a, int timeSeekMillis, Outcome o) throws IOException, Refusal {
        Worker w = a.stream();
        int generation = a.generation();
        StreamFeed.Snapshot p = w.snapshot();
        boolean wouldSeek = a.seekNotDone() >= 0;
        MarkerFill.End known = p.generation() == generation && p.ended() && !wouldSeek ? w.end() : null;
        // A stream that ended well is a file: its length is known and it has byte ranges.
        boolean whole = known != null && known.isSuccess() && w.done();
        long[] range = whole ? PlayerHttp.range(x.getRequestHeaders().getFirst("Range"), known.dataBytes()) : null;
        double duration = w.durationSeconds();
        int seekMillis = wouldSeek ? a.seekNotDone() : w.seekMillis();
        Headers h = x.getResponseHeaders();
        h.set("Content-Type", "video/mp2t");
        h.set("Cache-Control", "no-store");
        h.set("Accept-Ranges", whole ? "bytes" : "none");
        PlayerHttp.dlna(h, whole, w.width, w.height);
        if (duration > 0) h.set("X-Content-Duration", PlayerHttp.seconds(duration));
        if (timeSeekMillis >= 0) h.set(PlayerHttp.TIME_SEEK, PlayerHttp.nptAnswer(timeSeekMillis, duration));
        h.set("X-Transcode-Src", headerSafe(w.source.name()));
        h.set("X-Transcode-Size", w.size());
        h.set("X-Transcode-Bitrate", String.valueOf(w.bitrate));
        h.set("X-Transcode-Stream", w.id);
        h.set("X-Transcode-State", wouldSeek || p.state().equals("starting") ? "running" : p.state());
        if (seekMillis >= 0) h.set("X-Transcode-Seek-Ms", String.valueOf(seekMillis));
        if (known != null) {
            h.set("X-Transcode-Status", known.statusName());
            h.set("X-Transcode-Stream-Bytes", String.valueOf(known.dataBytes()));
        }
        o.note = w.id + " " + a.how();
        if (whole) {
            sendFile(x, w, generation, known.dataBytes(), range, o);
            return;
        }
        o.status = 200;
        if (isHead(x)) {
            sendHead(x, 200, -1);
            return;
        }
        x.sendResponseHeaders(200, 0);
        OutputStream body = x.getResponseBody();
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
    private static void sendFile(HttpExchange x, Worker w, int generation, long length, long[] range, Outcome o)
            throws IOException {
        long first = range == null ? 0 : range[0];
        long count = range == null ? length : range[1] - range[0] + 1;
        int status = range == null ? 200 : 206;
        if (range != null) x.getResponseHeaders().set("Content-Range", "bytes " + range[0] + "-" + range[1] + "/" + length);
        o.status = status;
        o.note += range == null ? ", whole" : ", bytes " + range[0] + "-" + range[1];
        if (isHead(x)) {
            sendHead(x, status, count);
            return;
        }
        // 0 would ask the JDK's server for chunks; -1 is its "no body".
        x.sendResponseHeaders(status, count == 0 ? -1 : count);
        OutputStream body = x.getResponseBody();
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

    /**
     * Hands on the stream data and holds back marker packets until it is
     * clear whether they are the fill at the end (then they are dropped) or
     * not (then they go on).
     */
    static final class FillStripper {
        private final ByteArrayOutputStream held = new ByteArrayOutputStream();
        private long sent;

        long write(OutputStream out, byte[] b, int n) throws IOException {
            long before = sent;
            int from = 0;   // the first byte neither sent nor held
            for (int at = 0; at + PACKET <= n; at += PACKET) {
                if (MarkerFill.isMarker(b, at)) {
                    send(out, b, from, at - from);
                    held.write(b, at, PACKET);
                    from = at + PACKET;
                } else if (held.size() > 0) {
                    // Data after markers: they were not the end, and go first.
                    sendHeld(out);
                }
            }
            if (from < n) {
                sendHeld(out);
                send(out, b, from, n - from);
            }
            return sent - before;
        }

        private void sendHeld(OutputStream out) throws IOException {
            byte[] h = held.toByteArray();
            held.reset();
            send(out, h, 0, h.length);
        }

        /** At the end: the run of markers held is the fill, but for what the file says is stream data. */
        long finish(OutputStream out, MarkerFill.End end) throws IOException {
            long before = sent;
            byte[] h = held.toByteArray();
            held.reset();
            long owed = end == null ? h.length : Math.max(0, Math.min(h.length, end.dataBytes() - sent));
            send(out, h, 0, (int) owed);
            return sent - before;
        }

        private void send(OutputStream out, byte[] b, int off, int len) throws IOException {
            if (len <= 0) return;
            out.write(b, off, len);
            sent += len;
        }
    }

    /** A header value in printable ASCII: other characters as UTF-8 %-escapes. */
    static String headerSafe(String s) {
        StringBuilder b = new StringBuilder();
        for (byte c : s.getBytes(StandardCharsets.UTF_8)) {
            if (c >= 0x20 && c < 0x7F && c != '%') b.append((char) c);
            else b.append(String.format("%%%02X", c & 0xFF));
        }
        return b.toString();
    }

    private void reply(HttpExchange x, int status, String message, Outcome o) throws IOException {
        if (status == 503) x.getResponseHeaders().set("Retry-After", "5");
        o.note = message;
        send(x, status, "text/plain; charset=utf-8", status + " " + message + "\n", o);
    }

    static void send(HttpExchange x, int status, String type, String text, Outcome o) throws IOException {
        byte[] b = text.getBytes(StandardCharsets.UTF_8);
        x.getResponseHeaders().set("Content-Type", type);
        o.status = status;
        if (isHead(x)) {
            sendHead(x, status, b.length);
            return;
        }
        x.sendResponseHeaders(status, b.length);
        try (OutputStream body = x.getResponseBody()) {
            body.write(b);
        }
        o.bytes = b.length;
    }

    private void log(HttpExchange x, String target, Outcome o, long ms) {
        InetSocketAddress peer = x.getRemoteAddress();
        String who = peer == null ? "?" : peer.getAddress().getHostAddress() + ":" + peer.getPort();
        out.println("serve: " + Instant.now() + " " + who + " " + shown(x.getRequestMethod()) + " " + shown(target) + " " + o.status
                + " " + o.bytes + " bytes " + ms + " ms" + (o.note.isEmpty() ? "" : " (" + o.note + ")"));
    }

    /** Printable and short: a hostile target never breaks the log's lines. */
    static String shown(String s) {
        StringBuilder b = new StringBuilder();
        int limit = Math.min(s.length(), 200);
        for (int i = 0; i < limit; i++) {
            char c = s.charAt(i);
            if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') b.append(String.format("\\x%02x", (int) c & 0xFF));
            else b.append(c);
        }
        if (s.length() > limit) b.append("...(").append(s.length()).append(" characters)");
        return b.toString();
    }
}
