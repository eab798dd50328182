package com.oku.transcode.serve.streams;

import com.oku.transcode.MarkerFill;
import com.oku.transcode.MediaInfo;
import com.oku.transcode.cli.TranscodeCli;
import com.oku.transcode.serve.Json;
import com.oku.transcode.serve.Probes;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.StreamRequest;
import com.oku.transcode.serve.Tracks;

import java.io.File;
import java.io.IOException;
import java.nio.file.Paths;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Base64;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;

/**
 * The server's streams, each the program running as a worker process, and
 * the viewers that watch them. A viewer joins a stream of its source, size
 * and bitrate that nobody has sought, or starts one; its seek moves the
 * stream in place when nobody else watches it, else gives it a stream of its
 * own. At most {@code maxStreams} workers run; one nobody reads for the idle
 * time is stopped; a finished stream stays a file its viewers read.
 *
 * <p>Decisions (who watches what, which worker to start) are made under
 * {@code lock}; the waits on a worker (its start, a seek) are made after it.
 */
public final class Streams implements Viewers, AutoCloseable {
    /** How long a worker may take from its start to its first figures. */
    static final long START_WAIT_MILLIS = 20_000;
    /** The housekeeper's round: idle stops, forgotten viewers, files let go. */
    private static final long ROUND_MILLIS = 100;
    /** A file nobody read for this long is closed (a reader opens it again). */
    private static final long FILE_IDLE_NANOS = 2_000_000_000L;
    /** Viewers and finished streams unused for this long are forgotten, when no idle time gives a measure. */
    private static final long FORGET_MILLIS = 600_000;
    /**
     * A page asks how its stream stands every second; one silent this long
     * has been closed, and its stream may make room for a new one at
     * --max-streams instead of waiting out the idle stop.
     */
    static final long LEFT_NANOS = 5_000_000_000L;
    private static final SecureRandom RANDOM = new SecureRandom();

    /** What a response streams: the viewer it is, its stream's generation, and how it came to. */
    public record Attachment(Watcher viewer, Worker stream, int generation, String how, int seekNotDone) {}

    private final File work;
    private final long pollMillis;
    private final long idleStopNanos;
    private final long forgetNanos;
    private final int maxStreams;
    private final int maxClients;
    private final int segmentMillis;
    private final Consumer<String> log;
    private final AtomicInteger clients = new AtomicInteger();
    private final Thread housekeeper;

    private final Object lock = new Object();
    // Guarded by lock.
    private final Map<String, Worker> streams = new LinkedHashMap<>();
    private final Map<String, Watcher> viewers = new LinkedHashMap<>();
    private Worker latest;
    private String lastError;
    private int nextId = 1;
    private boolean closed;

    public Streams(File work, long pollMillis, long idleStopMillis, int maxStreams, int maxClients, int segmentMillis,
            Consumer<String> log) {
        this.work = work;
        this.pollMillis = pollMillis;
        this.idleStopNanos = idleStopMillis * 1_000_000L;
        this.forgetNanos = (idleStopMillis > 0 ? 10 * idleStopMillis : FORGET_MILLIS) * 1_000_000L;
        this.maxStreams = maxStreams;
        this.maxClients = maxClients;
        this.segmentMillis = segmentMillis;
        this.log = log;
        this.housekeeper = new Thread(this::keepHouse, "serve-housekeeper");
        housekeeper.setDaemon(true);
        housekeeper.start();
    }

    /** One viewer: a page's, a playlist's, or a /stream.ts response's for its lifetime. */
    final class Watcher implements Viewer {
        final String id;
        final Source source;
        final int width;
        final int height;
        final int bitrate;
        final double duration;
        final boolean response;
        private Worker stream;    // guarded by lock
        private long used;        // guarded by lock
        private boolean page;     // guarded by lock: it has asked /status?viewer=, as the watch page keeps doing
        private String how = "";  // guarded by lock: what its last feed or seek did

        Watcher(Source source, int width, int height, int bitrate, boolean response) {
            byte[] b = new byte[16];
            RANDOM.nextBytes(b);
            this.id = Base64.getUrlEncoder().withoutPadding().encodeToString(b);
            this.source = source;
            this.width = width;
            this.height = height;
            this.bitrate = bitrate;
            this.duration = Probes.FILES.seconds(source);
            this.response = response;
            this.used = System.nanoTime();
        }

