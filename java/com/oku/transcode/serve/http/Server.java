package com.oku.transcode.serve.http;

import com.oku.transcode.serve.Source;

import org.eclipse.jetty.http.HttpFields;
import org.eclipse.jetty.http.HttpHeader;
import org.eclipse.jetty.io.Connection;
import org.eclipse.jetty.io.EndPoint;
import org.eclipse.jetty.server.HttpChannel;
import org.eclipse.jetty.server.HttpConfiguration;
import org.eclipse.jetty.server.HttpConnectionFactory;
import org.eclipse.jetty.server.Request;
import org.eclipse.jetty.server.ServerConnector;
import org.eclipse.jetty.server.handler.AbstractHandler;
import org.eclipse.jetty.server.handler.ErrorHandler;
import org.eclipse.jetty.util.thread.QueuedThreadPool;
import org.eclipse.jetty.util.thread.ScheduledExecutorScheduler;
import org.eclipse.jetty.util.thread.Scheduler;

import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;

/**
 * The HTTP server, on Jetty: a fixed pool of request threads with a short
 * queue, a deadline for each request's head, and the {@link Dispatch} of
 * each request to the routes. Jetty is met here and in {@link JettyExchange}
 * only.
 *
 * <p>A connection costs no thread while it waits: the pool's threads parse
 * what has arrived and answer whole requests. A request that finds every
 * {@linkplain Limits#requests slot} taken is a 503 with {@code Retry-After}
 * at once, from the pool's few spare threads. A connection whose request
 * head has not wholly arrived within {@linkplain Limits#headMillis the head
 * time} (from its open, or from the end of its previous response) is closed,
 * however slowly its bytes trickle in.
 */
public final class Server {
    /** The longest request head Jetty reads, in bytes; beyond it 414 or 431, and the connection closes. */
    static final int MAX_HEAD_BYTES = 256 * 1024;
    /** Threads beyond the request slots: they answer the 503s and refusals when every slot is taken. */
    static final int SPARE_THREADS = 4;
    /** Jetty's own threads of the pool: one accepting connections, one watching them. */
    static final int ACCEPTORS = 1;
    static final int SELECTORS = 1;
    /**
     * Connection events (an accept, bytes to parse) that may wait for a pool
     * thread. Requests never wait here for a slot (they have one or get a 503);
     * this absorbs a burst of connections, and beyond it Jetty closes them.
     */
    static final int QUEUE = 4096;
    /** Connections the system holds for the acceptor. */
    static final int BACKLOG = 1024;
    /** The threads made at the start, at most; beyond them the pool grows as needed, up to its bound. */
    static final int STARTED_THREADS = 64;
    /** How long a thread beyond those made at the start stays idle before it goes, in milliseconds. */
    static final int IDLE_THREAD_MILLIS = 60_000;
    /** How long a stop waits for the responses under way before it interrupts them, in milliseconds. */
    static final int STOP_MILLIS = 500;

    /**
     * What the server bounds.
     *
     * @param requests   requests answered at once (streams and segments included); beyond it 503
     * @param headMillis the longest a request head may take to arrive, and an idle connection stays open
     * @param stallMillis the longest a response may wait for a client that reads nothing, 0 for ever
     */
    public record Limits(int requests, int headMillis, long stallMillis) {
        /** What a server built without limits of its own gets (the tests' servers): the serve mode's sizes, near enough. */
        public static final Limits DEFAULT = new Limits(32, 5000, 60_000);
    }

    private final org.eclipse.jetty.server.Server jetty;
    private final ServerConnector connector;
    private final Dispatch dispatch;

    /** A server with the {@linkplain Limits#DEFAULT default limits}. */
    public Server(InetSocketAddress listen, List<Routes> routes, PrintStream out) throws IOException {
        this(listen, routes, out, Limits.DEFAULT);
    }

