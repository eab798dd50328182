package com.oku.transcode.serve.streams;

import com.oku.transcode.serve.Probes;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;

import java.security.SecureRandom;
import java.util.Base64;
import java.util.Locale;

/**
 * One viewer: a page's, a playlist's, or a /stream.ts response's for its
 * lifetime. Its decisions are the registry's, made under its lock; the
 * waits on a worker (its start, a seek) are made after it.
 */
final class Watcher implements Viewer {
    private static final SecureRandom RANDOM = new SecureRandom();

    final String id;
    final Source source;
    final int width;
    final int height;
    final int bitrate;
    final double duration;
    /** A /stream.ts response's: it lives as long as the response, outside the viewer table. */
    final boolean response;
    private final Streams registry;

    // Guarded by the registry's lock.
    Worker stream;
    long used;
    /** It has asked /status?viewer=, as the watch page keeps doing. */
    boolean page;
    /** What its last feed or seek did. */
    String how = "";

    Watcher(Streams registry, Source source, int width, int height, int bitrate, boolean response) {
        byte[] b = new byte[16];
        RANDOM.nextBytes(b);
        this.id = Base64.getUrlEncoder().withoutPadding().encodeToString(b);
        this.registry = registry;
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

    /** The stream it watches; lock held. */
    Worker streamIn() {
        return stream;
    }

    /** When it was last used (System.nanoTime()); lock held. */
    long usedAt() {
        return used;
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
        synchronized (registry.lock) {
            return stream;
        }
    }

    String how() {
        synchronized (registry.lock) {
            return how;
        }
    }

    @Override
    public StreamFeed feed() throws Refusal {
        return registry.feed(this);
    }

    @Override
    public StreamFeed seek(int msec) throws Refusal {
        checkWithin(msec);
        return registry.seek(this, msec);
    }
}
