package com.oku.transcode.serve;

import com.oku.transcode.MediaInfo;
import com.oku.transcode.TranscoderService;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;

/**
 * What the library's probe says of the served files, remembered by file:
 * a source is probed once while it is the same file (path, inode, size,
 * modification time), so that a listing shown again probes nothing. A file
 * written since, or another put in its place, is probed anew. What cannot
 * be probed is remembered too (null), as the same file would answer the
 * same. At most {@link #MAX_REMEMBERED} files are remembered, the least
 * recently asked let go first.
 */
public final class Probes {
    /** The files remembered: a few listings of large folders. */
    static final int MAX_REMEMBERED = 8192;
    /** Probes a listing runs side by side: as many as the library keeps services for. */
    static final int LISTING_PROBES = 4;
    /** The served files' probes, shared by the listing, the watch page and the streams. */
    public static final Probes FILES = new Probes();

    private record Key(String path, Object fileKey, long size, long modified) {
        static Key of(Source s) {
            return new Key(s.path().toString(), s.fileKey(), s.size(), s.modified());
        }
    }

    // Guarded by itself; in access order, for letting the least recent go.
    private final Map<Key, Optional<MediaInfo>> remembered = new LinkedHashMap<>(256, 0.75f, true) {
        private static final long serialVersionUID = 1L;

        @Override
        protected boolean removeEldestEntry(Map.Entry<Key, Optional<MediaInfo>> eldest) {
            return size() > MAX_REMEMBERED;
        }
    };
    private final ExecutorService listingPool = Executors.newFixedThreadPool(LISTING_PROBES, r -> {
        Thread t = new Thread(r, "serve-probe");
        t.setDaemon(true);
        return t;
    });

    /**
     * What the source holds; null when it cannot be probed. A source whose
     * identity is unknown (made without looking at its file) is probed each time.
     */
    public MediaInfo of(Source source) {
        if (source.fileKey() == null) return TranscoderService.probe(source.path().toString());
        Key key = Key.of(source);
        Optional<MediaInfo> known;
        synchronized (remembered) {
            known = remembered.get(key);
        }
        if (known != null) return known.orElse(null);
        // Probed without the lock: a slow file holds up only its own askers.
        MediaInfo info = TranscoderService.probe(source.path().toString());
        synchronized (remembered) {
            remembered.put(key, Optional.ofNullable(info));
        }
        return info;
    }

    /** The duration in seconds; NaN when not known. */
    public double seconds(Source source) {
        return seconds(of(source));
    }

    public static double seconds(MediaInfo info) {
        return info != null && info.durationUs() > 0 ? info.durationSeconds() : Double.NaN;
    }

    /**
     * The probes of many sources, in their order: those not remembered are
     * probed {@link #LISTING_PROBES} at a time.
     */
    public List<MediaInfo> all(List<Source> sources) throws InterruptedException {
        List<Future<MediaInfo>> pending = new ArrayList<>(sources.size());
        for (Source s : sources) pending.add(listingPool.submit(() -> of(s)));
        List<MediaInfo> out = new ArrayList<>(sources.size());
        for (Future<MediaInfo> f : pending) {
            try {
                out.add(f.get());
            } catch (ExecutionException e) {
                out.add(null);
            }
        }
        return out;
    }

    /** Forgets every file (tests: a cold listing). */
    public void forget() {
        synchronized (remembered) {
            remembered.clear();
        }
    }

    /** How many files are remembered. */
    public int size() {
        synchronized (remembered) {
            return remembered.size();
        }
    }
}
