package com.oku.transcode.serve;

import com.oku.transcode.serve.hls.HlsRoutes;
import com.oku.transcode.serve.http.PageRoutes;
import com.oku.transcode.serve.http.Server;
import com.oku.transcode.serve.http.StreamRoutes;
import com.oku.transcode.serve.http.TrackRoutes;
import com.oku.transcode.serve.streams.Streams;

import java.io.File;
import java.io.IOException;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.UnknownHostException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Comparator;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.stream.Stream;

/**
 * {@code transcode serve}: the reference application. An HTTP server that
 * transcodes a file of the served folder on request and hands the growing
 * stream on to a player as it lands, follows seeks, and tells how it ended.
 */
public final class ServeMode {
    static final int EXIT_OK = 0;
    static final int EXIT_USAGE = 2;
    static final int EXIT_IO = 4;
    /** Request slots for pages, playlists and /status beside the streams'. */
    static final int PAGE_REQUESTS = 8;
    /** The shortest wait for a client that reads nothing before its response is given up, in milliseconds. */
    static final long MIN_STALL_MILLIS = 60_000;

    private ServeMode() {}

    /** The options of the serve mode. */
    static final class Options {
        String host = "127.0.0.1";
        int port = 8080;
        String root = ".";
        String work;
        int pollMillis = 5;
        int idleStopSeconds = 60;
        int maxClients = 16;
        int maxStreams = Math.max(1, Runtime.getRuntime().availableProcessors() / 2);
        int segmentSeconds = 2;
        int requestTimeoutSeconds = 5;
        boolean help;
    }

    static void usage(PrintStream out) {
        out.print("""
                usage: transcode serve [--listen HOST:PORT] [--root DIR] [options]

                Serves the files of DIR, transcoded on request into MPEG transport streams
                that are handed on as they grow. Each stream is a worker process of its own
                (this program, driven through --commands=-), so several sources play at once:

                  GET /              the media files of DIR, to watch in a browser (?dir=SUB)
                  GET /watch?src=PATH&size=WxH&bitrate=N   a page that plays PATH with a seek
                                     bar over its whole duration, through the playlist
                                     /hls/VIEWER/index.m3u8 of segments /hls/VIEWER/seg<N>.ts
                  GET /help          the routes, as text
                  GET /stream.ts?src=PATH&size=WxH&bitrate=N   PATH relative to DIR; size
                                     defaults to the 480-line size nearest the source's shape
                                     (854x480 for 16:9, 640x480 for 4:3 or unknown), bitrate
                                     to 2000000. A request joins
                                     a stream of PATH that nobody has sought, from its start,
                                     or starts one.
                  GET /stream.ts?src=PATH&t=SECONDS   PATH from another position: the stream
                                     is sought in place when nobody else reads it, else the
                                     response gets a stream of its own; other responses go on
                                     (without src: the newest stream's source)
                  GET /status        JSON: the newest stream's state (idle, starting, running,
                                     done, failed, stopped), percent, bytes, expected_bytes,
                                     status, seek_ms, ..., and every stream in "streams"
                  GET /status?viewer=ID, /status?stream=ID   one viewer's stream, one stream

                options:
                  --listen HOST:PORT     where to listen (127.0.0.1:8080; port 0: any free one)
                  --root DIR             the folder served (the working folder); nothing
                                         outside it is read or served
                  --work DIR             where the streams grow (a temporary folder, removed
                                         at exit)
                  --poll-ms MSEC         how often each worker polls its session, 1..1000 (5)
                  --idle-stop SECS       stop a transcoding nobody has read for SECS seconds,
                                         0 never (60); viewers unused for 10 times as long
                                         (10 minutes with 0) are forgotten
                  --max-streams N        worker processes running at most, 1..1000 (half the
                                         cores, at least 1; here %d); beyond it 503
                  --segment-seconds S    the playlists' segment length, 1..10 (2): the
                                         workers put a key frame every S s of the source
                  --max-clients N        open /stream.ts responses at most, 1..1000 (16)
                  --request-timeout SECS the longest time a request's head may take to
                                         arrive, and an idle connection stays open,
                                         1..3600 (5); slower ones are closed
                  -h, --help             this text

                It prints "serving on http://HOST:PORT/" once it listens, then a line per
                request. Requests are answered by a fixed pool of threads: --max-clients,
                plus two for each of --max-streams and %d for pages; beyond them 503 with
                Retry-After. The end status is sent as the header X-Transcode-Status when
                the stream has ended before the response starts (players read no
                trailers), and always in /status; a stream that ends with an error, or
                whose worker dies, is cut off without the last chunk. A finished stream
                stays a file (Content-Length, Range) for later requests.
                """.formatted(new Options().maxStreams, PAGE_REQUESTS));
        out.flush();
    }

    static final java.util.List<String> OPTIONS = java.util.List.of("--listen", "--root", "--work", "--poll-ms",
            "--idle-stop", "--max-clients", "--max-streams", "--segment-seconds", "--request-timeout");

