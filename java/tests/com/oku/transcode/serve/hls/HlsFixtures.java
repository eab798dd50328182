package com.oku.transcode.serve.hls;

import com.oku.transcode.MarkerFill;
import com.oku.transcode.Transcoder;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.http.Routes;
import com.oku.transcode.serve.http.Server;
import com.oku.transcode.serve.streams.StreamFeed;
import com.oku.transcode.serve.streams.Viewer;
import com.oku.transcode.serve.streams.Viewers;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.net.InetSocketAddress;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.function.IntFunction;

/**
 * What the HLS tests are made of: transport streams made by hand (the edge
 * cases), a stream and a viewer as the server's would be, which a test
 * grows, ends and seeks, and the routes behind the serve mode's server.
 */
final class HlsFixtures {
    private HlsFixtures() {
    }

    static final int PACKET = TsIndex.PACKET;
    static final int PMT_PID = 0x1000;
    static final int VIDEO_PID = 0x100;
    static final int AUDIO_PID = 0x101;
    static final int MUX_DELAY_MS = 500;
    static final int FRAME_MS = 40;

    // ---- Streams made by hand ----

    /** Packets under construction, with each PID's continuity counter. */
    static final class Ts {
        final ByteArrayOutputStream out = new ByteArrayOutputStream();
        final int[] cc = new int[0x2000];

        long size() {
            return out.size();
        }

        byte[] bytes() {
            return out.toByteArray();
        }

        /** One packet; {@code payload} (at most 184 bytes, less the adaptation field) padded with stuffing. */
        void packet(int pid, boolean start, boolean randomAccess, byte[] payload, int off, int len) {
            byte[] p = new byte[PACKET];
            p[0] = 0x47;
            p[1] = (byte) ((start ? 0x40 : 0) | (pid >> 8));
            p[2] = (byte) pid;
            int room = PACKET - 4;
            int af = randomAccess || len < room ? Math.max(randomAccess ? 2 : 1, room - len) : 0;
            p[3] = (byte) ((af > 0 ? 0x30 : 0x10) | (cc[pid]++ & 0x0F));
            int at = 4;
            if (af > 0) {
                p[4] = (byte) (af - 1);
                if (af > 1) {
                    p[5] = (byte) (randomAccess ? 0x40 : 0);
                    Arrays.fill(p, 6, 4 + af, (byte) 0xFF);
                }
                at = 4 + af;
            }
            System.arraycopy(payload, off, p, at, len);
            out.write(p, 0, PACKET);
        }

        void section(int pid, byte[] section) {
            byte[] payload = new byte[section.length + 1];
            System.arraycopy(section, 0, payload, 1, section.length);
            packet(pid, true, false, payload, 0, payload.length);
        }

        void pat() {
            section(0, new byte[] {0x00, (byte) 0xB0, 13, 0, 1, (byte) 0xC1, 0, 0, 0, 1, (byte) (0xE0 | PMT_PID >> 8),
                (byte) PMT_PID, 1, 2, 3, 4});
        }

        void pmt() {
            section(PMT_PID, new byte[] {0x02, (byte) 0xB0, 23, 0, 1, (byte) 0xC1, 0, 0, (byte) (0xE0 | VIDEO_PID >> 8),
                (byte) VIDEO_PID, (byte) 0xF0, 0, 0x0F, (byte) (0xE0 | AUDIO_PID >> 8), (byte) AUDIO_PID, (byte) 0xF0, 0,
                0x1B, (byte) (0xE0 | VIDEO_PID >> 8), (byte) VIDEO_PID, (byte) 0xF0, 0, 1, 2, 3, 4});
        }

        /** A PMT that lists the sound alone. */
        void pmtSoundAlone() {
            section(PMT_PID, new byte[] {0x02, (byte) 0xB0, 18, 0, 1, (byte) 0xC1, 0, 0, (byte) (0xE0 | AUDIO_PID >> 8),
                (byte) AUDIO_PID, (byte) 0xF0, 0, 0x0F, (byte) (0xE0 | AUDIO_PID >> 8), (byte) AUDIO_PID, (byte) 0xF0, 0,
                1, 2, 3, 4});
        }

        /** A PES of {@code pid} split into packets; the first flagged random access when asked. */
        void pes(int pid, int streamId, long pts, boolean randomAccess, byte[] es) {
            byte[] h = {0, 0, 1, (byte) streamId, 0, 0, (byte) 0x80, (byte) 0x80, 5, (byte) (0x21 | (pts >> 29) & 0x0E),
                (byte) (pts >> 22), (byte) (0x01 | (pts >> 14) & 0xFE), (byte) (pts >> 7), (byte) (0x01 | (pts << 1) & 0xFE)};
            byte[] all = new byte[h.length + es.length];
            System.arraycopy(h, 0, all, 0, h.length);
            System.arraycopy(es, 0, all, h.length, es.length);
            int at = 0;
            boolean first = true;
            while (at < all.length) {
                int room = PACKET - 4 - (first && randomAccess ? 2 : 0);
                int n = Math.min(room, all.length - at);
                packet(pid, first, first && randomAccess, all, at, n);
                at += n;
                first = false;
            }
        }

