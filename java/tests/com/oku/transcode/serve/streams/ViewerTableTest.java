package com.oku.transcode.serve.streams;

import com.oku.transcode.Check;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;

import java.io.File;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryMXBean;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * The viewer table as page loads fill it: 10,000 loads of a watch page (a
 * viewer each, as the page route makes them) leave it at its bound and the
 * live heap flat; beyond the bound the least recently used go first, and a
 * viewer in use stays.
 */
public final class ViewerTableTest {
    static final int LOADS = 10_000;

    /** The live heap after full collections, in bytes. */
    static long liveHeap() {
        MemoryMXBean m = ManagementFactory.getMemoryMXBean();
        long least = Long.MAX_VALUE;
        for (int i = 0; i < 5; i++) {
            System.gc();
            least = Math.min(least, m.getHeapMemoryUsage().getUsed());
        }
        return least;
    }

    static boolean known(Viewers viewers, String id) {
        try {
            viewers.find(id);
            return true;
        } catch (Refusal r) {
            return false;
        }
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("ViewerTableTest", 60);
        File dir = new File(args[0]);
        dir.mkdirs();
        Path root = dir.toPath().toRealPath();
        Path clip = root.resolve("clip.mp4");
        Files.writeString(clip, "not probed as media: the table does not need a stream\n");
        Path work = Files.createTempDirectory(root, "work").toRealPath();
        Source source = Source.resolve(root, work, "clip.mp4");
        try (Streams streams = new Streams(work.toFile(), 5, 0, 1, 16, 2000, line -> System.out.println("serve: " + line))) {
            long empty = liveHeap();
            for (int i = 0; i < ViewerTable.BOUND; i++) streams.create(source, 640, 480, 2_000_000);
            long full = liveHeap();
            double perViewer = (double) (full - empty) / ViewerTable.BOUND;
            for (int i = 0; i < LOADS; i++) streams.create(source, 640, 480, 2_000_000);
            long after = liveHeap();
            c.equal(ViewerTable.BOUND, streams.viewerCount(), LOADS + " more page loads leave the table at its bound");
            // A leak of the loads past the bound would be (LOADS - BOUND) viewers' worth.
            c.that(perViewer > 0 && after - full < 0.1 * (LOADS - ViewerTable.BOUND) * perViewer,
                    String.format("the live heap stays flat: %+d bytes after them, a viewer is %.0f bytes", after - full,
                            perViewer));
        }
        try (Streams streams = new Streams(work.toFile(), 5, 0, 1, 16, 2000, 4, line -> System.out.println("serve: " + line))) {
            String[] ids = new String[4];
            for (int i = 0; i < ids.length; i++) ids[i] = streams.create(source, 640, 480, 2_000_000).id();
            streams.find(ids[0]);
            String fifth = streams.create(source, 640, 480, 2_000_000).id();
            c.that(known(streams, ids[0]) && !known(streams, ids[1]) && known(streams, ids[2]) && known(streams, ids[3])
                    && known(streams, fifth), "beyond the bound the least recently used goes; the one just used stays");
            streams.statusJson(ids[2], null);
            streams.create(source, 640, 480, 2_000_000);
            streams.create(source, 640, 480, 2_000_000);
            c.that(known(streams, ids[2]) && !known(streams, ids[3]), "a page that asks how its stream stands is in use");
        }
        c.finish();
    }
}