        @Override
        public String id() {
            return id;
        }

        @Override
        public double durationSeconds() {
            return duration;
        }

        @Override
        public Source source() {
            return source;
        }

        @Override
        public int width() {
            return width;
        }

        @Override
        public int height() {
            return height;
        }

        @Override
        public int bitrate() {
            return bitrate;
        }

        /** Refuses a position at or past the source's end (when its duration is known). */
        void checkWithin(int msec) throws Refusal {
            if (duration > 0 && msec >= duration * 1000) {
                throw new Refusal(400, String.format(Locale.ROOT, "t=%.3f lies beyond the end of %s (%.3f s)",
                        msec / 1000.0, Source.quote(source.name()), duration));
            }
        }

        /** The stream it watches now, or null before its first feed. */
        Worker stream() {
            synchronized (lock) {
                return stream;
            }
        }

        String how() {
            synchronized (lock) {
                return how;
            }
        }

        @Override
        public StreamFeed feed() throws Refusal {
            Worker w;
            int resume = -1;
            synchronized (lock) {
                used = System.nanoTime();
                Worker cur = stream;
                if (cur != null && !cur.snapshot().state().equals("stopped")) return cur;
                // Stopped for idleness: again from where it began.
                if (cur != null) resume = cur.seekMillis();
                if (resume < 0) {
                    Worker found = joinable(source, width, height, bitrate);
                    if (found != null) {
                        stream = found;
                        how = found.alive() ? "joined" : "file";
                        return found;
                    }
                }
                w = reserve(source, width, height, bitrate);
                w.sought = resume >= 0;
                stream = w;
                how = "started";
            }
            return begin(this, w, resume);
        }

        @Override
        public StreamFeed seek(int msec) throws Refusal {
            checkWithin(msec);
            Worker target;
            boolean inPlace;
            synchronized (lock) {
                used = System.nanoTime();
                Worker cur = stream;
                if (cur != null && cur.snapshot().state().equals("failed")) {
                    throw new Refusal(409, "the stream " + cur.id + " failed (" + failure(cur.snapshot()) + "); it cannot seek");
                }
                target = cur != null ? (movable(cur, this) ? cur : null) : idle(source, width, height, bitrate);
                inPlace = target != null;
                if (inPlace) {
                    target.sought = true;
                    stream = target;
                    how = "seek";
                } else {
                    target = reserve(source, width, height, bitrate);
                    target.sought = true;
                    stream = target;
                    how = "started, seek";
                }
            }
            if (!inPlace) return begin(this, target, msec);
            try {
                target.seek(msec);
                return target;
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new Refusal(503, "interrupted during the seek");
            } catch (Refusal r) {
                // It ended well just before the seek came (its worker is gone): a stream started there does it.
                if (!target.done()) throw r;
            }
            Worker w;
            synchronized (lock) {
                w = reserve(source, width, height, bitrate);
                w.sought = true;
                stream = w;
                how = "started, seek";
            }
            return begin(this, w, msec);
        }
    }

    static String failure(StreamFeed.Snapshot s) {
        return s.error() != null ? s.error() : s.status() != null ? s.status() : "no end status";
    }

    /** The other viewers of {@code w} beside {@code self}; lock held. */
    private int watchers(Worker w, Watcher self) {
        int n = 0;
        for (Watcher v : viewers.values()) {
            if (v != self && v.stream == w) n++;
        }
        return n;
    }

    /** A stream the viewer may seek in place: running, and nobody else watches or reads it. Lock held. */
    private boolean movable(Worker w, Watcher self) {
        return w.alive() && w.ready && !w.stopping && !w.snapshot().ended() && watchers(w, self) == 0 && w.readers() == 0;
    }

    private static boolean same(Worker w, Source source, int width, int height, int bitrate) {
        return w.source.sameFile(source) && w.source.sameTracks(source) && w.width == width && w.height == height && w.bitrate == bitrate;
    }