    /**
     * Binds {@code listen} at once (so that a port in use is said here); {@link #start} serves it.
     *
     * @param routes asked in this order; a path none answers is a 404
     * @param out    where the request lines go
     */
    public Server(InetSocketAddress listen, List<Routes> routes, PrintStream out, Limits limits) throws IOException {
        quietJetty();
        this.dispatch = new Dispatch(routes, out, limits.requests());
        int threads = limits.requests() + SPARE_THREADS + ACCEPTORS + SELECTORS;
        // Fixed up to its usual sizes: as many threads at the start as ever, none made per connection. A pool
        // set larger (a thousand clients) starts at STARTED_THREADS and grows to its bound as requests come.
        QueuedThreadPool pool = new QueuedThreadPool(threads, Math.min(threads, STARTED_THREADS), IDLE_THREAD_MILLIS, 0,
                new ArrayBlockingQueue<>(QUEUE), null);
        pool.setName("serve-http");
        pool.setDaemon(true);
        pool.setStopTimeout(STOP_MILLIS);
        jetty = new org.eclipse.jetty.server.Server(pool);
        jetty.setStopTimeout(0);
        HttpConfiguration config = new HttpConfiguration();
        config.setSendServerVersion(false);
        config.setSendXPoweredBy(false);
        config.setRequestHeaderSize(MAX_HEAD_BYTES);
        Scheduler scheduler = new ScheduledExecutorScheduler("serve-heads", true);
        connector = new ServerConnector(jetty, null, scheduler, null, ACCEPTORS, SELECTORS, new HttpConnectionFactory(config));
        connector.setHost(listen.getAddress().getHostAddress());
        connector.setPort(listen.getPort());
        connector.setIdleTimeout(limits.stallMillis() > 0 ? limits.stallMillis() : -1);
        connector.setAcceptQueueSize(BACKLOG);
        connector.addBean(new HeadDeadline(scheduler, limits.headMillis()));
        jetty.addConnector(connector);
        jetty.setErrorHandler(new PlainErrors());
        jetty.setHandler(new Routing());
        connector.open();
    }

    /** Jetty's start-up lines say nothing a user needs; its warnings still go to stderr. */
    private static void quietJetty() {
        if (System.getProperty("org.eclipse.jetty.util.log.class") == null) {
            System.setProperty("org.eclipse.jetty.util.log.class", "org.eclipse.jetty.util.log.StdErrLog");
        }
        if (System.getProperty("org.eclipse.jetty.LEVEL") == null) System.setProperty("org.eclipse.jetty.LEVEL", "WARN");
        if (System.getProperty("org.eclipse.jetty.util.log.announce") == null) {
            System.setProperty("org.eclipse.jetty.util.log.announce", "false");
        }
    }

    /** Where it listens (the port chosen when 0 was asked). */
    public InetSocketAddress address() {
        return new InetSocketAddress(connector.getHost(), connector.getLocalPort());
    }

    /** Starts answering; the port is bound already, so nothing a user can mend fails here. */
    public void start() {
        try {
            jetty.start();
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            throw new IllegalStateException("the server did not start: " + e, e);
        }
    }

    /**
     * Asks {@code targets} of itself through its own connector, one
     * connection each, unlogged: a fresh JVM loads and first runs Jetty's
     * and the routes' code of a request's way (some 70 ms) here rather than
     * in its first viewer's page. Call it after {@link #start}.
     *
     * @param timeoutMillis the longest one request may take
     * @return each request's status, in order
     * @throws IOException when one could not be made or was not answered
     */
    public List<Integer> warmUp(List<String> targets, int timeoutMillis) throws IOException {
        InetSocketAddress at = address();
        InetAddress host = at.getAddress().isAnyLocalAddress() ? InetAddress.getLoopbackAddress() : at.getAddress();
        List<Integer> statuses = new ArrayList<>(targets.size());
        for (String target : targets) {
            try (Socket s = new Socket()) {
                s.setSoTimeout(timeoutMillis);
                s.connect(new InetSocketAddress(host, at.getPort()), timeoutMillis);
                InetSocketAddress self = (InetSocketAddress) s.getLocalSocketAddress();
                // Taken out by the dispatch as it answers; left only when no answer came.
                dispatch.unlogged.add(self);
                try {
                    s.getOutputStream().write(("GET " + target + " HTTP/1.1\r\nHost: warm-up\r\nConnection: close\r\n\r\n")
                            .getBytes(StandardCharsets.US_ASCII));
                    InputStream in = s.getInputStream();
                    byte[] head = in.readNBytes(12);
                    String line = new String(head, StandardCharsets.US_ASCII);
                    if (!line.matches("HTTP/1\\.1 [0-9]{3}")) throw new IOException(target + " answered " + Source.shown(line));
                    statuses.add(Integer.parseInt(line.substring(9)));
                    while (in.read(new byte[8192]) >= 0) {
                        // The rest of the response, so that it is written whole.
                    }
                } catch (IOException e) {
                    dispatch.unlogged.remove(self);
                    throw e;
                }
            }
        }
        return statuses;
    }

