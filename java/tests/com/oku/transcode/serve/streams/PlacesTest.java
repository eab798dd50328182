package com.oku.transcode.serve.streams;

import com.oku.transcode.Check;
import com.oku.transcode.Transcoder;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * Places at --max-streams, with real worker processes: a stream whose output
 * is whole frees its place at once, so the next one asked for right after
 * it is served; players that leave give their streams' places up to a new
 * viewer within 15 s; and a player that comes back has its stream started
 * again from where it was.
 */
public final class PlacesTest {
    static final long PLAY_BOUND_MILLIS = 15_000;

    static StreamFeed.Snapshot readBlocks(StreamFeed f, int blocks) throws Exception {
        byte[] b = new byte[Transcoder.BLOCK_BYTES];
        long pos = 0;
        StreamFeed.Snapshot s = f.snapshot();
        long deadline = System.nanoTime() + ViewersTest.WAIT_MILLIS * 1_000_000L;
        while (pos < (long) blocks * b.length && System.nanoTime() < deadline) {
            s = f.snapshot();
            int n = f.read(s.generation(), pos, b, 0, b.length);
            if (n < 0 || (n == 0 && s.ended())) break;
            if (n == 0) f.await(s, 1000);
            pos += n;
        }
        return s;
    }

    static Path clip(Path root, String name, int seconds) throws Exception {
        Path p = root.resolve(name);
        Process ff = new ProcessBuilder("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                "testsrc2=size=640x360:rate=30", "-t", String.valueOf(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                "-pix_fmt", "yuv420p", p.toString()).inheritIO().start();
        if (ff.waitFor() != 0) throw new IllegalStateException("ffmpeg could not make " + name);
        return p;
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("PlacesTest", 170);
        File dir = new File(args[0]);
        dir.mkdirs();
        Path root = dir.toPath().toRealPath();
        clip(root, "short1.mp4", 2);
        for (String n : new String[] {"short2.mp4", "short3.mp4", "short4.mp4"}) {
            Files.copy(root.resolve("short1.mp4"), root.resolve(n), java.nio.file.StandardCopyOption.REPLACE_EXISTING);
        }
        // Long enough that the players' streams still run when the new viewer comes.
        clip(root, "a.mp4", 240);
        for (String n : new String[] {"b.mp4", "c.mp4"}) {
            Files.copy(root.resolve("a.mp4"), root.resolve(n), java.nio.file.StandardCopyOption.REPLACE_EXISTING);
        }
        Path work = Files.createTempDirectory(root, "work").toRealPath();
        List<String> log = Collections.synchronizedList(new ArrayList<>());
        java.util.function.Consumer<String> say = line -> {
            log.add(line);
            System.out.println("serve: " + line);
        };

        // --max-streams 1: each stream asked for right after the one before ended well is served.
        try (Streams streams = new Streams(work.toFile(), 5, 0, 1, 16, 2000, say)) {
            // Four copies: four streams, none of them joins another's file.
            String[] order = {"short1.mp4", "short2.mp4", "short3.mp4", "short4.mp4"};
            StreamFeed before = null;
            for (int i = 0; i < order.length; i++) {
                Viewer v = streams.create(Source.resolve(root, work, order[i]), 320, 240, 1_000_000);
                String got;
                StreamFeed f = null;
                try {
                    f = v.feed();
                    got = "served";
                } catch (Refusal r) {
                    got = r.status + " " + r.getMessage();
                }
                if (i > 0) {
                    c.equal("served", got, "--max-streams 1: " + order[i] + " right after " + order[i - 1] + " ended"
                            + " (its worker " + (((Worker) before).alive() ? "still running" : "gone") + ")");
                }
                if (f == null) break;
                byte[] whole = ViewersTest.readToEnd(f, 0);
                c.that(whole != null && f.snapshot().state().equals("done"), order[i] + " plays to its end");
                before = f;
            }
        }

        // --max-streams 2: ten players on two streams leave; a viewer of a third source plays within 15 s.
        try (Streams streams = new Streams(work.toFile(), 5, 0, 2, 16, 2000, say)) {
            List<Viewer> players = new ArrayList<>();
            for (int i = 0; i < 10; i++) {
                Viewer p = streams.create(Source.resolve(root, work, i % 2 == 0 ? "a.mp4" : "b.mp4"), 1280, 720, 4_000_000);
                StreamFeed f = p.feed();
                readBlocks(f, 40);
                players.add(p);
            }
            Worker first = (Worker) players.get(0).feed();
            long left = System.nanoTime();
            Viewer late = streams.create(Source.resolve(root, work, "c.mp4"), 1280, 720, 4_000_000);
            StreamFeed got = null;
            Refusal last = null;
            long deadline = left + PLAY_BOUND_MILLIS * 1_000_000L;
            StreamFeed.Snapshot seen = first.snapshot();
            while (got == null && System.nanoTime() < deadline) {
                try {
                    got = late.feed();
                } catch (Refusal r) {
                    if (r.status != 503) throw r;
                    last = r;
                    // A player tries again; paced by the figures of a stream that still holds its place.
                    seen = first.await(seen, 250);
                }
            }
            StreamFeed.Snapshot firstBytes = got != null ? ViewersTest.awaitBytes(got, Transcoder.BLOCK_BYTES) : null;
            long took = (System.nanoTime() - left) / 1_000_000L;
            c.that(firstBytes != null && firstBytes.bytes() >= Transcoder.BLOCK_BYTES && took <= PLAY_BOUND_MILLIS,
                    "ten players left: a new viewer's first bytes came " + took + " ms after"
                            + (last != null ? " (before: " + last.getMessage() + ")" : ""));
            c.that(log.stream().anyMatch(l -> l.contains(": its players have left, and a new stream needs its place")),
                    "the log says whose place it took");

            // The one whose stream gave its place up comes back: its stream starts again where it had read to.
            Viewer back = null;
            Worker gone = null;
            for (Viewer p : players) {
                Worker w = ((Watcher) p).stream();
                boolean givenUp;
                synchronized (streams.lock) {
                    givenUp = w.givenUp;
                }
                if (givenUp) {
                    back = p;
                    gone = w;
                    break;
                }
            }
            c.that(back != null, "one of the players' streams gave its place up");
            if (back != null) {
                int where = gone.readMillis();
                // Its place: the other players' stream gives its own up in turn.
                StreamFeed again = null;
                deadline = System.nanoTime() + PLAY_BOUND_MILLIS * 1_000_000L;
                while (again == null && System.nanoTime() < deadline) {
                    try {
                        again = back.feed();
                    } catch (Refusal r) {
                        if (r.status != 503) throw r;
                        if (got == null) break;
                        seen = got.await(seen, 250);
                    }
                }
                StreamFeed.Snapshot s = again != null ? ViewersTest.awaitBytes(again, Transcoder.BLOCK_BYTES) : null;
                c.that(again != null && again != gone && where > 0 && s.startMillis() == where && s.bytes() > 0,
                        "a player that comes back: its stream again from " + where + " ms, where it had read to ("
                                + (s != null ? s : "not served") + ")");
            }

            // A /stream.ts player back for the other stream that gave its place up: from where it was read to.
            Worker other = null;
            synchronized (streams.lock) {
                for (Worker w : streams.streams.values()) {
                    if (w.givenUp && w.source.name().equals("b.mp4")) other = w;
                }
            }
            c.that(other != null, "the other players' stream gave its place up too");
            if (other != null && got != null) {
                int where = other.readMillis();
                Streams.Attachment a = null;
                deadline = System.nanoTime() + PLAY_BOUND_MILLIS * 1_000_000L;
                while (a == null && System.nanoTime() < deadline) {
                    try {
                        a = streams.attach(com.oku.transcode.serve.StreamRequest.parse("src=b.mp4&size=1280x720&bitrate=4000000"),
                                Source.resolve(root, work, "b.mp4"), false, false);
                    } catch (Refusal r) {
                        if (r.status != 503) throw r;
                        seen = got.await(seen, 250);
                    }
                }
                StreamFeed.Snapshot s = a != null ? ViewersTest.awaitBytes(a.stream(), Transcoder.BLOCK_BYTES) : null;
                c.that(a != null && a.stream() != other && where > 0 && s.startMillis() == where && a.how().startsWith("again"),
                        "a /stream.ts player back for it: its stream again from " + where + " ms ("
                                + (a != null ? a.how() + ", " + s : "not served") + ")");
                if (a != null) streams.leave(a);
            }
        }
        c.finish();
    }
}