        /** A picture: its NAL units' types, each with {@code body} bytes after it (no start code among them). */
        void picture(long pts, boolean randomAccess, int body, int... nals) {
            ByteArrayOutputStream es = new ByteArrayOutputStream();
            for (int t : nals) {
                es.write(0);
                es.write(0);
                es.write(0);
                es.write(1);
                es.write(t | 0x60);
                for (int i = 0; i < body; i++) es.write(0xA5);
            }
            pes(VIDEO_PID, 0xE0, pts, randomAccess, es.toByteArray());
        }

        void audio(long pts) {
            byte[] es = new byte[300];
            Arrays.fill(es, (byte) 0x5A);
            pes(AUDIO_PID, 0xC0, pts, false, es);
        }
    }

    static long pts(int sourceMillis) {
        return (long) (sourceMillis + MUX_DELAY_MS) * 90;
    }

    /**
     * What the engine makes, in small: 25 pictures a second from
     * {@code startMillis} to {@code endMillis}, a key frame (after a PAT and
     * a PMT) at the first picture and at each multiple of {@code keyMillis},
     * sound between the pictures.
     */
    static byte[] stream(int startMillis, int endMillis, int keyMillis) {
        Ts ts = new Ts();
        ts.section(TsIndex.SDT_PID, new byte[] {0x42, (byte) 0xB0, 9, 0, 1, (byte) 0xC1, 0, 0, 0, 1, 2, 3});
        // Pictures on the source's grid: the first one at or after the start.
        for (int t = (startMillis + FRAME_MS - 1) / FRAME_MS * FRAME_MS; t < endMillis; t += FRAME_MS) {
            boolean key = t == startMillis || t % keyMillis == 0;
            if (key) {
                ts.pat();
                ts.pmt();
                ts.picture(pts(t), true, 400, 9, 7, 8, 6, 5);
            } else {
                ts.picture(pts(t), false, 250, 9, 1);
            }
            ts.audio(pts(t));
        }
        return ts.bytes();
    }

    static byte[] join(byte[]... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (byte[] p : parts) out.write(p, 0, p.length);
        return out.toByteArray();
    }

    static TsIndex index(byte[] b, int chunk) {
        TsIndex index = new TsIndex();
        for (int at = 0; at < b.length; at += chunk) index.feed(b, at, Math.min(chunk, b.length - at));
        return index;
    }

    static int pid(byte[] b, int at) {
        return ((b[at + 1] & 0x1F) << 8) | (b[at + 2] & 0xFF);
    }

    // ---- A stream and a viewer as the server's would be ----

    /** One stream, its file in memory; a test grows it, ends it, and starts generations. */
    static final class Feed implements StreamFeed {
        final String id;
        final double duration;
        private final ByteArrayOutputStream file = new ByteArrayOutputStream();
        private Snapshot now;

        Feed(String id, double duration) {
            this.id = id;
            this.duration = duration;
            this.now = new Snapshot(0, 0, 0, 0, "starting", null, -1, null);
        }

        synchronized void generation(int startMillis) {
            file.reset();
            now = new Snapshot(now.generation() + 1, startMillis, 0, 0, "running", null, -1, null);
            notifyAll();
        }

        synchronized void append(byte[] b) {
            file.write(b, 0, b.length);
            now = new Snapshot(now.generation(), now.startMillis(), file.size(), now.percent(), "running", null, -1, null);
            notifyAll();
        }

