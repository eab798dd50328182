package com.oku.transcode.cli;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.RandomAccessFile;

/**
 * Follows the growing destination file and hands it on to a sink in whole
 * transcoding blocks, the last partial one only at the end.
 */
final class Follower implements AutoCloseable {
    static final int BLOCK_BYTES = 26320;

    /** Where the blocks go; a file sink starts again empty after a seek. */
    static final class Sink implements AutoCloseable {
        private final OutputStream out;
        private final String path;
        private final boolean owned;

        private Sink(OutputStream out, String path, boolean owned) {
            this.out = out;
            this.path = path;
            this.owned = owned;
        }

        static Sink none() { return new Sink(null, null, false); }
        static Sink of(OutputStream out, boolean owned) { return new Sink(out, null, owned); }
        static Sink file(String path) throws IOException { return new Sink(new FileOutputStream(path), path, true); }

        Sink restarted() throws IOException {
            if (path == null) return this;
            out.close();
            return file(path);
        }

        void write(byte[] data, int length) throws IOException {
            if (out != null) out.write(data, 0, length);
        }

        @Override
        public void close() throws IOException {
            if (out == null) return;
            out.flush();
            if (owned) out.close();
        }
    }

    private final String path;
    private final RandomAccessFile file;
    private final byte[] block = new byte[BLOCK_BYTES];
    private Sink sink;
    private long handedOn;

    Follower(String path, Sink sink) throws IOException {
        this.path = path;
        this.sink = sink;
        // The session has opened (and emptied) the file by now.
        this.file = new RandomAccessFile(path, "r");
    }

    String path() { return path; }

    /** Hands on every whole block below the session's current offset. */
    void handOnBlocks(long offset) throws IOException {
        while (handedOn + BLOCK_BYTES <= offset) {
            file.seek(handedOn);
            file.readFully(block);
            sink.write(block, BLOCK_BYTES);
            handedOn += BLOCK_BYTES;
        }
    }

    /** Hands on what is left of the finished file; answers its length. */
    long handOnRest() throws IOException {
        long length = file.length();
        handOnBlocks(length);
        int rest = (int) (length - handedOn);
        if (rest > 0) {
            file.seek(handedOn);
            file.readFully(block, 0, rest);
            sink.write(block, rest);
            handedOn += rest;
        }
        return length;
    }

    void restart() throws IOException {
        handedOn = 0;
        sink = sink.restarted();
    }

    @Override
    public void close() throws IOException {
        try {
            sink.close();
        } finally {
            file.close();
        }
    }
}
