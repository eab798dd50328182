package com.oku.transcode.serve.streams;

import com.oku.transcode.MediaInfo;
import com.oku.transcode.serve.Probes;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.StreamRequest;
import com.oku.transcode.serve.Tracks;

import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;

/**
 * The server's streams, each the program running as a worker process, and
 * the viewers that watch them: the registry. A viewer joins a stream of its
 * source, size and bitrate that nobody has sought, or starts one; its seek
 * moves the stream in place when nobody else watches it, else gives it a
 * stream of its own. {@link Places} says which streams hold a place, the
 * {@link Housekeeper} stops what nobody reads, {@link StatusJson} tells
 * where they stand, and a {@link WarmWorker} waits for the next stream.
 *
 * <p>Decisions (who watches what, which worker to start) are made under
 * {@code lock}; the waits on a worker (its start, a seek) are made after it.
 */
public final class Streams implements Viewers, AutoCloseable {
    /** How long a worker may take from its start to its first figures. */
    static final long START_WAIT_MILLIS = 20_000;
    /** Viewers and finished streams unused for this long are forgotten, when no idle time gives a measure. */
    private static final long FORGET_MILLIS = 600_000;

    /** What a response streams: the viewer it is, its stream's generation, and how it came to. */
    public record Attachment(Watcher viewer, Worker stream, int generation, String how, int seekNotDone) {}

    private final File work;
    private final int maxClients;
    final long idleStopNanos;
    final long forgetNanos;
    final Places places;
    final Consumer<String> log;
    final AtomicInteger clients = new AtomicInteger();
    private final WorkerLaunch launch;
    final WarmWorker warm;
    private final Housekeeper housekeeper;

    final Object lock = new Object();
    // Guarded by lock.
    final Map<String, Worker> streams = new LinkedHashMap<>();
    /** The pages' and playlists' viewers, bounded. */
    final ViewerTable viewers;
    /** The /stream.ts responses' viewers, as many as --max-clients. */
    final Set<Watcher> responses = new LinkedHashSet<>();
    Worker latest;
    String lastError;
    private int nextId = 1;
    boolean closed;

    public Streams(File work, long pollMillis, long idleStopMillis, int maxStreams, int maxClients, int segmentMillis,
            Consumer<String> log) {
        this(work, pollMillis, idleStopMillis, maxStreams, maxClients, segmentMillis, ViewerTable.BOUND, log);
    }

    Streams(File work, long pollMillis, long idleStopMillis, int maxStreams, int maxClients, int segmentMillis,
            int viewerBound, Consumer<String> log) {
        this.work = work;
        this.idleStopNanos = idleStopMillis * 1_000_000L;
        this.forgetNanos = (idleStopMillis > 0 ? 10 * idleStopMillis : FORGET_MILLIS) * 1_000_000L;
        this.places = new Places(maxStreams, segmentMillis);
        this.maxClients = maxClients;
        this.log = log;
        this.viewers = new ViewerTable(viewerBound);
        this.launch = new WorkerLaunch(pollMillis, segmentMillis);
        this.warm = new WarmWorker(launch, log);
        this.housekeeper = new Housekeeper(this);
        // The first stream's worker is on its way from the server's start.
        warm.keep(true);
        housekeeper.start();
    }

    /** Every viewer, pages', players' and responses'; lock held. */
    List<Watcher> allViewers() {
        List<Watcher> all = new ArrayList<>(viewers.all());
        all.addAll(responses);
        return all;
    }

    StreamFeed feed(Watcher v) throws Refusal {
        Worker w;
        int resume = -1;
        synchronized (lock) {
            v.used = System.nanoTime();
            Worker cur = v.stream;
            if (cur != null && !cur.snapshot().state().equals("stopped")) return cur;
            // Stopped: again from where it began, or, when it gave its place up, from where its readers were.
            if (cur != null) resume = cur.givenUp ? cur.readMillis() : cur.seekMillis();
            if (resume < 0) {
                Worker found = joinable(v.source, v.width, v.height, v.bitrate);
                if (found != null) {
                    v.stream = found;
                    v.how = found.alive() ? "joined" : "file";
                    return found;
                }
            }
            w = reserve(v.source, v.width, v.height, v.bitrate);
            w.sought = resume >= 0;
            v.stream = w;
            v.how = resume >= 0 && cur.givenUp ? "started again at " + resume + " ms" : "started";
        }
        return begin(v, w, resume);
    }

