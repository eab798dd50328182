package com.oku.transcode.serve.http;

import com.oku.transcode.Check;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;

/**
 * The server over real sockets, read as raw bytes (no client that folds
 * header names or hides the framing): the {@link Exchange} contract (HEAD,
 * fixed length or chunked, a cut off response without the last chunk, a
 * header name in the route's case), the request slots (beyond them a 503
 * with Retry-After at once), and the head deadline (a connection that has
 * not sent its whole head in time is closed, from its open and from the end
 * of its previous response, however slowly its bytes come).
 */
public final class ServerTest {
    static final int SLOTS = 2;
    static final int HEAD_MILLIS = 1000;
    static final int STALL_MILLIS = 1500;

    /** Requests that reached /hold; the gate lets them answer. */
    static final Semaphore arrived = new Semaphore(0);
    static final CountDownLatch gate = new CountDownLatch(1);
    /** When /flood's write failed, in nanoseconds of System.nanoTime, once it has. */
    static final java.util.concurrent.CompletableFuture<Long> floodFailed = new java.util.concurrent.CompletableFuture<>();

    static final Routes ROUTES = (x, path, o) -> {
        switch (path) {
            case "/fixed" -> Server.send(x, 200, "text/plain; charset=utf-8", "hello", o);
            case "/hold" -> {
                arrived.release();
                try {
                    gate.await(60, TimeUnit.SECONDS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                Server.send(x, 200, "text/plain; charset=utf-8", "held", o);
            }
            case "/streamed", "/cut" -> {
                x.setHeader("transferMode.dlna.org", "Streaming");
                x.setHeader("TimeSeekRange.dlna.org", "npt=1.000-*/*");
                o.status = 200;
                x.respond(200, Exchange.STREAMED);
                if (x.isHead()) return true;
                OutputStream body = x.body();
                body.write("abc".getBytes(StandardCharsets.US_ASCII));
                body.flush();
                if (path.equals("/cut")) {
                    o.abort = true;
                    return true;
                }
                body.write("def".getBytes(StandardCharsets.US_ASCII));
                body.close();
            }
            case "/flood" -> {
                o.status = 200;
                x.respond(200, Exchange.STREAMED);
                OutputStream body = x.body();
                byte[] block = new byte[64 * 1024];
                try {
                    for (;;) {
                        body.write(block);
                        body.flush();
                    }
                } catch (IOException e) {
                    floodFailed.complete(System.nanoTime());
                    o.abort = true;
                }
            }
            case "/same" -> {
                x.setHeader("ETag", "\"e\"");
                o.status = 304;
                x.respond(304, 0);
            }
            default -> {
                return false;
            }
        }
        return true;
    };

    /** A response as the bytes came: its head, its body (chunks joined), whether the last chunk came, whether it closed. */
    record Reply(String head, String body, boolean lastChunk, boolean closed) {
        boolean has(String line) {
            return ("\r\n" + head + "\r\n").contains("\r\n" + line + "\r\n");
        }

        int status() {
            return head.length() >= 12 ? Integer.parseInt(head.substring(9, 12)) : -1;
        }
    }

    static Socket connect(int port) throws IOException {
        Socket s = new Socket();
        s.connect(new InetSocketAddress("127.0.0.1", port), 10_000);
        s.setSoTimeout(10_000);
        return s;
    }

    /** Sends {@code request} and reads until the connection closes (or 10 s pass). */
    static Reply exchange(int port, String request) throws IOException {
        try (Socket s = connect(port)) {
            s.getOutputStream().write(request.getBytes(StandardCharsets.ISO_8859_1));
            ByteArrayOutputStream got = new ByteArrayOutputStream();
            boolean closed;
            try {
                s.getInputStream().transferTo(got);
                closed = true;
            } catch (SocketTimeoutException e) {
                closed = false;
            }
            return parse(got.toString(StandardCharsets.ISO_8859_1), closed);
        }
    }

    static Reply parse(String all, boolean closed) {
        int end = all.indexOf("\r\n\r\n");
        if (end < 0) return new Reply(all, "", false, closed);
        String head = all.substring(0, end);
        String rest = all.substring(end + 4);
        if (!head.toLowerCase().contains("\r\ntransfer-encoding: chunked")) return new Reply(head, rest, false, closed);
        StringBuilder body = new StringBuilder();
        for (;;) {
            int eol = rest.indexOf("\r\n");
            if (eol < 0) return new Reply(head, body.toString(), false, closed);
            int n = Integer.parseInt(rest.substring(0, eol).trim(), 16);
            if (n == 0) return new Reply(head, body.toString(), rest.startsWith("0\r\n\r\n"), closed);
            if (rest.length() < eol + 2 + n + 2) return new Reply(head, body + rest.substring(eol + 2), false, closed);
            body.append(rest, eol + 2, eol + 2 + n);
            rest = rest.substring(eol + 2 + n + 2);
        }
    }

    static String request(String method, String path) {
        return method + " " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
    }

    /** Waits for the server to close {@code s}; answers the milliseconds from {@code since}, -1 when it did not in 10 s. */
    static long closedAfter(Socket s, long since) throws IOException {
        InputStream in = s.getInputStream();
        try {
            while (in.read() >= 0) {
                // Nothing is to come before the close; whatever does is read past.
            }
        } catch (SocketTimeoutException e) {
            return -1;
        } catch (IOException e) {
            // A reset is a close too.
        }
        return (System.nanoTime() - since) / 1_000_000L;
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("ServerTest", 90);
        ByteArrayOutputStream log = new ByteArrayOutputStream();
        PrintStream out = new PrintStream(log, true, StandardCharsets.UTF_8);
        Server server = new Server(new InetSocketAddress("127.0.0.1", 0), List.of(ROUTES), out,
                new Server.Limits(SLOTS, HEAD_MILLIS, STALL_MILLIS));
        server.start();
        int port = server.address().getPort();
        try {
            contract(c, port);
            slots(c, port, log);
            deadline(c, port);
            stall(c, port);
        } finally {
            server.stop();
        }
        c.finish();
    }

    /** The Exchange's contract, one row a response: status, framing line, body, last chunk, and the header lines as sent. */
    static void contract(Check c, int port) throws IOException {
        Object[][] rows = {
            {"GET", "/fixed", 200, "Content-Length: 5", "hello", false, List.of()},
            {"HEAD", "/fixed", 200, "Content-Length: 5", "", false, List.of()},
            {"GET", "/streamed", 200, "Transfer-Encoding: chunked", "abcdef", true,
                List.of("transferMode.dlna.org: Streaming", "TimeSeekRange.dlna.org: npt=1.000-*/*")},
            {"HEAD", "/streamed", 200, "Transfer-Encoding: chunked", "", false, List.of("transferMode.dlna.org: Streaming")},
            // Cut off: the bytes written went, the last chunk did not, the connection closed.
            {"GET", "/cut", 200, "Transfer-Encoding: chunked", "abc", false, List.of("transferMode.dlna.org: Streaming")},
            {"GET", "/same", 304, null, "", false, List.of("ETag: \"e\"")},
            {"GET", "/nowhere", 404, "Content-Type: text/plain; charset=utf-8", null, false, List.of()},
            {"POST", "/fixed", 405, "Allow: GET, HEAD", null, false, List.of()},
        };
        for (Object[] r : rows) {
            String what = r[0] + " " + r[1];
            Reply got = exchange(port, request((String) r[0], (String) r[1]));
            c.equal(r[2], got.status(), what + ": the status");
            if (r[3] != null) c.that(got.has((String) r[3]), what + ": " + r[3] + " (" + got.head() + ")");
            if (r[4] != null) c.equal(r[4], got.body(), what + ": the body");
            c.equal(r[5], got.lastChunk(), what + ": the last chunk sent");
            c.that(got.closed(), what + ": the connection closed after it");
            for (Object line : (List<?>) r[6]) c.that(got.has((String) line), what + ": the line " + line + " as sent");
            if ((int) r[2] == 304) {
                c.that(!got.head().toLowerCase().contains("content-length") && !got.head().toLowerCase().contains("chunked"),
                        what + ": no length at all (" + got.head() + ")");
            }
        }
        c.that(!exchange(port, request("GET", "/fixed")).head().toLowerCase().contains("\r\nserver:"),
                "no Server header naming the software");
    }

    /** Requests beyond the slots are a 503 with Retry-After, at once, while the held ones go on. */
    /** Whether the server's log gets the text: its line is written once the response has gone, so it may come after the reply. */
    static boolean logged(ByteArrayOutputStream log, String text) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        while (!log.toString(StandardCharsets.UTF_8).contains(text)) {
            if (System.nanoTime() > deadline) return false;
            Thread.sleep(5);
        }
        return true;
    }

    static void slots(Check c, int port, ByteArrayOutputStream log) throws Exception {
        List<Socket> held = new ArrayList<>();
        Socket idle = connect(port);
        long opened = System.nanoTime();
        for (int i = 0; i < SLOTS; i++) {
            Socket s = connect(port);
            s.getOutputStream().write(request("GET", "/hold").getBytes(StandardCharsets.ISO_8859_1));
            held.add(s);
        }
        c.that(arrived.tryAcquire(SLOTS, 10, TimeUnit.SECONDS), "every slot taken by a held request");
        Reply refused = exchange(port, request("GET", "/fixed"));
        c.equal(503, refused.status(), "a request beyond the slots: 503");
        c.that(refused.has("Retry-After: 5") && refused.body().contains("answering " + SLOTS + " requests"),
                "with Retry-After and why (" + refused.head() + " " + refused.body().trim() + ")");
        c.that(logged(log, " GET /fixed 503 "), "and its log line");
        // Held past a head deadline: a request being answered is not the deadline's business.
        c.that(closedAfter(idle, opened) >= 0, "a head deadline has passed while they are held");
        idle.close();
        gate.countDown();
        for (Socket s : held) {
            ByteArrayOutputStream got = new ByteArrayOutputStream();
            s.getInputStream().transferTo(got);
            s.close();
            Reply r = parse(got.toString(StandardCharsets.ISO_8859_1), true);
            c.that(r.status() == 200 && r.body().equals("held"), "a held request answered in full (" + r.head() + ")");
        }
        c.equal(200, exchange(port, request("GET", "/fixed")).status(), "a slot free again: 200");
    }

    /** Connections that do not send a whole head in time are closed; a keep-alive one from its last response's end. */
    static void deadline(Check c, int port) throws IOException {
        String[] partial = {"", "GET /fix", "GET /fixed HTTP/1.1\r\nHost: test\r\n"};
        for (String p : partial) {
            long began = System.nanoTime();
            try (Socket s = connect(port)) {
                s.getOutputStream().write(p.getBytes(StandardCharsets.ISO_8859_1));
                long ms = closedAfter(s, began);
                c.that(ms >= HEAD_MILLIS * 9 / 10, "a head of " + p.length() + " bytes that stops: closed after "
                        + ms + " ms (deadline " + HEAD_MILLIS + " ms)");
            }
        }
        // A byte every 100 ms: each byte arrives well within the deadline, the head never does.
        byte[] slow = request("GET", "/fixed").getBytes(StandardCharsets.ISO_8859_1);
        long began = System.nanoTime();
        try (Socket s = connect(port)) {
            s.setSoTimeout(100);
            int sent = 0;
            boolean closed = false;
            while (!closed && sent < slow.length) {
                try {
                    s.getOutputStream().write(slow, sent++, 1);
                    closed = s.getInputStream().read() < 0;
                } catch (SocketTimeoutException e) {
                    // Nothing back yet: the next byte.
                } catch (IOException e) {
                    closed = true;
                }
            }
            long ms = (System.nanoTime() - began) / 1_000_000L;
            c.that(closed && sent < slow.length && ms >= HEAD_MILLIS * 9 / 10,
                    "a head a byte at a time: closed after " + sent + " of " + slow.length + " bytes, " + ms + " ms");
        }
        // Keep-alive: a second request in time is answered; then the deadline runs from the response's end.
        try (Socket s = connect(port); Socket idle = connect(port)) {
            long opened = System.nanoTime();
            String keep = "GET /fixed HTTP/1.1\r\nHost: test\r\n\r\n";
            OutputStream o = s.getOutputStream();
            InputStream in = s.getInputStream();
            int answered = 0;
            for (int i = 0; i < 2; i++) {
                o.write(keep.getBytes(StandardCharsets.ISO_8859_1));
                answered += readOne(in).equals("hello") ? 1 : 0;
            }
            long last = System.nanoTime();
            c.equal(2, answered, "two requests on one connection, each in time");
            // The idle connection opened with it is closed by its deadline first; the other one stays open past it.
            long idleMs = closedAfter(idle, opened);
            c.that(idleMs >= HEAD_MILLIS * 9 / 10, "a connection that sent nothing: closed after " + idleMs + " ms");
            long ms = closedAfter(s, last);
            c.that(ms >= HEAD_MILLIS * 9 / 10, "after its last response: closed " + ms + " ms after its end");
        }
    }

    /** A response to a client that reads nothing is given up once its writes have stalled for the stall time. */
    static void stall(Check c, int port) throws Exception {
        try (Socket s = connect(port)) {
            s.setReceiveBufferSize(4096);
            s.getOutputStream().write(request("GET", "/flood").getBytes(StandardCharsets.ISO_8859_1));
            long began = System.nanoTime();
            Long failed = null;
            try {
                failed = floodFailed.get(30, TimeUnit.SECONDS);
            } catch (java.util.concurrent.TimeoutException e) {
                // Said below.
            }
            long ms = failed == null ? -1 : (failed - began) / 1_000_000L;
            c.that(failed != null && ms >= STALL_MILLIS * 9 / 10, "a client that reads nothing: its response given up after "
                    + ms + " ms (stall time " + STALL_MILLIS + " ms)");
        }
    }

    /** One fixed-length response's body off a kept-alive connection. */
    static String readOne(InputStream in) throws IOException {
        StringBuilder head = new StringBuilder();
        while (!head.toString().endsWith("\r\n\r\n")) {
            int b = in.read();
            if (b < 0) return "";
            head.append((char) b);
        }
        java.util.regex.Matcher m = java.util.regex.Pattern.compile("(?i)content-length: (\\d+)").matcher(head);
        if (!m.find()) return "";
        return new String(in.readNBytes(Integer.parseInt(m.group(1))), StandardCharsets.ISO_8859_1);
    }
}
