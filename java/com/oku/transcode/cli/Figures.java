package com.oku.transcode.cli;

import com.oku.transcode.MediaInfo;
import com.oku.transcode.Progress;
import com.oku.transcode.TranscodeSession;
import com.oku.transcode.TranscoderService;

import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Paths;
import java.util.Locale;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * What a person wants from a poll: the bytes against the expected size, the
 * time so far, the speed (as a multiple of real time and in MB/s) and the
 * time left. The rates are those of the current stretch: a seek starts the
 * file, and so the count, again.
 */
final class Figures {
    /**
     * One poll's figures; NaN or -1 where not known. The percent is the
     * library's while running, 100 once completed (the library's 101), and
     * after a stop the percent reached before it (the library answers 101
     * there too). The position percent is the part done of the source time
     * to do, from the last seek's position to the source's end (-1 without
     * the source's duration): after a seek to the middle the library's
     * percent ends near 50, and this one at 100.
     */
    record Snapshot(TranscodeSession.State state, int percent, long bytes, long expectedBytes, long elapsedMillis,
                    double speed, double megabytesPerSecond, long etaMillis, long outTimeMillis, int restarts,
                    int seekMillis, int positionPercent) {
        Snapshot(TranscodeSession.State state, int percent, long bytes, long expectedBytes, long elapsedMillis,
                 double speed, double megabytesPerSecond, long etaMillis, long outTimeMillis) {
            this(state, percent, bytes, expectedBytes, elapsedMillis, speed, megabytesPerSecond, etaMillis, outTimeMillis,
                    0, -1, -1);
        }

        Snapshot(TranscodeSession.State state, int percent, long bytes, long expectedBytes, long elapsedMillis,
                 double speed, double megabytesPerSecond, long etaMillis, long outTimeMillis, int restarts,
                 int seekMillis) {
            this(state, percent, bytes, expectedBytes, elapsedMillis, speed, megabytesPerSecond, etaMillis, outTimeMillis,
                    restarts, seekMillis, -1);
        }

        /** The percent for a bar: 0..100, of the source time to do where the duration is known. */
        int shownPercent() {
            if (state == TranscodeSession.State.COMPLETED) return 100;
            // Right after a seek the library still answers the old percent.
            if (bytes == 0) return 0;
            return Math.max(0, Math.min(100, positionPercent >= 0 ? positionPercent : percent));
        }

        boolean running() {
            return state == TranscodeSession.State.STARTED;
        }

        String stateName() {
            return switch (state) {
                case COMPLETED -> "done";
                case FAILED -> "failed";
                case STOPPED -> "stopped";
                default -> "running";
            };
        }
    }

    private static final long MIN_RATE_MILLIS = 200;

    /** The probe's answer, which may come after the stream has started. */
    private final CompletableFuture<Double> duration;
    private double durationSeconds = Double.NaN;
    private boolean probeWaited;
    private int restarts;
    private long stretchStartMillis;
    private double stretchFromSeconds;
    private double nextStretchFromSeconds;
    private long estimate;
    private int percentReached;
    private int seekMillis = -1;

    /** @param durationSeconds the source's duration, or NaN */
    Figures(double durationSeconds) {
        this(CompletableFuture.completedFuture(durationSeconds));
    }

    /** @param duration the source's duration in seconds (NaN when not known), once known */
    Figures(CompletableFuture<Double> duration) {
        this.duration = duration;
    }

    /**
     * The source's duration as {@link #sourceSeconds} finds it, probed on a
     * thread of its own: beside the session's start rather than before it,
     * since the figures need it only once the stream runs.
     */
    static CompletableFuture<Double> probedSourceSeconds(String path) {
        return CompletableFuture.supplyAsync(() -> sourceSeconds(path));
    }

    /**
     * The source's duration in seconds, from the library's probe, whatever
     * its container; NaN when not known (the device's own client does not
     * probe). A FIFO is not probed: what the probe read would be gone from
     * the transcoding.
     */
    static double sourceSeconds(String path) {
        try {
            if (path == null || !Files.isRegularFile(Paths.get(path))) return Double.NaN;
        } catch (InvalidPathException e) {
            return Double.NaN;
        }
        MediaInfo info = TranscoderService.probe(path);
        // One probe, then the session's own service: none kept idle beside it.
        TranscoderService.releaseProbes();
        return info != null && info.durationUs() > 0 ? info.durationSeconds() : Double.NaN;
    }

    /** Bounds the wait for the probe, for a source whose probe hangs. */
    private static final long PROBE_WAIT_MILLIS = 2000;