        /** Ends the generation: with the marker fill of {@code status} after the data, or failed without one. */
        synchronized void end(String state, int status) {
            long data = file.size();
            byte[] fill = new byte[0];
            if (state.equals("done")) {
                byte[] one = MarkerFill.packet(status);
                fill = new byte[Transcoder.MARKER_FILL_PACKETS * PACKET];
                for (int i = 0; i < Transcoder.MARKER_FILL_PACKETS; i++) System.arraycopy(one, 0, fill, i * PACKET, PACKET);
            }
            file.write(fill, 0, fill.length);
            now = new Snapshot(now.generation(), now.startMillis(), file.size(), state.equals("done") ? 100 : -1, state,
                    state.equals("done") ? "MARKER_STATUS_OK" : "MARKER_STATUS_UNKNOWN_ERROR", data,
                    state.equals("failed") ? "the engine failed" : null);
            notifyAll();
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
        public synchronized Snapshot snapshot() {
            return now;
        }

        @Override
        public synchronized Snapshot await(Snapshot seen, long timeoutMillis) throws InterruptedException {
            long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
            while (now.equals(seen) && !now.ended()) {
                long left = (deadline - System.nanoTime()) / 1_000_000L;
                if (left <= 0) break;
                wait(left);
            }
            return now;
        }

        @Override
        public synchronized int read(int generation, long pos, byte[] b, int off, int len) {
            if (generation != now.generation()) return -1;
            byte[] all = file.toByteArray();
            int n = (int) Math.max(0, Math.min(len, all.length - pos));
            System.arraycopy(all, (int) pos, b, off, n);
            return n;
        }
    }

    /** A viewer of one {@link Feed}; its seeks start a generation whose bytes {@code onSeek} gives. */
    static class OneViewer implements Viewer, Viewers {
        final Feed feed;
        final IntFunction<byte[]> onSeek;
        final List<Integer> seeks = new ArrayList<>();
        int feeds;    // guarded by this: the streams asked for

        OneViewer(Feed feed, IntFunction<byte[]> onSeek) {
            this.feed = feed;
            this.onSeek = onSeek;
        }

        @Override
        public String id() {
            return "v1";
        }

        @Override
        public Source source() {
            return null;
        }

        @Override
        public int width() {
            return 320;
        }

        @Override
        public int height() {
            return 240;
        }

        @Override
        public int bitrate() {
            return 500000;
        }

        @Override
        public double durationSeconds() {
            return feed.durationSeconds();
        }

        @Override
        public StreamFeed feed() {
            synchronized (this) {
                feeds++;
            }
            return feed;
        }

        @Override
        public StreamFeed seek(int msec) {
            synchronized (this) {
                seeks.add(msec);
                notifyAll();
            }
            feed.generation(msec);
            feed.append(onSeek.apply(msec));
            return feed;
        }

        synchronized List<Integer> seeks() {
            return new ArrayList<>(seeks);
        }

        synchronized boolean awaitSeeks(int count, long timeoutMillis) throws InterruptedException {
            long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
            while (seeks.size() < count) {
                long left = (deadline - System.nanoTime()) / 1_000_000L;
                if (left <= 0) return false;
                wait(left);
            }
            return true;
        }

        @Override
        public Viewer create(Source source, int width, int height, int bitrate) {
            return this;
        }

        @Override
        public Viewer find(String id) throws Refusal {
            if (!id.equals(id())) throw new Refusal(404, "no viewer " + Source.quote(id));
            return this;
        }
    }

    /** The routes alone behind the serve mode's server: its refusals, its cut off bodies, its 404 for other paths. */
    static final class Served implements AutoCloseable {
        final Server http;
        final HttpClient client = HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(10)).build();

        Served(Routes routes) throws IOException {
            http = new Server(new InetSocketAddress("127.0.0.1", 0), List.of(routes),
                    new PrintStream(PrintStream.nullOutputStream()));
            http.start();
        }

        HttpResponse<byte[]> request(String method, String path, String... headers) throws Exception {
            HttpRequest.Builder b = HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + http.address().getPort() + path))
                    .timeout(Duration.ofSeconds(90)).method(method, HttpRequest.BodyPublishers.noBody());
            for (int i = 0; i < headers.length; i += 2) b.header(headers[i], headers[i + 1]);
            return client.send(b.build(), HttpResponse.BodyHandlers.ofByteArray());
        }

        /** A GET whose body is read as it comes. */
        HttpResponse<java.io.InputStream> open(String path) throws Exception {
            HttpRequest r = HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + http.address().getPort() + path))
                    .timeout(Duration.ofSeconds(90)).GET().build();
            return client.send(r, HttpResponse.BodyHandlers.ofInputStream());
        }

        CompletableFuture<HttpResponse<byte[]>> later(String path, String... headers) {
            return CompletableFuture.supplyAsync(() -> {
                try {
                    return request("GET", path, headers);
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            });
        }

        @Override
        public void close() {
            http.stop();
        }
    }

    static String text(HttpResponse<byte[]> r) {
        return new String(r.body(), StandardCharsets.UTF_8);
    }

    static String header(HttpResponse<byte[]> r, String name) {
        return r.headers().firstValue(name).orElse(null);
    }

    /** The rest of a body; null when it is cut off (an incomplete transfer). */
    static byte[] rest(java.io.InputStream in) {
        try (in) {
            return in.readAllBytes();
        } catch (IOException e) {
            return null;
        }
    }
}