    StreamFeed seek(Watcher v, int msec) throws Refusal {
        Worker target;
        boolean inPlace;
        synchronized (lock) {
            v.used = System.nanoTime();
            Worker cur = v.stream;
            if (cur != null && cur.snapshot().state().equals("failed")) {
                throw new Refusal(409, "the stream " + cur.id + " failed (" + failure(cur.snapshot()) + "); it cannot seek");
            }
            target = cur != null ? (movable(cur, v) ? cur : null) : idle(v.source, v.width, v.height, v.bitrate);
            inPlace = target != null;
            if (inPlace) {
                target.sought = true;
                v.stream = target;
                v.how = "seek";
            } else {
                target = reserve(v.source, v.width, v.height, v.bitrate);
                target.sought = true;
                v.stream = target;
                v.how = "started, seek";
            }
        }
        if (!inPlace) return begin(v, target, msec);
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
            w = reserve(v.source, v.width, v.height, v.bitrate);
            w.sought = true;
            v.stream = w;
            v.how = "started, seek";
        }
        return begin(v, w, msec);
    }

    static String failure(StreamFeed.Snapshot s) {
        return s.error() != null ? s.error() : s.status() != null ? s.status() : "no end status";
    }

    /** The other viewers of {@code w} beside {@code self}; lock held. */
    int watchers(Worker w, Watcher self) {
        int n = 0;
        for (Watcher v : viewers.all()) {
            if (v != self && v.stream == w) n++;
        }
        for (Watcher v : responses) {
            if (v != self && v.stream == w) n++;
        }
        return n;
    }

    /** A stream the viewer may seek in place: running, and nobody else watches or reads it. Lock held. */
    private boolean movable(Worker w, Watcher self) {
        return w.alive() && w.ready && !w.stopping && !w.snapshot().ended() && watchers(w, self) == 0 && w.readers() == 0;
    }

    static boolean same(Worker w, Source source, int width, int height, int bitrate) {
        return w.source.sameFile(source) && w.source.sameTracks(source) && w.width == width && w.height == height
                && w.bitrate == bitrate;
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

    /** A new stream's place among the running ones, given up by one nobody watches if need be. Lock held. */
    private Worker reserve(Source source, int width, int height, int bitrate) throws Refusal {
        if (closed) throw new Refusal(503, "the server is shutting down");
        int running = places.held(streams.values());
        if (running >= places.maxStreams) {
            List<Watcher> all = allViewers();
            Worker left = places.leftLongest(streams.values(), all, System.nanoTime());
            if (left != null) {
                left.stopping = true;
                left.givenUp = true;
                left.stop();
                log.accept("stopped " + describe(left) + ": " + Places.whoLeft(left, all)
                        + ", and a new stream needs its place");
                running--;
            }
        }
        if (running >= places.maxStreams) {
            int max = places.maxStreams;
            throw new Refusal(503, "already " + running + (running == 1 ? " stream" : " streams") + " running (--max-streams "
                    + max + "); try again later");
        }
        String id = "s" + nextId++;
        File file = new File(work, "stream-" + id.substring(1) + ".ts");
        Worker w = new Worker(id, source, width, height, bitrate, file, Probes.FILES.seconds(source), log);
        streams.put(id, w);
        latest = w;
        return w;
    }

    /** Whether the running streams leave room for one more; lock held. */
    boolean roomForOne() {
        return !closed && places.held(streams.values()) < places.maxStreams;
    }

    /**
     * Starts a reserved stream's worker (the warm one when it waits), from
     * {@code seekMillis} when not negative, and waits until it runs; a
     * worker that could not start is forgotten and its refusal thrown.
     */
    private Worker begin(Watcher v, Worker w, int seekMillis) throws Refusal {
        Refusal refused;
        try {
            w.start(warm.take(), launch.arguments(w.size(), w.bitrate, w.durationSeconds(), Tracks.flags(w.source),
                    w.source.path().toString(), w.file.file.getPath()));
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
        if (!w.file.delete()) log.accept("cannot delete " + w.file.file);
        throw refused;
    }

    private Worker newest() {
        Worker n = null;
        for (Worker w : streams.values()) n = w;
        return n;
    }

    @Override
    public Viewer create(Source source, int width, int height, int bitrate) throws Refusal {
        StreamRequest.checkSize(width + "x" + height, width + "x" + height);
        StreamRequest.checkBitrate(bitrate);
        Watcher v = new Watcher(this, source, width, height, bitrate, false);
        synchronized (lock) {
            if (closed) throw new Refusal(503, "the server is shutting down");
            viewers.add(v);
        }
        return v;
    }

    @Override
    public Viewer find(String id) throws Refusal {
        synchronized (lock) {
            Watcher v = id == null ? null : viewers.use(id);
            if (v == null) throw new Refusal(404, "no such viewer: " + Source.quote(String.valueOf(id)));
            v.used = System.nanoTime();
            return v;
        }
    }

    /** How many pages' and playlists' viewers the server knows (at most the table's bound). */
    public int viewerCount() {
        synchronized (lock) {
            return viewers.size();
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
        int resume = -1;
        String again = "";
        try {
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
                int width = r.hasSize() ? r.width() : like != null ? like.width : fits[0];
                int height = r.hasSize() ? r.height() : like != null ? like.height : fits[1];
                int bitrate = r.hasBitrate() ? r.bitrate() : like != null ? like.bitrate : StreamRequest.DEFAULT_BITRATE;
                v = new Watcher(this, source, width, height, bitrate, true);
                responses.add(v);
                // A player back for a stream that gave its place up: from where its readers were.
                Worker left = r.hasSeek() || head ? null : givenUpOf(source, width, height, bitrate);
                if (left != null && left.readMillis() > 0) {
                    resume = left.readMillis();
                    again = "again where " + left.id + " was left, ";
                }
            }
            int notDone = -1;
            int seek = resume > 0 ? resume : r.seekMillis();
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
                    + again + v.how(), notDone);
            v = null;
            return a;
        } finally {
            if (v != null) {
                synchronized (lock) {
                    responses.remove(v);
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

    /**
     * The newest stream of that kind when it is one that gave its place up
     * (nothing newer of that kind to join), else null. Lock held.
     */
    private Worker givenUpOf(Source source, int width, int height, int bitrate) {
        Worker newest = null;
        for (Worker w : streams.values()) {
            if (same(w, source, width, height, bitrate)) newest = w;
        }
        return newest != null && newest.givenUp ? newest : null;
    }

    /** A response is done with its stream. */
    public void leave(Attachment a) {
        a.stream().leave();
        synchronized (lock) {
            responses.remove(a.viewer());
        }
        clients.decrementAndGet();
    }

    static String describe(Worker w) {
        return String.format(Locale.ROOT, "%s, the stream of %s (%s, %d bit/s)", w.id, Source.quote(w.source.name()),
                w.size(), w.bitrate);
    }

    /** The figures for /status, as JSON: the most recently started stream, and every stream. */
    public String statusJson() {
        return StatusJson.all(this);
    }

    /**
     * The JSON of one viewer's stream ({@code viewer} given) or of one
     * stream: where it stands, for a page.
     *
     * @throws Refusal 404 for a name the server does not know
     */
    public String statusJson(String viewerId, String streamId) throws Refusal {
        return StatusJson.one(this, viewerId, streamId);
    }

    /**
     * Stops every worker (their stdin closes), the waiting one and the
     * housekeeper, and deletes the streams' files: a work folder given by
     * the user stays, without them.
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
        Thread warmEnd = new Thread(warm::close, "worker-warm-end");
        warmEnd.start();
        ends.add(warmEnd);
        for (Worker w : all) {
            Thread t = new Thread(w::shutdown, "worker-" + w.id + "-end");
            t.start();
            ends.add(t);
        }
        for (Thread t : ends) {
            try {
                t.join(WorkerProcess.STOP_WAIT_MILLIS + 1000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return;
            }
        }
        for (Worker w : all) {
            if (!w.file.delete()) log.accept("cannot delete " + w.file.file);
        }
    }
}
