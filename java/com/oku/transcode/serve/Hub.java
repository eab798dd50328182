package com.oku.transcode.serve;

import com.oku.transcode.MarkerFill;
import com.oku.transcode.Progress;
import com.oku.transcode.TranscodeException;
import com.oku.transcode.TranscodeSession;
import com.oku.transcode.TranscodedInputStream;
import com.oku.transcode.Transcoder;

import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;

/**
 * One session and the file it grows, shared by every response that streams
 * it. The server's poller polls the session and publishes the figures here;
 * each response's stream waits for them instead of polling the library
 * itself. Once the session is closed (replaced by another) the last figures
 * stay, so responses still reading the finished file go on from it.
 *
 * <p>Lock order: the server's control lock, then the hub's lock, then the
 * session's own monitor. Whoever empties the file (a seek) holds the hub's
 * lock, which each stream holds while it reads a block.
 */
final class Hub {
    /** How long a stream waits for new figures before it looks at the old ones again. */
    private static final long WAIT_MILLIS = 1000;

    final Source source;
    final int width;
    final int height;
    final int bitrate;
    final File file;

    private final Object lock = new Object();
    private TranscodeSession session;      // guarded by lock; null once closed
    private volatile Progress latest;
    private volatile MarkerFill.End end;   // the marker fill, once the figures are final
    private volatile int seekMillis = -1;
    private volatile int seeks;            // written under lock, before the session is asked to seek
    private volatile boolean discarded;    // no longer the server's current stream
    private int readers;                   // guarded by lock
    private long idleSince;                // guarded by lock: nanoTime when the last reader left

    Hub(Source source, int width, int height, int bitrate, File file, TranscodeSession session) {
        this.source = source;
        this.width = width;
        this.height = height;
        this.bitrate = bitrate;
        this.file = file;
        this.session = session;
        this.latest = session.poll();
        this.idleSince = System.nanoTime();
    }

    String size() {
        return width + "x" + height;
    }

    /**
     * What one response's stream follows: the hub's figures, and a wait for
     * figures that this stream has not looked at yet. Each stream has its
     * own, so that figures published while it slept are taken at once.
     */
    private final class View implements TranscodedInputStream.Feed {
        private Progress seen;

        @Override
        public Progress poll() {
            synchronized (lock) {
                if (session == null && !isFinal(latest)) {
                    // Closed before its figures were final (a stop that failed): nothing more will come.
                    throw new UncheckedIOException(new IOException("the session was closed before the stream ended"));
                }
                long deadline = System.nanoTime() + WAIT_MILLIS * 1_000_000L;
                try {
                    while (latest == seen && session != null && !isFinal(latest)) {
                        long left = (deadline - System.nanoTime()) / 1_000_000L;
                        if (left <= 0) break;
                        lock.wait(left);
                    }
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                return seen = latest;
            }
        }

        @Override
        public Progress latest() {
            return seen = Hub.this.latest;
        }

        @Override
        public File file() {
            return file;
        }

        @Override
        public Object lock() {
            return lock;
        }
    }

    Progress latest() {
        return latest;
    }

    static boolean isFinal(Progress p) {
        return p.isEnded() || p.state() == TranscodeSession.State.STOPPED;
    }

    MarkerFill.End end() {
        return end;
    }

    int seekMillis() {
        return seekMillis;
    }

    boolean isLive() {
        synchronized (lock) {
            return session != null;
        }
    }

    /** Running: started, not ended, not stopped; its session open. */
    boolean isRunning() {
        synchronized (lock) {
            return session != null && latest.state() == TranscodeSession.State.STARTED;
        }
    }

    /** Ended with success: the file is whole and final. */
    boolean isDone() {
        Progress p = latest;
        MarkerFill.End e = end;
        return p.state() == TranscodeSession.State.COMPLETED && e != null && e.isSuccess();
    }

    /** Whether the poller has work here: a live session whose figures can still change. */
    boolean needsPolling() {
        synchronized (lock) {
            return session != null && latest.state() == TranscodeSession.State.STARTED;
        }
    }

    /** One poll by the poller; publishes the figures when anything a reader cares about changed. */
    void pollNow() {
        synchronized (lock) {
            if (session == null) return;
            publish(session.poll());
        }
    }

