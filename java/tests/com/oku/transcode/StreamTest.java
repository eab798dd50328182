package com.oku.transcode;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.file.Files;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The growing-file stream against a file that a writer thread grows, empties
 * and ends as the session does, with the polls it would answer.
 */
public final class StreamTest {
    static final int BLOCK = Transcoder.BLOCK_BYTES;

    /** The session as the stream sees it: a file and the figures of the last poll. */
    static final class FakeFeed implements TranscodedInputStream.Feed {
        final File file;
        final Object lock = new Object();
        volatile Progress latest;
        final AtomicInteger polls = new AtomicInteger();

        FakeFeed(File file) {
            this.file = file;
            publish(TranscodeSession.State.STARTED, 0, 0);
        }

        void publish(TranscodeSession.State state, long bytes, int restarts) {
            int percent = state == TranscodeSession.State.FAILED ? -1
                    : state == TranscodeSession.State.STARTED ? 50 : 101;
            latest = new Progress(state, percent, bytes, 10L * BLOCK, (int) bytes, 0, restarts, 0);
        }

        @Override
        public Progress poll() {
            polls.incrementAndGet();
            return latest;
        }

        @Override
        public Progress latest() {
            return latest;
        }

        @Override
        public File file() {
            return file;
        }

        @Override
        public Object lock() {
            return lock;
        }

        /** Whole blocks below the last published figure, or everything once final. */
        long mayHandOn() {
            Progress p = latest;
            if (p.state() != TranscodeSession.State.STARTED) return Long.MAX_VALUE;
            return p.bytes() / BLOCK * BLOCK;
        }
    }

    static byte[] bytes(int length, int seed) {
        byte[] b = new byte[length];
        for (int i = 0; i < length; i++) b[i] = (byte) (i * 31 + seed);
        // Whole packets with a sync byte, as the stream is.
        for (int i = 0; i < length; i += Transcoder.TS_PACKET_BYTES) b[i] = 0x47;
        return b;
    }

    static void append(RandomAccessFile f, byte[] data) throws IOException {
        f.seek(f.length());
        f.write(data);
    }