    /** The newest stream a new viewer may join: never sought, and running or finished well. Lock held. */
    private Worker joinable(Source source, int width, int height, int bitrate) {
        Worker found = null;
        for (Worker w : streams.values()) {
            if (!same(w, source, width, height, bitrate) || w.sought || !w.ready || w.stopping) continue;
            String state = w.snapshot().state();
            if (w.alive() ? state.equals("running") || state.equals("done") : w.done()) found = w;
        }
        return found;
    }

    /** A running stream of that kind that nobody watches or reads, for a new viewer's seek. Lock held. */
    private Worker idle(Source source, int width, int height, int bitrate) {
        for (Worker w : streams.values()) {
            if (same(w, source, width, height, bitrate) && movable(w, null)) return w;
        }
        return null;
    }

    /**
     * Stops a running stream whose viewers have all left: pages that no
     * longer ask how it stands, and nobody reads it. Answers whether one was
     * found. Lock held.
     */
    private boolean makeRoom() {
        long now = System.nanoTime();
        for (Worker w : streams.values()) {
            if (!w.alive() || !w.ready || w.stopping || w.readers() > 0 || w.unreadNanos() < LEFT_NANOS) continue;
            boolean left = true;
            for (Watcher v : viewers.values()) {
                // A player that is not a page says nothing between its requests: only the idle stop ends its stream.
                if (v.stream == w && (!v.page || now - v.used < LEFT_NANOS)) left = false;
            }
            if (!left) continue;
            w.stopping = true;
            w.stop();
            log.accept("stopped " + describe(w) + ": its pages have left, and a new stream needs its place");
            return true;
        }
        return false;
    }

    /** A new stream's place among the running ones. Lock held. */
    private Worker reserve(Source source, int width, int height, int bitrate) throws Refusal {
        if (closed) throw new Refusal(503, "the server is shutting down");
        int running = 0;
        for (Worker w : streams.values()) {
            // One told to stop is on its way out.
            if (w.alive() && !w.stopping) running++;
        }
        if (running >= maxStreams && makeRoom()) running--;
        if (running >= maxStreams) {
            throw new Refusal(503, "already " + running + (running == 1 ? " stream" : " streams") + " running (--max-streams " + maxStreams
                    + "); try again later");
        }
        String id = "s" + nextId++;
        File file = new File(work, "stream-" + id.substring(1) + ".ts");
        Worker w = new Worker(id, source, width, height, bitrate, file, Probes.FILES.seconds(source), log);
        streams.put(id, w);
        latest = w;
        return w;
    }

    /**
     * Starts a reserved stream's worker, from {@code seekMillis} when not
     * negative, and waits until it runs; a worker that could not start is
     * forgotten and its refusal thrown.
     */
    private Worker begin(Watcher v, Worker w, int seekMillis) throws Refusal {
        Refusal refused;
        try {
            w.start(command(w), Map.of("OKU_TRANSCODER_KEYFRAME_MS", String.valueOf(segmentMillis)));
            refused = null;
            if (seekMillis >= 0) {
                try {
                    w.seek(seekMillis);
                } catch (Refusal r) {
                    refused = r;
                }
            }
            Refusal start = w.awaitStart(START_WAIT_MILLIS);
            if (start != null) refused = start;
        } catch (IOException e) {
            refused = new Refusal(500, "cannot start a worker: " + e.getMessage());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            refused = new Refusal(503, "interrupted while the worker started");
        }
        synchronized (lock) {
            if (refused == null) {
                w.ready = true;
                w.touch();
                lastError = null;
                log.accept("started " + describe(w) + (seekMillis >= 0 ? " at " + seekMillis + " ms" : "")
                        + ", worker " + w.pid());
                return w;
            }
            lastError = refused.getMessage();
            if (v.stream == w) v.stream = null;
            streams.remove(w.id);
            if (latest == w) latest = newest();
        }
        w.shutdown();
        if (w.file.exists() && !w.file.delete()) log.accept("cannot delete " + w.file);
        throw refused;
    }

    private Worker newest() {
        Worker n = null;
        for (Worker w : streams.values()) n = w;
        return n;
    }

