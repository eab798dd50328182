package com.oku.transcode;

import java.io.File;

/**
 * The process's transcoding session as an object: named results (a refused
 * call throws a {@link TranscodeException} carrying the code), a state, the
 * progress as a {@link Progress} value with the true 64-bit position, and the
 * growing file as an {@link java.io.InputStream}.
 *
 * <pre>
 * try (TranscodeSession session = TranscodeSession.create()) {
 *     session.configure(640, 480, 2000000, "in.mp4", "out.ts");
 *     session.start();
 *     TranscodedInputStream in = session.openStream(50);
 *     byte[] block = new byte[Transcoder.BLOCK_BYTES];
 *     for (int n; (n = in.read(block)) != -1; ) player.write(block, 0, n);
 *     MarkerFill.End end = in.end();   // how the stream ended
 * }
 * </pre>
 *
 * <p>There is one native session per process, so one open object at a time.
 * The calls are synchronized on the object; {@link #poll()} may come from
 * any thread.
 */
public final class TranscodeSession implements AutoCloseable {
    /** Where a session stands. */
    public enum State {
        /** Made; configure comes next. */
        CREATED,
        /** Configured; start may come. */
        CONFIGURED,
        /** Transcoding; the file grows. */
        STARTED,
        /** The stream ended with success (percent 101 and a marker fill); a seek starts it again. */
        COMPLETED,
        /** The stream ended with an error (percent -1 and a marker fill of the error's status). */
        FAILED,
        /** Stopped by the application; the file is closed, without a marker fill. Configure or start may come. */
        STOPPED,
        /** Closed: released. */
        CLOSED
    }

    /** How long stop waits for a start still in progress, in milliseconds. */
    public static final long START_WAIT_MILLIS = 5000;

    private static TranscodeSession open;  // guarded by TranscodeSession.class

    private State state = State.CREATED;
    private File destination;
    private OffsetTracker tracker = new OffsetTracker();
    private long startedAt;
    private Progress latest;

    private TranscodeSession() {}

    /**
     * Makes the process's session.
     *
     * @return the session, created
     * @throws TranscodeException    when the library cannot make it
     * @throws IllegalStateException when this process has one open already
     */
    public static TranscodeSession create() throws TranscodeException {
        synchronized (TranscodeSession.class) {
            if (open != null) throw new IllegalStateException("a session is open already; there is one per process");
            check("create", Transcoder.create());
            open = new TranscodeSession();
            return open;
        }
    }

    private static void check(String call, int code) throws TranscodeException {
        if (code != Transcoder.TC_OK) throw new TranscodeException(call, code);
    }

    private void ensureOpen() {
        if (state == State.CLOSED) throw new IllegalStateException("the session is closed");
    }

    /**
     * Where the session stands.
     *
     * @return the state
     */
    public synchronized State state() {
        return state;
    }

    /**
     * The destination of the last successful configure.
     *
     * @return the file, or null
     */
    public synchronized File destination() {
        return destination;
    }

    /**
     * Sets what start makes (setParam). Allowed when created, configured or
     * stopped.
     *
     * @param width       frame width: 1280x720, 854x480, 800x480, 720x480, 640x480, 424x240 or 320x240
     * @param height      frame height
     * @param bitrate     video bitrate in bit/s, {@link Transcoder#MIN_BITRATE}..{@link Transcoder#MAX_BITRATE}
     * @param source      the media file
     * @param destination the file the stream grows in (emptied by start)
     * @throws TranscodeException with {@link Result#RESOLUTION}, {@link Result#BITRATE}, {@link Result#MEDIA}
     *                            (a null path, or one of 256 bytes or more) or {@link Result#ERROR} (not now)
     */
    public synchronized void configure(int width, int height, int bitrate, String source, String destination)
            throws TranscodeException {
        ensureOpen();
        check("setParam", Transcoder.setParam(Transcoder.FORMAT_MPEG_TS, width, height, bitrate, source, destination));
        this.destination = new File(destination);
        if (state == State.CREATED) state = State.CONFIGURED;
    }

    /**
     * Empties the destination and starts the transcoding. Allowed when
     * configured or stopped.
     *
     * @throws TranscodeException with {@link Result#MEDIA} (the source), {@link Result#FILE} (the
     *                            destination) or {@link Result#ERROR}
     */
    public synchronized void start() throws TranscodeException {
        ensureOpen();
        int code = Transcoder.start();
        // The source and the service are both first used here; only the
        // client can tell the service's failure from a bad source.
        if (code != Transcoder.TC_OK) throw new TranscodeException("start", code, TranscoderService.startFailure());
        tracker = new OffsetTracker();
        startedAt = System.nanoTime();
        latest = null;
        state = State.STARTED;
    }

