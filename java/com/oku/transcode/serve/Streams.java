package com.oku.transcode.serve;

import com.oku.transcode.MarkerFill;
import com.oku.transcode.Progress;
import com.oku.transcode.Result;
import com.oku.transcode.TranscodeException;
import com.oku.transcode.TranscodeSession;
import com.oku.transcode.TranscodedInputStream;
import com.oku.transcode.Transcoder;
import com.oku.transcode.cli.MediaDuration;

import java.io.File;
import java.util.Locale;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;

/**
 * The process's one stream at a time: which session runs, who reads it, the
 * poller that follows it for every reader, and the stop after an idle time.
 * Decisions on sessions are made under one control lock; figures for
 * {@code /status} are read without it.
 */
final class Streams implements AutoCloseable {
    /**
     * What a response streams, and how it came to. {@code seekNotDone} is the
     * seek a HEAD was asked for and did not make (-1 for none): it answers
     * the headers of the stream that seek would start.
     */
    record Attachment(Hub hub, TranscodedInputStream in, String how, int seekNotDone) {
        Attachment(Hub hub, TranscodedInputStream in, String how) {
            this(hub, in, how, -1);
        }
    }

    private final File work;
    private final long pollMillis;
    /** How long a response's stream sleeps before it waits for the poller's next figures. */
    private static final long READER_NAP_MILLIS = 1;
    private final long idleStopNanos;
    private final int maxClients;
    private final Consumer<String> log;
    private final Object control = new Object();
    private final Object wake = new Object();
    private final AtomicInteger clients = new AtomicInteger();
    private final Thread poller;
    // Sessions start on a thread of their own: the engine's native threads
    // inherit its name, and none of them is counted as the server's.
    private final ExecutorService starter = Executors.newSingleThreadExecutor(r -> {
        Thread t = new Thread(r, "transcode-start");
        t.setDaemon(true);
        return t;
    });
    private volatile Hub current;
    private volatile String lastError;
    private volatile boolean closed;
    private int nextId = 1;   // guarded by control

    Streams(File work, long pollMillis, long idleStopMillis, int maxClients, Consumer<String> log) {
        this.work = work;
        this.pollMillis = pollMillis;
        this.idleStopNanos = idleStopMillis * 1_000_000L;
        this.maxClients = maxClients;
        this.log = log;
        this.poller = new Thread(this::pollLoop, "serve-poller");
        poller.setDaemon(true);
        poller.start();
    }

    /**
     * Finds or makes the stream a request asks for. {@code source} is null
     * when the request names none (join or seek the current stream).
     *
     * @param head a HEAD: it starts a stream that is not there yet (so that
     *             the GET that follows joins it) but never seeks one
     * @param zeroJoins a seek to 0 that a stream already from 0 answers by a join
     *             (players ask {@code npt=0-} of their first request)
     */
    Attachment attach(StreamRequest r, Source source, boolean head, boolean zeroJoins) throws Refusal {
        if (clients.incrementAndGet() > maxClients) {
            clients.decrementAndGet();
            throw new Refusal(503, "already " + maxClients + " streams open; try again later");
        }
        boolean attached = false;
        try {
            Attachment a = decide(r, source, head, zeroJoins);
            attached = true;
            return a;
        } finally {
            if (!attached) clients.decrementAndGet();
        }
    }