    private void publish(Progress p) {
        // lock held
        Progress before = latest;
        boolean changed = before == null || p.state() != before.state() || p.percent() != before.percent()
                || p.bytes() != before.bytes() || p.restarts() != before.restarts()
                || p.expectedBytes() != before.expectedBytes();
        if (!changed) return;
        if (before != null && p.restarts() != before.restarts()) end = null;
        if (p.isEnded() && end == null) {
            try {
                end = MarkerFill.read(file);
            } catch (IOException e) {
                end = null;
            }
        }
        latest = p;
        lock.notifyAll();
    }

    /**
     * Seeks the session and opens a stream of the new position, in one step
     * under the lock: no block of the old position is read after the file
     * was emptied, and the new stream counts from the restart.
     */
    TranscodedInputStream seekAndFollow(int msec, long pollMillis) throws TranscodeException {
        synchronized (lock) {
            if (session == null) throw new IllegalStateException("closed");
            long deadline = System.nanoTime() + TranscodeSession.START_WAIT_MILLIS * 1_000_000L;
            // The file may be emptied from here on: readers of it as a whole stream stop.
            seeks++;
            for (;;) {
                try {
                    session.seek(msec);
                    break;
                } catch (TranscodeException e) {
                    // Right after a start the library may still be starting.
                    if (e.code() != Transcoder.TC_ERROR_NOT_STARTED || System.nanoTime() > deadline) {
                        publish(session.poll());
                        throw e;
                    }
                }
                try {
                    lock.wait(10);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    throw new TranscodeException("seek", Transcoder.TC_ERROR_NOT_STARTED);
                }
            }
            seekMillis = msec;
            end = null;
            publish(session.poll());
            readers++;
            return TranscodedInputStream.follow(new View(), pollMillis);
        }
    }

    /** How many seeks were asked of this stream: a reader of the finished file compares it. */
    int seeks() {
        return seeks;
    }

    /**
     * Reads the finished file at {@code pos} for a response that took it as
     * whole when {@link #seeks()} was {@code seeksSeen}. Under the lock a seek
     * takes before it asks the session, so nothing read here comes from a
     * file being emptied.
     *
     * @throws StreamServer.Restarted when a seek came since
     */
    int readAt(java.io.RandomAccessFile f, int seeksSeen, long pos, byte[] b, int len) throws IOException {
        synchronized (lock) {
            if (seeks != seeksSeen) throw new StreamServer.Restarted();
            f.seek(pos);
            return f.read(b, 0, len);
        }
    }

    /** Opens a stream from byte 0 of the file as it stands, counted as a reader. */
    TranscodedInputStream follow(long pollMillis) {
        synchronized (lock) {
            readers++;
            return TranscodedInputStream.follow(new View(), pollMillis);
        }
    }

    /** A response stopped reading. Answers true when the file may go: discarded and nobody reads it. */
    boolean leave() {
        synchronized (lock) {
            readers--;
            if (readers == 0) idleSince = System.nanoTime();
            return discarded && readers == 0;
        }
    }

    /** No longer the server's stream. Answers true when the file may go now (nobody reads it). */
    boolean discard() {
        synchronized (lock) {
            discarded = true;
            return readers == 0;
        }
    }

    /** Nanoseconds since the last reader left, or 0 while somebody reads. */
    long idleNanos() {
        synchronized (lock) {
            return readers > 0 ? 0 : System.nanoTime() - idleSince;
        }
    }

    /** Stops the transcoding (no reader for too long); the file keeps what was written. */
    void stop() throws TranscodeException {
        synchronized (lock) {
            if (session == null) return;
            try {
                session.stop();
            } finally {
                publish(session.poll());
            }
        }
    }

    /**
     * Closes the session for good: stops what still runs and releases it.
     * The figures stay as they were, so that readers of a finished file end
     * it; readers of an unfinished one end with what the file holds.
     */
    void closeSession() throws TranscodeException {
        synchronized (lock) {
            TranscodeSession s = session;
            if (s == null) return;
            try {
                if (!isFinal(latest)) {
                    s.stop();
                    publish(s.poll());
                }
            } finally {
                session = null;
                lock.notifyAll();
                s.close();
            }
        }
    }
}