    static void pause(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            throw new RuntimeException(e);
        }
    }

    /** What a reader collects; a restart empties it, as a file sink does. */
    static final class Reader {
        final ByteArrayOutputStream got = new ByteArrayOutputStream();
        final TranscodedInputStream in;
        final FakeFeed feed;
        int restarts;
        boolean onlyLanded = true;

        Reader(TranscodedInputStream in, FakeFeed feed) {
            this.in = in;
            this.feed = feed;
            in.setRestartListener(n -> {
                restarts = n;
                got.reset();
            });
        }

        void readAll(int chunk) throws IOException {
            byte[] buf = new byte[chunk];
            for (int n; (n = in.read(buf, 0, buf.length)) != -1; ) {
                got.write(buf, 0, n);
                if (in.position() > feed.mayHandOn()) onlyLanded = false;
            }
        }
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("StreamTest", 60);
        File dir = new File(args[0]);
        dir.mkdirs();

        // Grows in whole buffers and a short one, restarts (a seek), grows again and ends with success.
        File file = new File(dir, "grows.ts");
        Files.deleteIfExists(file.toPath());
        file.createNewFile();
        FakeFeed feed = new FakeFeed(file);
        byte[] first = bytes(3 * BLOCK + 10 * 188, 1);
        byte[] second = bytes(2 * BLOCK + 20 * 188, 2);
        byte[] fillOk = MarkerFillTest.fill(Transcoder.MARKER_STATUS_OK);
        long[] firstLanded = {0};
        Thread writer = new Thread(() -> {
            try (RandomAccessFile f = new RandomAccessFile(file, "rw")) {
                pause(100);
                long written = 0;
                for (int at = 0; at < first.length; at += BLOCK) {
                    int n = Math.min(BLOCK, first.length - at);
                    append(f, Arrays.copyOfRange(first, at, at + n));
                    written += n;
                    if (firstLanded[0] == 0) firstLanded[0] = System.nanoTime();
                    feed.publish(TranscodeSession.State.STARTED, written, 0);
                    pause(30);
                }
                synchronized (feed.lock) {
                    f.setLength(0);
                    feed.publish(TranscodeSession.State.STARTED, 0, 1);
                }
                pause(50);
                written = 0;
                for (int at = 0; at < second.length; at += BLOCK) {
                    int n = Math.min(BLOCK, second.length - at);
                    append(f, Arrays.copyOfRange(second, at, at + n));
                    written += n;
                    feed.publish(TranscodeSession.State.STARTED, written, 1);
                    pause(30);
                }
                append(f, fillOk);
                feed.publish(TranscodeSession.State.COMPLETED, written + fillOk.length, 1);
            } catch (IOException e) {
                throw new RuntimeException(e);
            }
        });
        TranscodedInputStream in = new TranscodedInputStream(feed, 5);
        Reader reader = new Reader(in, feed);
        long began = System.nanoTime();
        writer.start();
        byte[] one = new byte[1];
        int firstByte = in.read(one, 0, 1);
        c.that(firstByte == 1 && firstLanded[0] != 0 && firstLanded[0] - began > 50_000_000L,
                "the first read waits for the first block to land");
        reader.got.write(one, 0, 1);
        reader.readAll(7000);
        writer.join();
        byte[] expected = new byte[second.length + fillOk.length];
        System.arraycopy(second, 0, expected, 0, second.length);
        System.arraycopy(fillOk, 0, expected, second.length, fillOk.length);
        c.that(Arrays.equals(expected, reader.got.toByteArray()),
                "what was handed on since the restart is the restarted file, fill included ("
                        + reader.got.size() + " of " + expected.length + " bytes)");
        c.that(Arrays.equals(expected, Files.readAllBytes(file.toPath())), "and the file holds just that");
        c.that(reader.onlyLanded, "only whole blocks that had landed were handed on before the end");
        c.equal(1, reader.restarts, "the listener was told of the one restart");
        MarkerFill.End end = in.end();
        c.that(end != null && end.isSuccess() && end.dataBytes() == second.length,
                "the stream ends with the fill's status: " + end);
        c.that(in.isEnded() && in.read() == -1 && in.available() == 0, "and stays ended");
        c.that(feed.polls.get() > 0, "it polled while it waited (" + feed.polls.get() + " polls)");
        in.close();
        try {
            in.read();
            c.that(false, "a read after close fails");
        } catch (IOException e) {
            c.that(true, "a read after close fails: " + e.getMessage());
        }

        // An error: a fill, then one more for a buffer after it; the stream ends after the first.
        File failedFile = new File(dir, "failed.ts");
        byte[] data = bytes(2 * BLOCK, 3);
        byte[] fillDrm = MarkerFillTest.fill(Transcoder.MARKER_STATUS_DRM_PLAYING);
        Files.write(failedFile.toPath(), data);
        FakeFeed failedFeed = new FakeFeed(failedFile);
        failedFeed.publish(TranscodeSession.State.STARTED, data.length, 0);
        TranscodedInputStream failedIn = new TranscodedInputStream(failedFeed, 5);
        c.equal(2 * BLOCK, failedIn.available(), "two landed blocks are available without waiting");
        try (RandomAccessFile f = new RandomAccessFile(failedFile, "rw")) {
            append(f, fillDrm);
            failedFeed.publish(TranscodeSession.State.FAILED, data.length + fillDrm.length, 0);
            append(f, fillDrm);
        }
        Reader failedReader = new Reader(failedIn, failedFeed);
        failedReader.readAll(BLOCK);
        c.equal(data.length + fillDrm.length, failedReader.got.size(), "after an error it ends after the first fill");
        MarkerFill.End failedEnd = failedIn.end();
        c.that(failedEnd != null && failedEnd.status() == Transcoder.MARKER_STATUS_DRM_PLAYING && failedEnd.fills() == 1,
                "with the error's status: " + failedEnd);

        // A stop: no fill; everything the closed file holds, even past the last poll.
        File stoppedFile = new File(dir, "stopped.ts");
        byte[] partial = bytes(2 * BLOCK + 30 * 188, 4);
        Files.write(stoppedFile.toPath(), partial);
        FakeFeed stoppedFeed = new FakeFeed(stoppedFile);
        stoppedFeed.publish(TranscodeSession.State.STOPPED, 2 * BLOCK, 0);
        TranscodedInputStream stoppedIn = new TranscodedInputStream(stoppedFeed, 5);
        Reader stoppedReader = new Reader(stoppedIn, stoppedFeed);
        stoppedReader.readAll(999);
        c.that(Arrays.equals(partial, stoppedReader.got.toByteArray()), "after a stop, the whole file and no more");
        c.equal(null, stoppedIn.end(), "and no end status: the file has no fill");

        // A restart seen by available(), for a reader that only takes what is there.
        File restartFile = new File(dir, "restart.ts");
        Files.write(restartFile.toPath(), bytes(BLOCK, 5));
        FakeFeed restartFeed = new FakeFeed(restartFile);
        restartFeed.publish(TranscodeSession.State.STARTED, BLOCK, 0);
        TranscodedInputStream restartIn = new TranscodedInputStream(restartFeed, 5);
        Reader restartReader = new Reader(restartIn, restartFeed);
        byte[] buf = new byte[BLOCK];
        c.equal(BLOCK, restartIn.read(buf), "a block");
        byte[] fresh = bytes(BLOCK, 6);
        Files.write(restartFile.toPath(), fresh);
        restartFeed.publish(TranscodeSession.State.STARTED, BLOCK, 1);
        c.equal(BLOCK, restartIn.available(), "after a restart, the new file's block is available");
        c.equal(1, restartReader.restarts, "and available() told the listener of the restart");
        c.that(restartIn.read(buf) == BLOCK && Arrays.equals(fresh, buf), "the next read is the new file's first block");
        c.finish();
    }
}