    static Options parse(String[] args) throws IllegalArgumentException {
        Options o = new Options();
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            String name = a;
            String value = null;
            int eq = a.indexOf('=');
            if (a.startsWith("--") && eq > 0) {
                name = a.substring(0, eq);
                value = a.substring(eq + 1);
            }
            if (name.equals("-h") || name.equals("--help")) {
                o.help = true;
                continue;
            }
            if (!name.startsWith("--")) throw new IllegalArgumentException("unexpected argument " + a);
            if (!OPTIONS.contains(name)) throw new IllegalArgumentException("unknown option " + name);
            if (value == null) {
                if (i + 1 >= args.length) throw new IllegalArgumentException(name + " needs a value");
                value = args[++i];
            }
            switch (name) {
                case "--listen" -> listen(o, value);
                case "--root" -> o.root = value;
                case "--work" -> o.work = value;
                case "--poll-ms" -> o.pollMillis = whole(name, value, 1, 1000);
                case "--idle-stop" -> o.idleStopSeconds = whole(name, value, 0, 86400);
                case "--max-clients" -> o.maxClients = whole(name, value, 1, 1000);
                case "--max-streams" -> o.maxStreams = whole(name, value, 1, 1000);
                case "--segment-seconds" -> o.segmentSeconds = whole(name, value, 1, 10);
                case "--request-timeout" -> o.requestTimeoutSeconds = whole(name, value, 1, 3600);
                default -> throw new IllegalArgumentException("unknown option " + name);
            }
        }
        return o;
    }

    private static void listen(Options o, String value) {
        int colon = value.lastIndexOf(':');
        if (colon <= 0) throw new IllegalArgumentException("--listen: '" + value + "' is not HOST:PORT");
        String host = value.substring(0, colon);
        if (host.startsWith("[") && host.endsWith("]")) host = host.substring(1, host.length() - 1);
        o.host = host;
        o.port = whole("--listen", value.substring(colon + 1), 0, 65535);
    }

    private static int whole(String name, String text, int min, int max) {
        if (!text.matches("[0-9]{1,9}")) throw new IllegalArgumentException(name + ": '" + text + "' is not a whole number");
        int v = Integer.parseInt(text);
        if (v < min || v > max) throw new IllegalArgumentException(name + ": " + v + " is out of range " + min + ".." + max);
        return v;
    }

    /** Runs the server until the process is ended; answers the exit status when it cannot start. */
    public static int run(String[] args) {
        Options o;
        try {
            o = parse(args);
        } catch (IllegalArgumentException e) {
            System.err.println("transcode serve: " + e.getMessage());
            System.err.println("usage: transcode serve [--listen HOST:PORT] [--root DIR] (transcode serve --help lists the options)");
            return EXIT_USAGE;
        }
        if (o.help) {
            usage(System.out);
            return EXIT_OK;
        }
        Path root;
        try {
            root = Paths.get(o.root).toRealPath();
        } catch (IOException | RuntimeException e) {
            System.err.println("transcode serve: --root " + o.root + ": no such folder");
            return EXIT_USAGE;
        }
        if (!Files.isDirectory(root)) {
            System.err.println("transcode serve: --root " + o.root + " is not a folder");
            return EXIT_USAGE;
        }
        InetSocketAddress listen;
        try {
            listen = new InetSocketAddress(InetAddress.getByName(o.host), o.port);
        } catch (UnknownHostException e) {
            System.err.println("transcode serve: --listen: unknown host " + o.host);
            return EXIT_USAGE;
        }
        try {
            // Loaded now, so that a missing library is said at once rather than at the first request.
            Class.forName("com.oku.transcode.Transcoder", true, ServeMode.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            System.err.println("transcode serve: the library jar is not on the class path (" + e.getMessage() + ")");
            return EXIT_IO;
        } catch (UnsatisfiedLinkError e) {
            System.err.println("transcode serve: cannot load the native library (" + e.getMessage() + "): pass "
                    + "-Djava.library.path=DIR, DIR the folder that holds libRAV27_transcoder_jni_kk.so");
            return EXIT_IO;
        }
        Path work;
        boolean ownWork = o.work == null;
        try {
            work = (ownWork ? Files.createTempDirectory("transcode-serve-") : Files.createDirectories(Paths.get(o.work)))
                    .toRealPath();
        } catch (IOException e) {
            System.err.println("transcode serve: cannot make the work folder: " + e.getMessage());
            return EXIT_IO;
        }
        PrintStream out = System.out;
        // Once the server stops, its workers' last words (stopping as asked) are its own doing, not news.
        AtomicBoolean stopping = new AtomicBoolean();
        Streams streams = new Streams(work.toFile(), o.pollMillis, o.idleStopSeconds * 1000L, o.maxStreams, o.maxClients,
                o.segmentSeconds * 1000, line -> {
                    if (!stopping.get()) out.println("serve: " + line);
                });
        Server server;
        try {
            server = new Server(listen, java.util.List.of(new PageRoutes(root, work, streams),
                    new TrackRoutes(root, work, streams), new HlsRoutes(streams, o.segmentSeconds * 1000),
                    new StreamRoutes(root, work, streams)), out, limits(o));
        } catch (IOException e) {
            System.err.println("transcode serve: cannot listen on " + o.host + ":" + o.port + ": " + e.getMessage());
            streams.close();
            if (ownWork) removeTree(work.toFile());
            return EXIT_IO;
        }
        CountDownLatch stopped = new CountDownLatch(1);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            stopping.set(true);
            server.stop();
            streams.close();
            if (ownWork) removeTree(work.toFile());
            out.println("serve: stopped");
            out.flush();
            stopped.countDown();
        }, "serve-shutdown"));
        server.start();
        warmUp(server, root, work, out);
        InetSocketAddress at = server.address();
        String host = at.getAddress().getHostAddress();
        if (host.contains(":")) host = "[" + host + "]";
        out.println(String.format(Locale.ROOT, "serving on http://%s:%d/", host, at.getPort()));
        out.println("serve: root " + root + ", streams grow in " + work);
        out.flush();
        try {
            stopped.await();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return EXIT_OK;
    }

    /**
     * Readies the server for its first viewer before it says it listens: a
     * few requests to itself (a fresh JVM's first request costs some 70 ms
     * of class loading and first runs) and, beside them, the probe of one
     * media file of the folder, which starts the probe service that the
     * viewer's probe then finds kept (for its 30 s; the file is remembered
     * for good). Waits for the probe at most {@link #WARM_PROBE_MILLIS}; a
     * slower one goes on alone. What fails is said, and the start goes on.
     */
    static void warmUp(Server server, Path root, Path work, PrintStream out) {
        long began = System.nanoTime();
        String[] probed = {"no media file at the top of the folder"};
        Thread probe = new Thread(() -> probed[0] = warmProbe(root, work), "serve-warm-probe");
        probe.setDaemon(true);
        probe.start();
        String requests;
        try {
            requests = "requests " + server.warmUp(WARM_TARGETS, WARM_REQUEST_MILLIS);
        } catch (IOException | RuntimeException e) {
            requests = "requests failed (" + e + ")";
        }
        String probeNote;
        try {
            probe.join(WARM_PROBE_MILLIS);
            // Read once the thread has ended (join's happens-before), never while it runs.
            probeNote = probe.isAlive() ? "probe still running" : probed[0];
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            probeNote = "probe not waited for";
        }
        long ms = (System.nanoTime() - began) / 1_000_000L;
        out.println("serve: warmed up in " + ms + " ms: " + requests + ", " + probeNote);
    }

    /** What the warm-up asks of the server: the help, a watch page refused (no src), a page's script. */
    static final java.util.List<String> WARM_TARGETS = java.util.List.of("/help", "/watch", "/assets/watch.js");
    /** The longest a warm-up request may take, in milliseconds. */
    static final int WARM_REQUEST_MILLIS = 2000;
    /** The longest the start waits for the warm-up probe, in milliseconds. */
    static final long WARM_PROBE_MILLIS = 1000;

    /** Probes the first media file (by name) at the top of the folder, for its service's start; says how it went. */
    private static String warmProbe(Path root, Path work) {
        try {
            String first = null;
            try (java.nio.file.DirectoryStream<Path> dir = Files.newDirectoryStream(root)) {
                for (Path p : dir) {
                    String name = p.getFileName().toString();
                    if (!com.oku.transcode.serve.http.PageRoutes.isMedia(name)) continue;
                    if (!Files.isRegularFile(p, java.nio.file.LinkOption.NOFOLLOW_LINKS)) continue;
                    if (first == null || name.compareTo(first) < 0) first = name;
                }
            }
            if (first == null) return "no media file at the top of the folder";
            long began = System.nanoTime();
            boolean known = Probes.FILES.of(Source.resolve(root, work, first)) != null;
            return "probe of " + Source.shown(first) + (known ? "" : " (not media)") + " in "
                    + (System.nanoTime() - began) / 1_000_000L + " ms";
        } catch (IOException | Refusal | RuntimeException e) {
            return "probe failed (" + e + ")";
        }
    }

    /**
     * What the HTTP server bounds, from the options: a request slot for each
     * stream response allowed, two for each running stream (its viewer's
     * segment and playlist), and a few for pages; a response to a client
     * that reads nothing is given up after the idle stop (a minute at least),
     * never when streams never stop.
     */
    static Server.Limits limits(Options o) {
        long stall = o.idleStopSeconds == 0 ? 0 : Math.max(MIN_STALL_MILLIS, o.idleStopSeconds * 1000L);
        return new Server.Limits(o.maxClients + 2 * o.maxStreams + PAGE_REQUESTS, o.requestTimeoutSeconds * 1000, stall);
    }

    private static void removeTree(File dir) {
        try (Stream<Path> all = Files.walk(dir.toPath())) {
            all.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        } catch (IOException e) {
            // Left for the system's temporary folder cleaning.
        }
    }
}