    /** The worker's command line: this program, on the same class path and library path, with a lean JVM. */
    private List<String> command(Worker w) {
        List<String> c = new ArrayList<>();
        c.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        // A worker runs briefly and allocates little: the quick compiler and the serial collector start soonest.
        c.add("-XX:TieredStopAtLevel=1");
        c.add("-XX:+UseSerialGC");
        c.add("-Xshare:auto");
        c.add("-Djava.library.path=" + System.getProperty("java.library.path", ""));
        String tmp = System.getProperty("java.io.tmpdir");
        if (tmp != null) c.add("-Djava.io.tmpdir=" + tmp);
        c.add("-cp");
        c.add(System.getProperty("java.class.path"));
        c.add(TranscodeCli.class.getName());
        c.addAll(List.of("--size", w.size(), "--bitrate", String.valueOf(w.bitrate), "--overwrite", "--progress=none",
                "--progress-file=-", "--commands=-", "--poll-ms", String.valueOf(pollMillis)));
        c.addAll(Tracks.flags(w.source));
        c.addAll(List.of("--", w.source.path().toString(), w.file.getPath()));
        return c;
    }

    @Override
    public Viewer create(Source source, int width, int height, int bitrate) throws Refusal {
        StreamRequest.checkSize(width + "x" + height, width + "x" + height);
        StreamRequest.checkBitrate(bitrate);
        Watcher v = new Watcher(source, width, height, bitrate, false);
        synchronized (lock) {
            if (closed) throw new Refusal(503, "the server is shutting down");
            viewers.put(v.id, v);
        }
        return v;
    }

    @Override
    public Viewer find(String id) throws Refusal {
        synchronized (lock) {
            Watcher v = id == null ? null : viewers.get(id);
            if (v == null || v.response) throw new Refusal(404, "no such viewer: " + Source.quote(String.valueOf(id)));
            v.used = System.nanoTime();
            return v;
        }
    }

    /**
     * The stream a {@code /stream.ts} request asks for, as a viewer of its
     * own. {@code source} is null when the request names none: the most
     * recently started stream's source then.
     *
     * @param head a HEAD: it starts a stream that is not there yet (so that
     *             the GET that follows joins it) but never seeks one
     * @param zeroJoins a seek to 0 answered by a join from the start
     *             (players ask {@code npt=0-} of their first request)
     */
    public Attachment attach(StreamRequest r, Source source, boolean head, boolean zeroJoins) throws Refusal {
        if (clients.incrementAndGet() > maxClients) {
            clients.decrementAndGet();
            throw new Refusal(503, "already " + maxClients + (maxClients == 1 ? " stream" : " streams") + " open; try again later");
        }
        Watcher v = null;
        try {
            int width;
            int height;
            int bitrate;
            // Probed before the lock (remembered, the viewer's own probe below answers at once): a slow
            // file must not hold up every other stream's decision.
            MediaInfo info = source != null ? Probes.FILES.of(source) : null;
            synchronized (lock) {
                if (closed) throw new Refusal(503, "the server is shutting down");
                Worker like = source == null ? latest : null;
                if (source == null) {
                    if (like == null) throw new Refusal(400, "src is needed (/stream.ts?src=PATH): no stream to join yet");
                    source = like.source;
                } else {
                    like = newestOf(source, r);
                }
                int[] fits = StreamRequest.defaultSize(StreamRequest.shownAspect(info));
                width = r.hasSize() ? r.width() : like != null ? like.width : fits[0];
                height = r.hasSize() ? r.height() : like != null ? like.height : fits[1];
                bitrate = r.hasBitrate() ? r.bitrate() : like != null ? like.bitrate : StreamRequest.DEFAULT_BITRATE;
                v = new Watcher(source, width, height, bitrate, true);
                viewers.put(v.id, v);
            }
            int notDone = -1;
            int seek = r.seekMillis();
            if (seek > 0 || (seek == 0 && !zeroJoins)) {
                v.checkWithin(seek);
                if (head) {
                    notDone = seek;
                    seek = -1;
                }
            } else {
                seek = -1;
            }
            Worker w = (Worker) (seek >= 0 ? v.seek(seek) : v.feed());
            w.join();
            Attachment a = new Attachment(v, w, w.snapshot().generation(), (head && notDone >= 0 ? "head, no seek, " : "")
                    + v.how(), notDone);
            v = null;
            return a;
        } finally {
            if (v != null) {
                synchronized (lock) {
                    viewers.remove(v.id);
                }
                clients.decrementAndGet();
            }
        }
    }

