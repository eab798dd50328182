package com.oku.transcode.serve.streams;

import java.util.Collection;
import java.util.Iterator;
import java.util.LinkedHashMap;

/**
 * The pages' and playlists' viewers by name, at most {@link #BOUND}: a
 * plain GET of a page makes one entry, and a prefetcher or a crawler
 * cannot make more than the bound. Beyond it the least recently used
 * viewer that watches nothing (a page that was never played: what a
 * crawler leaves) is forgotten first, then the least recently used of all.
 * Not thread-safe: the registry's lock guards it.
 */
final class ViewerTable {
    /**
     * A household's tabs and players are a few dozen; a viewer is a few
     * hundred bytes, so the whole table stays under a megabyte even when
     * a crawler fills it.
     */
    static final int BOUND = 1024;

    /** The scan for a viewer that watches nothing goes this far from the eldest, so that an insertion stays cheap. */
    private static final int SCAN = 64;

    private final int bound;
    private final LinkedHashMap<String, Watcher> byId = new LinkedHashMap<>(16, 0.75f, true);

    ViewerTable() {
        this(BOUND);
    }

    ViewerTable(int bound) {
        this.bound = bound;
    }

    /** Adds {@code v}; answers the viewer forgotten to make room, or null. */
    Watcher add(Watcher v) {
        Watcher forgotten = null;
        if (byId.size() >= bound) {
            forgotten = eldestIdle();
            byId.remove(forgotten.id);
        }
        byId.put(v.id, v);
        return forgotten;
    }

    private Watcher eldestIdle() {
        Watcher eldest = null;
        int n = 0;
        for (Watcher v : byId.values()) {
            if (eldest == null) eldest = v;
            if (v.streamIn() == null) return v;
            if (++n >= SCAN) break;
        }
        return eldest;
    }

    /** The viewer of that name, as used now (it moves to the most recent end), or null. */
    Watcher use(String id) {
        return byId.get(id);
    }

    int size() {
        return byId.size();
    }

    Collection<Watcher> all() {
        return byId.values();
    }

    /** Forgets the viewers unused for {@code nanos} or more. */
    void forgetUnused(long now, long nanos) {
        for (Iterator<Watcher> it = byId.values().iterator(); it.hasNext(); ) {
            if (now - it.next().usedAt() > nanos) it.remove();
        }
    }
}
