package com.oku.transcode;

import java.io.EOFException;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.RandomAccessFile;

/**
 * The destination file of a session as it grows: hands on whole blocks
 * ({@link Transcoder#BLOCK_BYTES}) as they land, waits for the next one,
 * starts again from byte 0 when the file does (a seek: see
 * {@link #setRestartListener}), and ends after the marker fill, whose status
 * {@link #end()} then tells. After a stop it ends with the last byte the
 * file holds. Made by {@link TranscodeSession#openStream(long)}, or by
 * {@link #follow(Feed, long)} over a poller shared by several streams.
 *
 * <p>A read never returns bytes from both sides of a restart. Not for use by
 * several threads at once.
 */
public final class TranscodedInputStream extends InputStream {
    /**
     * What the stream follows: the session itself ({@link TranscodeSession#openStream(long)}), or
     * one poller that polls the session for several streams ({@link #follow(Feed, long)}).
     */
    public interface Feed {
        /**
         * Figures at least as new as {@link #latest()}: a poll now, or, for a shared
         * poller, its next figures. May wait for them; the stream calls it outside {@link #lock()}.
         *
         * @return the figures
         */
        Progress poll();

        /**
         * The last figures, without waiting.
         *
         * @return the figures
         */
        Progress latest();

        /**
         * The file that grows.
         *
         * @return the session's destination
         */
        File file();

        /**
         * Held while a block is read, so that no restart comes in between: whoever
         * empties the file (a seek) holds it too.
         *
         * @return the lock
         */
        Object lock();
    }

    /** Told when the file has started again from byte 0. */
    public interface RestartListener {
        /**
         * Called inside a read, before the first byte of the restarted stream is handed on.
         *
         * @param restarts how many restarts there have been since the start
         * @throws IOException to fail the read that found the restart
         */
        void restarted(int restarts) throws IOException;
    }

    private static final int BLOCK = Transcoder.BLOCK_BYTES;

    private final Feed feed;
    private final long pollMillis;
    private final byte[] block = new byte[BLOCK];
    private RandomAccessFile file;
    private RestartListener listener;
    private int restarts;
    private int blockAt;
    private int blockLength;
    private long position;     // bytes of the file read into the block so far
    private boolean ended;
    private boolean closed;
    private MarkerFill.End end;

    TranscodedInputStream(Feed feed, long pollMillis) {
        if (pollMillis < 1) throw new IllegalArgumentException("pollMillis must be 1 or more");
        this.feed = feed;
        this.pollMillis = pollMillis;
        this.restarts = feed.latest().restarts();
    }

    /**
     * A stream over another feed than the session's own: for several streams of one
     * session, each waiting for the figures of one poller instead of polling itself.
     *
     * @param feed       what the stream follows
     * @param pollMillis how long to wait before asking the feed again while the file has no new block
     * @return a stream from byte 0 of the file
     */
    public static TranscodedInputStream follow(Feed feed, long pollMillis) {
        if (feed == null) throw new NullPointerException("feed");
        return new TranscodedInputStream(feed, pollMillis);
    }

    /**
     * Sets who is told of restarts.
     *
     * @param listener the one told, or null for nobody
     */
    public void setRestartListener(RestartListener listener) {
        this.listener = listener;
    }

    /**
     * How far the stream is in the current file.
     *
     * @return bytes handed on since the start or the last restart
     */
    public long position() {
        return position - (blockLength - blockAt);
    }

    /**
     * How the stream ended, once {@link #read()} has answered -1: the marker
     * fill's status and the stream data before it; null while not ended, and
     * for a file that ends without a fill (after a stop, or a fill that
     * could not be written).
     *
     * @return the end, or null
     */
    public MarkerFill.End end() {
        return end;
    }

    /**
     * Whether the end has been reached.
     *
     * @return true once every byte up to the end has been handed on
     */
    public boolean isEnded() {
        return ended && blockAt == blockLength;
    }

    @Override
    public int read() throws IOException {
        byte[] one = new byte[1];
        return read(one, 0, 1) == -1 ? -1 : one[0] & 0xFF;
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
        if (off < 0 || len < 0 || len > b.length - off) throw new IndexOutOfBoundsException();
        if (closed) throw new IOException("stream closed");
        if (len == 0) return 0;
        while (blockAt == blockLength) {
            if (ended) return -1;
            fill();
        }
        int n = Math.min(len, blockLength - blockAt);
        System.arraycopy(block, blockAt, b, off, n);
        blockAt += n;
        return n;
    }

    /**
     * Bytes that can be read without waiting, as of the last poll. A restart
     * seen in that poll is taken here (and the listener told), so that a
     * caller that reads only what is available follows seeks too.
     */
    @Override
    public int available() throws IOException {
        if (closed) throw new IOException("stream closed");
        int inBlock = blockLength - blockAt;
        if (inBlock > 0 || ended) return inBlock;
        synchronized (feed.lock()) {
            Progress p = feed.latest();
            if (p.restarts() != restarts) restart(p.restarts());
            long landed = isFinal(p) ? limit(p) - position : (p.bytes() - position) / BLOCK * BLOCK;
            return (int) Math.max(0, Math.min(Integer.MAX_VALUE, landed));
        }
    }

    private static boolean isFinal(Progress p) {
        return p.isEnded() || p.state() == TranscodeSession.State.STOPPED;
    }

    private long limit(Progress p) throws IOException {
        // A stopped session has closed the file: all of it is final.
        return p.state() == TranscodeSession.State.STOPPED ? openFile().length() : p.bytes();
    }

    /** Reads the next block, or finds the end, or the restart; waits for growth. */
    private void fill() throws IOException {
        for (;;) {
            synchronized (feed.lock()) {
                Progress p = feed.latest();
                if (p.restarts() != restarts) {
                    restart(p.restarts());
                    return;
                }
                boolean last = isFinal(p);
                long limit = last ? limit(p) : p.bytes();
                long whole = last ? limit - position : (limit - position) / BLOCK * BLOCK;
                if (whole > 0) {
                    readBlock((int) Math.min(BLOCK, whole));
                    return;
                }
                if (last) {
                    ended = true;
                    end = MarkerFill.read(openFile(), position);
                    return;
                }
            }
            try {
                Thread.sleep(pollMillis);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new InterruptedIOException("interrupted while waiting for the file to grow");
            }
            feed.poll();
        }
    }

    private void readBlock(int length) throws IOException {
        RandomAccessFile in = openFile();
        in.seek(position);
        try {
            in.readFully(block, 0, length);
        } catch (EOFException e) {
            throw new IOException(feed.file() + " holds fewer bytes than the session reports (" + position + " + "
                    + length + ")", e);
        }
        blockAt = 0;
        blockLength = length;
        position += length;
    }

    private void restart(int now) throws IOException {
        restarts = now;
        position = 0;
        blockAt = blockLength = 0;
        // Opened again: the session may have made the file anew.
        closeFile();
        if (listener != null) listener.restarted(now);
    }

    private RandomAccessFile openFile() throws IOException {
        if (file == null) file = new RandomAccessFile(feed.file(), "r");
        return file;
    }

    private void closeFile() throws IOException {
        if (file != null) {
            RandomAccessFile f = file;
            file = null;
            f.close();
        }
    }

    @Override
    public void close() throws IOException {
        closed = true;
        closeFile();
    }
}
