package com.oku.transcode.serve.streams;

import com.oku.transcode.Check;
import com.oku.transcode.MarkerFill;
import com.oku.transcode.Transcoder;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * The viewers as the playlist and page routes drive them, with real worker
 * processes: two viewers share a stream until one seeks, which gives it a
 * stream of its own while the other reads on from where it was; a later
 * viewer joins the stream nobody sought; a viewer alone on its stream
 * seeks it in place, and the old generation is gone for its readers.
 */
public final class ViewersTest {
    static final long WAIT_MILLIS = 60_000;

    /** Reads generation {@code generation} of a feed to its end; null when it was gone before. */
    static byte[] readToEnd(StreamFeed f, int generation) throws IOException, InterruptedException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] b = new byte[Transcoder.BLOCK_BYTES];
        long deadline = System.nanoTime() + WAIT_MILLIS * 1_000_000L;
        while (System.nanoTime() < deadline) {
            StreamFeed.Snapshot s = f.snapshot();
            int n = f.read(generation, out.size(), b, 0, b.length);
            if (n < 0) return null;
            if (n > 0) {
                out.write(b, 0, n);
                continue;
            }
            if (s.ended() && s.generation() == generation && out.size() >= s.bytes()) return out.toByteArray();
            f.await(s, 1000);
        }
        return null;
    }

    /** Waits until the feed's current generation holds at least {@code bytes}. */
    static StreamFeed.Snapshot awaitBytes(StreamFeed f, long bytes) throws InterruptedException {
        long deadline = System.nanoTime() + WAIT_MILLIS * 1_000_000L;
        StreamFeed.Snapshot s = f.snapshot();
        while (s.bytes() < bytes && !s.ended() && System.nanoTime() < deadline) s = f.await(s, 1000);
        return s;
    }

    static int refusal(Viewers viewers, String id) {
        try {
            viewers.find(id);
            return 200;
        } catch (Refusal r) {
            return r.status;
        }
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("ViewersTest", 110);
        File dir = new File(args[0]);
        dir.mkdirs();
        Path root = dir.toPath().toRealPath();
        Path clip = root.resolve("clip.mp4");
        Process ff = new ProcessBuilder("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                "testsrc2=size=640x360:rate=30", "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                "yuv420p", clip.toString()).inheritIO().start();
        c.equal(0, ff.waitFor(), "ffmpeg made the clip");
        Path work = Files.createTempDirectory(root, "work").toRealPath();
        Source source = Source.resolve(root, work, "clip.mp4");
        try (Streams streams = new Streams(work.toFile(), 5, 0, 4, 16, 2000, line -> System.out.println("serve: " + line))) {
            Viewer a = streams.create(source, 1280, 720, 4_000_000);
            Viewer b = streams.create(source, 1280, 720, 4_000_000);
            c.that(!a.id().equals(b.id()) && a.id().matches("[A-Za-z0-9_-]{22}"), "viewers have URL-safe names of 128 bits: "
                    + a.id());
            c.that(streams.find(a.id()) == a, "a viewer is found by its name");
            c.equal(404, refusal(streams, "no-such-viewer"), "an unknown name");
            StreamFeed shared = a.feed();
            c.that(b.feed() == shared, "two viewers of the same source, size and bitrate share a stream");
            StreamFeed.Snapshot s = awaitBytes(shared, 20 * Transcoder.BLOCK_BYTES);
            c.that(s.generation() == 0 && s.startMillis() == 0 && s.state().equals("running"),
                    "it runs from the start: " + s);

            StreamFeed own = b.seek(10_000);
            StreamFeed.Snapshot o = own.snapshot();
            c.that(own != shared && o.startMillis() == 10_000 && o.state().equals("running"),
                    "a seek by one of them gives it a stream of its own from there: " + own.id() + " " + o);
            // b is alone on its stream: a seek moves it in place.
            StreamFeed.Snapshot before = awaitBytes(own, Transcoder.BLOCK_BYTES);
            StreamFeed again = b.seek(30_000);
            StreamFeed.Snapshot after = again.snapshot();
            c.that(again == own && after.generation() == before.generation() + 1 && after.startMillis() == 30_000,
                    "a viewer alone on its stream seeks it in place: " + before + " then " + after);
            byte[] block = new byte[Transcoder.BLOCK_BYTES];
            c.equal(-1, own.read(before.generation(), 0, block, 0, block.length), "the old generation is gone for its readers");
            // Seeks that overlap (a player's requests) are made one after the other.
            java.util.List<Object> results = java.util.Collections.synchronizedList(new java.util.ArrayList<>());
            Thread other = new Thread(() -> {
                try {
                    results.add(b.seek(20_000));
                } catch (Refusal r) {
                    results.add(r);
                }
            });
            other.start();
            results.add(b.seek(25_000));
            other.join();
            StreamFeed.Snapshot twice = own.snapshot();
            c.that(results.size() == 2 && results.get(0) == own && results.get(1) == own
                    && twice.generation() == after.generation() + 2
                    && (twice.startMillis() == 20_000 || twice.startMillis() == 25_000),
                    "two overlapping seeks both land, in place, one after the other: " + results + " " + twice);
            c.that(readToEnd(own, twice.generation()) != null && own.snapshot().state().equals("done"),
                    "the last one reads to its end");

            byte[] kept = readToEnd(shared, 0);
            StreamFeed.Snapshot end = shared.snapshot();
            c.that(kept != null && end.state().equals("done") && end.generation() == 0,
                    "the other reads its stream on to the end, untouched by that seek: " + end);
            MarkerFill.End fill = MarkerFill.read(new File(work.toFile(), "stream-" + shared.id().substring(1) + ".ts"));
            c.that(kept != null && fill.isSuccess() && kept.length == fill.length()
                    && Arrays.equals(kept, Files.readAllBytes(work.resolve("stream-" + shared.id().substring(1) + ".ts"))),
                    "and got the whole file of it, from byte 0");

            Viewer later = streams.create(source, 1280, 720, 4_000_000);
            c.that(later.feed() == shared, "a later viewer joins the stream nobody sought, not the sought one");

            // A seek past the end is refused before anything moves.
            Refusal past = null;
            try {
                later.seek(70_000);
            } catch (Refusal r) {
                past = r;
            }
            c.that(past != null && past.status == 400, "a seek past the source's end: 400");
            String json = streams.statusJson(b.id(), null);
            c.that(json.contains("\"viewer\": \"" + b.id() + "\"") && json.contains("\"stream\": \"" + own.id() + "\"")
                    && json.contains("\"seek_ms\": " + twice.startMillis()) && json.contains("\"duration_s\": "),
                    "/status?viewer= names its stream and seek: " + json);
        }

        // A stream nobody reads stops after the idle time; its viewer's next feed starts it again, and a
        // viewer unused for ten idle times is forgotten.
        try (Streams streams = new Streams(work.toFile(), 5, 300, 4, 16, 2000, line -> System.out.println("serve: " + line))) {
            Viewer v = streams.create(source, 640, 480, 2_000_000);
            StreamFeed first = v.feed();
            StreamFeed.Snapshot s = first.snapshot();
            long deadline = System.nanoTime() + WAIT_MILLIS * 1_000_000L;
            while (!s.state().equals("stopped") && System.nanoTime() < deadline) s = first.await(s, 1000);
            c.equal("stopped", s.state(), "a stream nobody reads stops after the idle time");
            StreamFeed next = v.feed();
            c.that(next != first && next.snapshot().generation() == 0 && !next.snapshot().ended(),
                    "the viewer's next feed starts a stream again: " + next.snapshot());
            byte[] b = new byte[Transcoder.BLOCK_BYTES];
            while (System.nanoTime() < deadline && next.read(0, 0, b, 0, b.length) == 0) next.await(next.snapshot(), 1000);
            String json = streams.statusJson();
            while (System.nanoTime() < deadline && !json.contains("\"clients\": 0, \"viewers\": 0,")) {
                Thread.sleep(100);
                json = streams.statusJson();
            }
            c.equal(404, refusal(streams, v.id()), "once unused for ten idle times it is forgotten");
        }
        c.finish();
    }
}