    /** The newest stream of that source, at the size and bitrate the request names if it names them. Lock held. */
    private Worker newestOf(Source source, StreamRequest r) {
        Worker found = null;
        for (Worker w : streams.values()) {
            if (!w.source.sameFile(source) || !w.source.sameTracks(source)) continue;
            if (r.hasSize() && (w.width != r.width() || w.height != r.height())) continue;
            if (r.hasBitrate() && w.bitrate != r.bitrate()) continue;
            found = w;
        }
        return found;
    }

    /** A response is done with its stream. */
    public void leave(Attachment a) {
        a.stream().leave();
        synchronized (lock) {
            viewers.remove(a.viewer().id);
        }
        clients.decrementAndGet();
    }

    static String describe(Worker w) {
        return String.format(Locale.ROOT, "%s, the stream of %s (%s, %d bit/s)", w.id, Source.quote(w.source.name()),
                w.size(), w.bitrate);
    }

    private void keepHouse() {
        for (;;) {
            try {
                Thread.sleep(ROUND_MILLIS);
            } catch (InterruptedException e) {
                return;
            }
            List<Worker> toStop = new ArrayList<>();
            List<Worker> toDelete = new ArrayList<>();
            List<Worker> all;
            synchronized (lock) {
                if (closed) return;
                long now = System.nanoTime();
                for (Iterator<Watcher> it = viewers.values().iterator(); it.hasNext(); ) {
                    Watcher v = it.next();
                    if (!v.response && now - v.used > forgetNanos) it.remove();
                }
                for (Iterator<Worker> it = streams.values().iterator(); it.hasNext(); ) {
                    Worker w = it.next();
                    if (w.alive()) {
                        if (idleStopNanos > 0 && w.ready && !w.stopping && w.unreadNanos() >= idleStopNanos) {
                            w.stopping = true;
                            toStop.add(w);
                        }
                    } else if (w.ready && watchers(w, null) == 0 && w.readers() == 0 && w != latest
                            && (w.sought || superseded(w) || w.unreadNanos() > forgetNanos)) {
                        it.remove();
                        toDelete.add(w);
                    }
                }
                all = new ArrayList<>(streams.values());
            }
            for (Worker w : toStop) {
                w.stop();
                log.accept("stopped " + describe(w) + ": nobody read it for " + idleStopNanos / 1_000_000_000L + " s");
            }
            for (Worker w : toDelete) {
                w.shutdown();
                if (w.file.exists() && !w.file.delete()) log.accept("cannot delete " + w.file);
            }
            for (Worker w : all) w.closeFileIfUnread(FILE_IDLE_NANOS);
        }
    }

    /** A newer stream of the same kind would be joined instead. Lock held. */
    private boolean superseded(Worker w) {
        boolean after = false;
        for (Worker o : streams.values()) {
            if (o == w) after = true;
            else if (after && same(o, w.source, w.width, w.height, w.bitrate) && !o.sought) return true;
        }
        return false;
    }