    private Attachment decide(StreamRequest r, Source source, boolean head, boolean zeroJoins) throws Refusal {
        synchronized (control) {
            if (closed) throw new Refusal(503, "the server is shutting down");
            Hub cur = current;
            if (source == null) {
                if (cur == null) throw new Refusal(400, "src is needed (/stream.ts?src=PATH): no stream to join yet");
                source = cur.source;
            }
            boolean same = cur != null && cur.source.path().equals(source.path())
                    && (!r.hasSize() || (r.width() == cur.width && r.height() == cur.height))
                    && (!r.hasBitrate() || r.bitrate() == cur.bitrate);
            if (cur != null && cur.isRunning() && !same) {
                throw new Refusal(409, "busy: " + describe(cur) + " is running, and this server makes one stream at a time; "
                        + "join it (/stream.ts), or ask again once /status says done");
            }
            if (r.hasSeek()) {
                double seconds = MediaDuration.seconds(source.path().toString());
                if (seconds > 0 && r.seekMillis() >= seconds * 1000) {
                    throw new Refusal(400, String.format(Locale.ROOT, "t=%.3f lies beyond the end of %s (%.3f s)",
                            r.seekMillis() / 1000.0, Source.quote(source.name()), seconds));
                }
            }
            if (r.hasSeek() && r.seekMillis() == 0 && zeroJoins && !(same && cur.seekMillis() > 0)) {
                r = r.withSeek(-1);
            }
            int notDone = -1;
            if (head && r.hasSeek()) {
                notDone = r.seekMillis();
                r = r.withSeek(-1);
            }
            if (same && cur.isLive() && (cur.isRunning() || cur.isDone())) {
                if (notDone >= 0) return new Attachment(cur, cur.follow(READER_NAP_MILLIS), "head, no seek", notDone);
                return r.hasSeek() ? seek(cur, r.seekMillis()) : new Attachment(cur, cur.follow(READER_NAP_MILLIS), "joined");
            }
            if (same && cur.isDone() && !r.hasSeek()) {
                return new Attachment(cur, cur.follow(READER_NAP_MILLIS), notDone >= 0 ? "file, head, no seek" : "file", notDone);
            }
            int width = r.hasSize() ? r.width() : same ? cur.width : StreamRequest.DEFAULT_WIDTH;
            int height = r.hasSize() ? r.height() : same ? cur.height : StreamRequest.DEFAULT_HEIGHT;
            int bitrate = r.hasBitrate() ? r.bitrate() : same ? cur.bitrate : StreamRequest.DEFAULT_BITRATE;
            Hub hub = start(source, width, height, bitrate);
            if (notDone >= 0) return new Attachment(hub, hub.follow(READER_NAP_MILLIS), "started, head, no seek", notDone);
            return r.hasSeek() ? seek(hub, r.seekMillis()) : new Attachment(hub, hub.follow(READER_NAP_MILLIS), "started");
        }
    }

    private Attachment seek(Hub hub, int msec) throws Refusal {
        try {
            TranscodedInputStream in = hub.seekAndFollow(msec, READER_NAP_MILLIS);
            wakePoller();
            return new Attachment(hub, in, "seek");
        } catch (TranscodeException e) {
            throw new Refusal(409, "the session refused the seek to " + msec + " ms (" + e.result().constantName()
                    + "): " + (e.code() == Transcoder.TC_ERROR ? "the stream has ended with an error, or cannot seek"
                    : "it is busy"));
        } catch (IllegalStateException e) {
            throw new Refusal(409, "the stream's session is closed; ask for its src again");
        }
    }

    /** Closes the session there is (one per process) and starts one for this source. */
    private Hub start(Source source, int width, int height, int bitrate) throws Refusal {
        Hub old = current;
        if (old != null) {
            try {
                old.closeSession();
            } catch (TranscodeException e) {
                log.accept("closing the session of " + old.source.name() + ": " + e.getMessage());
            }
        }
        int id = nextId++;
        File file = new File(work, "stream-" + id + ".ts");
        TranscodeSession session;
        try {
            session = starter.submit(() -> open(source, width, height, bitrate, file)).get();
        } catch (ExecutionException e) {
            if (e.getCause() instanceof Refusal r) throw r;
            throw new Refusal(503, "the session could not start: " + e.getCause());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new Refusal(503, "interrupted while the session started");
        }
        Hub hub = new Hub(source, width, height, bitrate, file, session);
        current = hub;
        lastError = null;
        if (old != null && old.discard()) deleteFile(old);
        log.accept("started " + describe(hub));
        wakePoller();
        return hub;
    }

    /** Makes, configures and starts the session; on the starter thread, whose name the engine's threads take. */
    private TranscodeSession open(Source source, int width, int height, int bitrate, File file) throws Refusal {
        TranscodeSession session;
        try {
            session = TranscodeSession.create();
        } catch (TranscodeException e) {
            throw new Refusal(503, "the library could not make a session (" + e.getMessage() + ")");
        }
        try {
            session.configure(width, height, bitrate, source.path().toString(), file.getPath());
            session.start();
            return session;
        } catch (TranscodeException e) {
            try {
                session.close();
            } catch (TranscodeException ignored) {
                // The refusal below says what matters.
            }
            file.delete();
            lastError = e.getMessage();
            throw refusal(e, source);
        }
    }

