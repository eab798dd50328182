package com.oku.transcode.serve.http;

import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;

import java.io.IOException;
import java.io.PrintStream;
import java.net.InetSocketAddress;
import java.time.Instant;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Semaphore;

/**
 * One request's way through the server, whatever carries it: the bound on
 * requests at once (beyond it a 503 at once), the method and target limits,
 * the routes in turn, a {@link Refusal} answered with its status and reason,
 * and one log line per request.
 */
final class Dispatch {
    /** The longest request target taken, in characters. */
    static final int MAX_URI = 4096;
    /** The most header lines a request may have. */
    static final int MAX_HEADERS = 100;
    /** What a 503 asks a client to wait, in seconds. */
    static final String RETRY_AFTER_SECONDS = "5";

    private final List<Routes> routes;
    private final PrintStream out;
    /** A slot for each request being answered; a request finds one free or is refused. */
    private final Semaphore slots;
    private final int slotCount;
    /** The server's own connections to itself ({@link Server#warmUp}): each one's request is answered but not logged. */
    final Set<InetSocketAddress> unlogged = ConcurrentHashMap.newKeySet();

    Dispatch(List<Routes> routes, PrintStream out, int slotCount) {
        this.routes = routes;
        this.out = out;
        this.slotCount = slotCount;
        this.slots = new Semaphore(slotCount);
    }

    /**
     * Answers one request.
     *
     * @param headerLines the request's header lines, refused beyond {@link #MAX_HEADERS}
     */
    void handle(Exchange x, int headerLines) throws IOException {
        long began = System.nanoTime();
        Outcome o = new Outcome();
        String query = x.rawQuery();
        String target = x.rawPath() + (query != null ? "?" + query : "");
        boolean slot = slots.tryAcquire();
        try {
            if (!slot) {
                throw new Refusal(503, "the server is answering " + slotCount + " requests already; try again shortly");
            }
            if (headerLines > MAX_HEADERS) {
                x.setHeader("Connection", "close");
                throw new Refusal(431, "the request has " + headerLines + " header lines; at most " + MAX_HEADERS);
            }
            route(x, target, o);
        } catch (Refusal r) {
            for (Map.Entry<String, String> e : r.headers().entrySet()) x.setHeader(e.getKey(), e.getValue());
            // A refusal that knows when to come back (a segment: one segment length) says so itself.
            if (r.status == 503 && !r.headers().containsKey("Retry-After")) x.setHeader("Retry-After", RETRY_AFTER_SECONDS);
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
            if (slot) slots.release();
            long ms = (System.nanoTime() - began) / 1_000_000L;
            InetSocketAddress peer = x.peer();
            if (peer == null || !unlogged.remove(peer)) log(peer, x.method(), target, o, ms);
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

    private static void reply(Exchange x, int status, String message, Outcome o) throws IOException {
        o.note = message;
        Server.send(x, status, "text/plain; charset=utf-8", status + " " + message + "\n", o);
    }

    /** The request's log line; {@code peer}, {@code method} and {@code target} may be null where not known. */
    void log(InetSocketAddress peer, String method, String target, Outcome o, long ms) {
        String who = peer == null ? "?" : peer.getAddress().getHostAddress() + ":" + peer.getPort();
        out.println("serve: " + Instant.now() + " " + who + " " + (method == null ? "?" : Source.shown(method)) + " "
                + (target == null ? "?" : Source.shown(target)) + " " + o.status + " " + o.bytes + " bytes " + ms + " ms"
                + (o.note.isEmpty() ? "" : " (" + o.note + ")"));
    }
}
