package com.oku.transcode.serve.streams;

import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.StandardOpenOption;

/**
 * The file a worker grows, as the server reads it: one channel, opened
 * again for each generation (a seek makes the file anew), and closed while
 * nobody reads it. Which bytes may be read is the worker's to say; this
 * only reads them.
 */
final class StreamFile {
    final File file;
    // Guarded by this.
    private FileChannel channel;
    private int generation = -1;

    StreamFile(File file) {
        this.file = file;
    }

    /** Reads at {@code pos} of the file as it is in {@code gen}; 0 while the file is not there. */
    int read(int gen, long pos, byte[] b, int off, int len) throws IOException {
        FileChannel ch = channelFor(gen);
        if (ch == null) return 0;
        return Math.max(ch.read(ByteBuffer.wrap(b, off, len), pos), 0);
    }

    private synchronized FileChannel channelFor(int gen) throws IOException {
        if (generation != gen || channel == null || !channel.isOpen()) {
            if (channel != null) channel.close();
            channel = null;
            if (!file.exists()) return null;
            channel = FileChannel.open(file.toPath(), StandardOpenOption.READ);
            generation = gen;
        }
        return channel;
    }

    synchronized void close() {
        if (channel == null) return;
        try {
            channel.close();
        } catch (IOException e) {
            // Read-only: nothing is lost.
        }
        channel = null;
    }

    /** Deletes the file; answers whether it is gone. */
    boolean delete() {
        close();
        return !file.exists() || file.delete();
    }
}
