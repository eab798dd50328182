package com.oku.transcode.serve.http;

import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.sun.net.httpserver.HttpServer;

import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.util.List;
import java.util.Map;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The HTTP server: it takes GET and HEAD only, hands each request to its
 * routes in turn, answers a {@link Refusal} with its status and reason, and
 * logs one line per request. The JDK's server is met here and in
 * {@link JdkExchange} only.
 */
public final class Server {
    /** The longest request target taken, in characters. */
    static final int MAX_URI = 4096;

    private final HttpServer http;
    private final ThreadPoolExecutor pool;
    private final PrintStream out;
    private final List<Routes> routes;

    /**
     * @param routes asked in this order; a path none answers is a 404
     * @param out    where the request lines go
     */
    public Server(InetSocketAddress listen, List<Routes> routes, PrintStream out) throws IOException {
        this.routes = routes;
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
        http.createContext("/", x -> {
            JdkExchange e = new JdkExchange(x);
            handle(e);
            e.end();
        });
    }

    /** Where it listens (the port chosen when 0 was asked). */
    public InetSocketAddress address() {
        return http.getAddress();
    }

    public void start() {
        http.start();
    }

    /** Stops listening and ends the responses under way. */
    public void stop() {
        http.stop(0);
        pool.shutdownNow();
    }

    private void handle(Exchange x) throws IOException {
        long began = System.nanoTime();
        Outcome o = new Outcome();
        String query = x.rawQuery();
        String target = x.rawPath() + (query != null ? "?" + query : "");
        try {
            route(x, target, o);
        } catch (Refusal r) {
            for (Map.Entry<String, String> e : r.headers().entrySet()) x.setHeader(e.getKey(), e.getValue());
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
        if (o.abort) x.abort();
    }

    private void route(Exchange x, String target, Outcome o) throws Refusal, IOException {
        if (target.length() > MAX_URI) {
            throw new Refusal(414, "the request target is " + target.length() + " characters long; at most " + MAX_URI);
        }
        String method = x.method();
        String path = x.rawPath();
        if (!method.equals("GET") && !method.equals("HEAD")) {
            x.setHeader("Allow", "GET, HEAD");
            throw new Refusal(405, method + " is not served; only GET and HEAD");
        }
        for (Routes r : routes) {
            if (r.handle(x, path, o)) return;
        }
        throw new Refusal(404, "no such page; there are /, /watch, /stream.ts, /status and /help");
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

    private void reply(Exchange x, int status, String message, Outcome o) throws IOException {
        if (status == 503) x.setHeader("Retry-After", "5");
        o.note = message;
        send(x, status, "text/plain; charset=utf-8", status + " " + message + "\n", o);
    }

    /** Answers {@code text} as the whole body, of type {@code type} (its headers only for a HEAD). */
    public static void send(Exchange x, int status, String type, String text, Outcome o) throws IOException {
        byte[] b = text.getBytes(StandardCharsets.UTF_8);
        x.setHeader("Content-Type", type);
        o.status = status;
        x.respond(status, b.length);
        if (x.isHead()) return;
        try (OutputStream body = x.body()) {
            body.write(b);
        }
        o.bytes = b.length;
    }

    private void log(Exchange x, String target, Outcome o, long ms) {
        InetSocketAddress peer = x.peer();
        String who = peer == null ? "?" : peer.getAddress().getHostAddress() + ":" + peer.getPort();
        out.println("serve: " + Instant.now() + " " + who + " " + Source.shown(x.method()) + " " + Source.shown(target) + " "
                + o.status + " " + o.bytes + " bytes " + ms + " ms" + (o.note.isEmpty() ? "" : " (" + o.note + ")"));
    }
}