    /**
     * Polls the session: percent, sizes and state. Allowed until closed.
     *
     * @return the figures of this poll
     */
    public synchronized Progress poll() {
        ensureOpen();
        // The percent first: an offset read after a percent of 101 or -1 counts the marker fill.
        int percent = Transcoder.getTranscodingPercent();
        long offset = Transcoder.getTranscodingCurOffset();
        long total = Transcoder.getTranscodingTotalSize();
        long bytes;
        if (offset == Transcoder.TC_ERROR_NOT_CREATED) {
            bytes = tracker.position();
        } else {
            boolean known = destination != null && destination.isFile();
            long length = tracker.isDecrease(offset) && known ? destination.length() : -1;
            bytes = tracker.update(offset, length);
        }
        if (state == State.STARTED || state == State.COMPLETED || state == State.FAILED) {
            if (percent == Transcoder.PERCENT_FAILED) {
                state = State.FAILED;
            } else if (percent == Transcoder.PERCENT_COMPLETE) {
                state = State.COMPLETED;
            } else {
                state = State.STARTED;
            }
        }
        long expected = Progress.expectedFromTotal(total);
        if (expected < 0 && total >= Integer.MAX_VALUE && percent > 0 && percent <= 100) {
            expected = bytes * 100 / percent;
        }
        long elapsed = startedAt == 0 ? 0 : (System.nanoTime() - startedAt) / 1000000L;
        latest = new Progress(state, percent, bytes, expected, offset, total, tracker.restarts(), elapsed);
        return latest;
    }

    /**
     * The last poll, without polling again unless there was none since the start.
     *
     * @return the figures of the last poll
     */
    public synchronized Progress lastProgress() {
        return latest != null ? latest : poll();
    }

    /**
     * Restarts the stream from another position of the source: the file is
     * emptied and grows again from byte 0 ({@link Progress#restarts()} counts
     * it). Allowed when started or completed. The native call's byte argument
     * is only logged; 0 is passed.
     *
     * @param msec the position in the source, in milliseconds
     * @throws TranscodeException with {@link Result#ERROR} (not started, not seekable, negative
     *                            position, refused), {@link Result#FILE} or {@link Result#START_IN_PROGRESS}
     */
    public synchronized void seek(int msec) throws TranscodeException {
        ensureOpen();
        int code = Transcoder.seek(msec, 0L);
        // The last poll is of the file before the seek.
        latest = null;
        if (code == Transcoder.TC_OK) {
            tracker.restart();
            if (state == State.COMPLETED) state = State.STARTED;
            return;
        }
        // A seek refused after the file was emptied still restarts it.
        long offset = Transcoder.getTranscodingCurOffset();
        if (destination != null && offset != Transcoder.TC_ERROR_NOT_CREATED && tracker.isDecrease(offset)
                && destination.length() < tracker.position()) {
            tracker.restart();
        }
        throw new TranscodeException("seek", code);
    }

    /**
     * Stops the transcoding and closes the file, which keeps what was written
     * (no marker fill). Does nothing unless started, completed or failed:
     * what never started is not stopped. Right after start the library may
     * still be starting; stop waits for that, up to {@link #START_WAIT_MILLIS}.
     *
     * @throws TranscodeException with {@link Result#START_IN_PROGRESS} (still starting after the wait)
     *                            or {@link Result#ERROR}
     */
    public synchronized void stop() throws TranscodeException {
        ensureOpen();
        if (state != State.STARTED && state != State.COMPLETED && state != State.FAILED) return;
        long deadline = System.nanoTime() + START_WAIT_MILLIS * 1000000L;
        int code;
        while ((code = Transcoder.stop()) == Transcoder.TC_ERROR_NOT_STARTED && System.nanoTime() < deadline) {
            try {
                Thread.sleep(10);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                break;
            }
        }
        check("stop", code);
        state = State.STOPPED;
        latest = null;
    }

    /**
     * Stops the transcoding if it was started and releases the session.
     * Closing a closed session does nothing.
     *
     * @throws TranscodeException when stop or release refused; the session is closed all the same
     */
    @Override
    public synchronized void close() throws TranscodeException {
        if (state == State.CLOSED) return;
        TranscodeException failure = null;
        try {
            stop();
        } catch (TranscodeException e) {
            failure = e;
        }
        int released = Transcoder.release();
        state = State.CLOSED;
        synchronized (TranscodeSession.class) {
            if (open == this) open = null;
        }
        if (failure != null) throw failure;
        check("release", released);
    }

    /**
     * The growing file as a stream: whole blocks as they land, then the rest
     * at the end, up to and with the marker fill. Allowed once started.
     *
     * @param pollMillis how long to wait between polls while the file has no new block, in milliseconds
     * @return a stream from byte 0 of the file
     */
    public synchronized TranscodedInputStream openStream(long pollMillis) {
        ensureOpen();
        if (state == State.CREATED || state == State.CONFIGURED) throw new IllegalStateException("not started");
        return new TranscodedInputStream(new SessionFeed(this), pollMillis);
    }

    /** What the stream reads of the session. */
    private static final class SessionFeed implements TranscodedInputStream.Feed {
        private final TranscodeSession session;

        SessionFeed(TranscodeSession session) {
            this.session = session;
        }

        @Override
        public Progress poll() {
            return session.poll();
        }

        @Override
        public Progress latest() {
            return session.lastProgress();
        }

        @Override
        public File file() {
            return session.destination();
        }

        @Override
        public Object lock() {
            return session;
        }
    }
}