    /** The figures for /status, as JSON: the most recently started stream, and every stream. */
    public String statusJson() {
        Worker h;
        List<Worker> all;
        Map<Worker, Integer> watched = new LinkedHashMap<>();
        int known;
        synchronized (lock) {
            known = 0;
            for (Watcher v : viewers.values()) {
                if (!v.response) known++;
            }
            h = latest;
            all = new ArrayList<>(streams.values());
            for (Worker w : all) watched.put(w, watchers(w, null));
        }
        Json j = new Json();
        if (h == null) {
            j.put("state", "idle").put("percent", null).put("bytes", 0).put("expected_bytes", null).put("status", null)
                    .put("seek_ms", null).put("src", null).put("size", null).put("bitrate", null);
        } else {
            StreamFeed.Snapshot s = h.snapshot();
            MarkerFill.End end = h.end();
            long expected = h.expectedBytes();
            j.put("state", s.state()).put("percent", s.percent()).put("bytes", s.bytes())
                    .put("expected_bytes", expected >= 0 ? expected : null)
                    .put("status", s.status())
                    .put("seek_ms", h.seekMillis() >= 0 ? h.seekMillis() : null)
                    .put("src", h.source.name()).put("size", h.size()).put("bitrate", h.bitrate)
                    .put("stream_bytes", end != null ? end.dataBytes() : null)
                    .put("restarts", h.restarts()).put("elapsed_ms", h.elapsedMillis()).put("stream", h.id)
                    .put("error", s.error());
        }
        j.put("clients", clients.get()).put("viewers", known).put("last_error", lastError());
        List<String> items = new ArrayList<>();
        for (Worker w : all) {
            StreamFeed.Snapshot s = w.snapshot();
            items.add(new Json().put("id", w.id).put("src", w.source.name()).put("size", w.size()).put("bitrate", w.bitrate)
                    .put("state", s.state()).put("percent", s.percent()).put("bytes", s.bytes())
                    .put("seek_ms", w.seekMillis() >= 0 ? w.seekMillis() : null).put("readers", w.readers())
                    .put("viewers", watched.get(w)).put("pid", w.alive() ? w.pid() : null).put("error", s.error())
                    .toString());
        }
        j.putRaw("streams", "[" + String.join(", ", items) + "]");
        return j.toString();
    }

    private String lastError() {
        synchronized (lock) {
            return lastError;
        }
    }

    /**
     * The JSON of one viewer's stream ({@code viewer} given) or of one
     * stream: where it stands, for a page.
     *
     * @throws Refusal 404 for a name the server does not know
     */
    public String statusJson(String viewerId, String streamId) throws Refusal {
        Watcher v = null;
        Worker w;
        synchronized (lock) {
            if (viewerId != null) {
                v = viewers.get(viewerId);
                if (v == null || v.response) throw new Refusal(404, "no such viewer: " + Source.quote(viewerId));
                // A page that asks how its stream stands is in use.
                v.used = System.nanoTime();
                v.page = true;
                w = v.stream;
            } else {
                w = streams.get(streamId);
                if (w == null) throw new Refusal(404, "no such stream: " + Source.quote(streamId));
            }
        }
        Json j = new Json();
        if (v != null) j.put("viewer", v.id);
        StreamFeed.Snapshot s = w != null ? w.snapshot() : null;
        Source src = v != null ? v.source : w.source;
        j.put("stream", w != null ? w.id : null).put("state", s != null ? s.state() : "starting")
                .put("percent", s != null ? s.percent() : 0).put("status", s != null ? s.status() : null)
                .put("error", s != null ? s.error() : null)
                .put("seek_ms", w != null && w.seekMillis() >= 0 ? w.seekMillis() : null)
                .put("duration_s", v != null ? v.duration : w.durationSeconds()).put("src", src.name())
                .put("size", v != null ? v.width + "x" + v.height : w.size()).put("bitrate", v != null ? v.bitrate : w.bitrate)
                .put("bytes", s != null ? s.bytes() : 0);
        if (w != null) j.put("readers", w.readers()).put("pid", w.alive() ? w.pid() : null);
        return j.toString();
    }

    /**
     * Stops every worker (their stdin closes) and the housekeeper, and deletes the streams' files: a work
     * folder given by the user stays, without them.
     */
    @Override
    public void close() {
        List<Worker> all;
        synchronized (lock) {
            closed = true;
            all = new ArrayList<>(streams.values());
        }
        housekeeper.interrupt();
        List<Thread> ends = new ArrayList<>();
        for (Worker w : all) {
            Thread t = new Thread(w::shutdown, "worker-" + w.id + "-end");
            t.start();
            ends.add(t);
        }
        for (Thread t : ends) {
            try {
                t.join(Worker.STOP_WAIT_MILLIS + 1000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return;
            }
        }
        for (Worker w : all) {
            if (w.file.exists() && !w.file.delete()) log.accept("cannot delete " + w.file);
        }
    }
}