    private static Refusal refusal(TranscodeException e, Source source) {
        Result r = e.result();
        // The server's installation is at fault, not the request.
        if (e.serviceFailure() != null) return new Refusal(500, e.getMessage());
        if (r == Result.MEDIA) {
            return new Refusal(415, "src " + Source.quote(source.name()) + " is not a media file the transcoder can read "
                    + "(it needs a video stream): " + e.getMessage());
        }
        if (r == Result.RESOLUTION || r == Result.BITRATE) return new Refusal(400, e.getMessage());
        return new Refusal(503, "the library refused: " + e.getMessage());
    }

    /** A response is done with its stream. */
    void leave(Attachment a) {
        clients.decrementAndGet();
        try {
            a.in().close();
        } catch (java.io.IOException e) {
            // Read-only file: nothing is lost.
        }
        if (a.hub().leave()) deleteFile(a.hub());
    }

    private void deleteFile(Hub hub) {
        if (hub.file.exists() && !hub.file.delete()) log.accept("cannot delete " + hub.file);
    }

    static String describe(Hub h) {
        return String.format(Locale.ROOT, "the stream of %s (%s, %d bit/s)", Source.quote(h.source.name()), h.size(), h.bitrate);
    }

    private void wakePoller() {
        synchronized (wake) {
            wake.notifyAll();
        }
    }

    private void pollLoop() {
        while (!closed) {
            Hub h = current;
            if (h != null && h.needsPolling()) {
                h.pollNow();
                if (idleStopNanos > 0 && h.isRunning() && h.idleNanos() >= idleStopNanos) {
                    try {
                        h.stop();
                        log.accept("stopped " + describe(h) + ": nobody read it for " + idleStopNanos / 1_000_000_000L + " s");
                    } catch (TranscodeException e) {
                        log.accept("idle stop of " + describe(h) + ": " + e.getMessage());
                    }
                }
                sleep(pollMillis);
            } else {
                synchronized (wake) {
                    try {
                        wake.wait(1000);
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }
        }
    }

    private static void sleep(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** The figures for /status, as JSON. */
    String statusJson() {
        Hub h = current;
        Json j = new Json();
        if (h == null) {
            j.put("state", "idle").put("percent", null).put("bytes", 0).put("expected_bytes", null).put("status", null)
                    .put("seek_ms", null).put("src", null).put("size", null).put("bitrate", null);
        } else {
            Progress p = h.latest();
            MarkerFill.End end = h.end();
            j.put("state", stateName(h, p)).put("percent", p.percent()).put("bytes", p.bytes())
                    .put("expected_bytes", p.expectedBytes() >= 0 ? p.expectedBytes() : null)
                    .put("status", end != null ? end.statusName() : null)
                    .put("seek_ms", h.seekMillis() >= 0 ? h.seekMillis() : null)
                    .put("src", h.source.name()).put("size", h.size()).put("bitrate", h.bitrate)
                    .put("stream_bytes", end != null ? end.dataBytes() : null)
                    .put("restarts", p.restarts()).put("elapsed_ms", p.elapsedMillis());
        }
        j.put("clients", clients.get()).put("last_error", lastError);
        return j.toString();
    }

    static String stateName(Hub h, Progress p) {
        switch (p.state()) {
            case STARTED:
                return "running";
            case COMPLETED:
                return h.end() == null || h.end().isSuccess() ? "done" : "failed";
            case FAILED:
                return "failed";
            case STOPPED:
            case CLOSED:
                return "stopped";
            default:
                return "idle";
        }
    }

    /** Stops the poller and the session; the files go with the work folder. */
    @Override
    public void close() {
        synchronized (control) {
            closed = true;
            wakePoller();
            Hub h = current;
            if (h != null) {
                try {
                    h.closeSession();
                } catch (TranscodeException e) {
                    log.accept("closing the session: " + e.getMessage());
                }
            }
        }
        poller.interrupt();
        starter.shutdownNow();
    }
}