    /**
     * The duration once the probe has answered. Until the stream starts it
     * is not waited for; from then on the figures wait for it (it began
     * with the program, so it has mostly answered), so that each line
     * carries them.
     */
    private double knownDuration(TranscodeSession.State state) {
        boolean before = state == TranscodeSession.State.CREATED || state == TranscodeSession.State.CONFIGURED;
        if (duration.isDone() || before || probeWaited) return duration.getNow(Double.NaN);
        probeWaited = true;
        try {
            return duration.get(PROBE_WAIT_MILLIS, TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return Double.NaN;
        } catch (ExecutionException | TimeoutException e) {
            return Double.NaN;
        }
    }

    /** A seek to that position was asked for: the next stretch starts there. */
    void seeking(int msec) {
        nextStretchFromSeconds = msec / 1000.0;
    }

    /** That seek was made: the figures name it as the last one. */
    void sought(int msec) {
        seekMillis = msec;
    }

    Snapshot of(Progress p) {
        if (Double.isNaN(durationSeconds)) durationSeconds = knownDuration(p.state());
        if (p.restarts() != restarts) {
            restarts = p.restarts();
            stretchStartMillis = p.elapsedMillis();
            stretchFromSeconds = nextStretchFromSeconds;
        }
        long stretchMillis = p.elapsedMillis() - stretchStartMillis;
        long bytes = p.bytes();
        long expected = p.expectedBytes();
        // At the end the library's figure becomes the actual size; the rates
        // keep to the estimate the stream was measured against.
        if (p.state() == TranscodeSession.State.STARTED && expected > 0) estimate = expected;
        long measure = estimate > 0 ? estimate : expected;
        double speed = Double.NaN;
        double rate = Double.NaN;
        long eta = -1;
        if (stretchMillis >= MIN_RATE_MILLIS && bytes > 0) {
            double seconds = stretchMillis / 1000.0;
            rate = bytes / 1e6 / seconds;
            if (measure > 0 && durationSeconds > 0) {
                // The estimate covers the whole source, so the part of it in
                // the file is the part of the source transcoded.
                double fraction = Math.min(1.0, (double) bytes / measure);
                speed = fraction * durationSeconds / seconds;
            }
            if (measure > 0) {
                double stretchExpected = measure;
                if (durationSeconds > 0 && stretchFromSeconds > 0) {
                    stretchExpected *= Math.max(0.0, durationSeconds - stretchFromSeconds) / durationSeconds;
                }
                eta = p.state() == TranscodeSession.State.STARTED
                        ? Math.round(Math.max(0.0, stretchExpected - bytes) / (bytes / seconds) * 1000.0)
                        : 0;
            }
        }
        int percent = p.percent();
        switch (p.state()) {
            case STARTED -> {
                // Right after a seek the library still answers the old percent.
                if (percent >= 0 && percent <= 100) percentReached = bytes == 0 ? 0 : percent;
            }
            case COMPLETED -> percent = 100;
            case STOPPED -> percent = percentReached;
            default -> {}
        }
        int reached = p.state() == TranscodeSession.State.COMPLETED ? 100 : percentReached;
        return new Snapshot(p.state(), percent, bytes, expected, p.elapsedMillis(), speed, rate, eta, outTime(reached),
                p.restarts(), seekMillis, positionPercent(reached, p.state() == TranscodeSession.State.COMPLETED));
    }

    /**
     * The source time done of the source time to do, in percent: from the
     * last seek's position (the output's start) to the source's end. -1
     * when the duration is not known.
     */
    private int positionPercent(int percent, boolean completed) {
        if (!(durationSeconds > 0) || percent < 0) return -1;
        if (completed) return 100;
        double toDo = durationSeconds - Math.min(durationSeconds, stretchFromSeconds);
        if (toDo <= 0) return 100;
        double done = Math.min(toDo, Math.min(100, percent) / 100.0 * durationSeconds);
        return (int) Math.floor(done / toDo * 100.0 + 1e-9);
    }

    /**
     * The source position the output has reached: the library's percent is
     * the part of the whole source's estimate in the file, counted from the
     * position of the last seek. -1 when the duration is not known.
     */
    private long outTime(int percent) {
        if (!(durationSeconds > 0) || percent < 0) return -1;
        double seconds = Math.min(durationSeconds, stretchFromSeconds + Math.min(100, percent) / 100.0 * durationSeconds);
        return Math.round(seconds * 1000.0);
    }

    static String size(long bytes) {
        if (bytes < 0) return "?";
        if (bytes >= 1_000_000_000L) return String.format(Locale.ROOT, "%.2f GB", bytes / 1e9);
        return String.format(Locale.ROOT, "%.2f MB", bytes / 1e6);
    }

    /** "1.16 of ~2.71 MB", or with a unit each when they differ. */
    static String sizeAgainst(long bytes, long expected) {
        String a = size(bytes);
        String b = size(expected);
        if (a.length() > 3 && b.length() > 3 && a.endsWith(b.substring(b.length() - 3))) {
            return a.substring(0, a.length() - 3) + " of ~" + b;
        }
        return a + " of ~" + b;
    }

    /** m:ss.d, or h:mm:ss from an hour on. */
    static String clock(long millis) {
        if (millis < 0) return "-:--.-";
        long s = millis / 1000;
        if (s >= 3600) return String.format(Locale.ROOT, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
        return String.format(Locale.ROOT, "%d:%02d.%d", s / 60, s % 60, millis / 100 % 10);
    }

    static String speed(double speed) {
        if (Double.isNaN(speed)) return "?x";
        return String.format(Locale.ROOT, speed >= 10 ? "%.0fx" : "%.1fx", speed);
    }

    static String rate(double megabytesPerSecond) {
        if (Double.isNaN(megabytesPerSecond)) return "? MB/s";
        return String.format(Locale.ROOT, megabytesPerSecond >= 100 ? "%.0f MB/s" : "%.2f MB/s", megabytesPerSecond);
    }

    static String seconds(long millis) {
        return String.format(Locale.ROOT, "%.1f s", millis / 1000.0);
    }
}
