package com.oku.transcode.cli;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;

/** Where the blocks go; a file sink starts again empty when the stream restarts. */
final class Sink implements AutoCloseable {
    private OutputStream out;
    private final String path;
    private final boolean owned;

    private Sink(OutputStream out, String path, boolean owned) {
        this.out = out;
        this.path = path;
        this.owned = owned;
    }

    /** No sink (null), stdout ("-") or a file. */
    static Sink open(String name) throws IOException {
        if (name == null) return new Sink(null, null, false);
        // Straight to the descriptor: System.out would swallow a broken pipe.
        if (name.equals("-")) return new Sink(new FileOutputStream(FileDescriptor.out), null, false);
        return new Sink(new FileOutputStream(name), name, true);
    }

    /** Something takes the blocks: without a sink the stream is not read back at all. */
    boolean takes() {
        return out != null;
    }

    void restart() throws IOException {
        if (path == null) return;
        out.close();
        out = new FileOutputStream(path);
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