    /** Stops listening and ends the responses under way. */
    public void stop() {
        try {
            jetty.stop();
        } catch (Exception e) {
            // Stopping is best effort: the process is ending or the test is done.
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

    /** Every request Jetty has read whole goes to the dispatch. */
    private final class Routing extends AbstractHandler {
        @Override
        public void handle(String target, Request base, HttpServletRequest request, HttpServletResponse response)
                throws IOException {
            base.setHandled(true);
            JettyExchange x = new JettyExchange(base);
            dispatch.handle(x, x.requestHeaderCount());
            x.end();
        }
    }

    /**
     * The head deadline of each connection: armed when it opens and when a
     * response ends, disarmed when a request's head has been read whole.
     * Jetty's own idle time restarts with every byte, so it cannot bound a
     * head sent a byte at a time.
     */
    private static final class HeadDeadline implements Connection.Listener, HttpChannel.Listener {
        private final Scheduler scheduler;
        private final long millis;
        private final Map<EndPoint, Scheduler.Task> armed = new ConcurrentHashMap<>();

        HeadDeadline(Scheduler scheduler, long millis) {
            this.scheduler = scheduler;
            this.millis = millis;
        }

        private void arm(EndPoint e) {
            Scheduler.Task was = armed.put(e, scheduler.schedule(e::close, millis, TimeUnit.MILLISECONDS));
            if (was != null) was.cancel();
        }

        private void disarm(EndPoint e) {
            Scheduler.Task was = armed.remove(e);
            if (was != null) was.cancel();
        }

        @Override
        public void onOpened(Connection c) {
            arm(c.getEndPoint());
        }

        @Override
        public void onClosed(Connection c) {
            disarm(c.getEndPoint());
        }

        @Override
        public void onRequestBegin(Request r) {
            disarm(r.getHttpChannel().getEndPoint());
        }

        @Override
        public void onComplete(Request r) {
            EndPoint e = r.getHttpChannel().getEndPoint();
            if (e.isOpen()) arm(e);
        }
    }

    /** Jetty's own refusals (a request it cannot read, a failure before our answer) as short text, each logged. */
    private final class PlainErrors extends ErrorHandler {
        @Override
        public ByteBuffer badMessageError(int status, String reason, HttpFields fields) {
            String text = status + " " + (reason == null ? "bad request" : reason) + "\n";
            fields.put(HttpHeader.CONTENT_TYPE, "text/plain; charset=utf-8");
            Outcome o = new Outcome();
            o.status = status;
            o.bytes = text.length();
            o.note = reason == null ? "" : reason;
            dispatch.log(null, null, null, o, 0);
            return ByteBuffer.wrap(text.getBytes(StandardCharsets.UTF_8));
        }

        @Override
        public void doError(String target, Request base, HttpServletRequest request, HttpServletResponse response)
                throws IOException {
            int status = response.getStatus();
            Object why = request.getAttribute("javax.servlet.error.message");
            byte[] text = (status + " " + (why == null ? "error" : why) + "\n").getBytes(StandardCharsets.UTF_8);
            base.getResponse().getHttpFields().put(HttpHeader.CONTENT_TYPE, "text/plain; charset=utf-8");
            response.setContentLength(text.length);
            response.getOutputStream().write(text);
        }
    }
}
