package com.oku.transcode.serve.streams;

import java.io.IOException;

/**
 * One stream as its readers see it: the file a worker grows, and where it
 * stands. A seek empties the file and grows it again from the new position;
 * each such restart begins a new generation. Bytes counted by a snapshot are
 * in the file for as long as the snapshot's generation is current, and
 * {@link #read} answers only bytes of the generation asked for.
 */
public interface StreamFeed {
    /**
     * Where the stream stands, as one consistent set of figures.
     *
     * @param generation  0 from the start, one more at each seek
     * @param startMillis the source position this generation's output begins at (0 from the start)
     * @param bytes       bytes in the file so far, marker fill included
     * @param percent     how much of the source is done, 0..100 (100 once done; -1 failed)
     * @param state       "starting", "running", "done", "failed" or "stopped"
     * @param status      the end status (MARKER_STATUS_...) once ended, null before or when unknown
     * @param dataBytes   once ended with a marker fill: the stream's bytes before it; -1 otherwise
     * @param error       why it failed, in words (a worker that died, a refused call), null otherwise
     */
    record Snapshot(int generation, int startMillis, long bytes, int percent, String state, String status,
                    long dataBytes, String error) {
        /** Nothing more will be written to this generation. */
        public boolean ended() {
            return !state.equals("starting") && !state.equals("running");
        }
    }

    /** The stream's name among the server's streams (a response header, /status). */
    String id();

    /** The source's duration in seconds, 0 when it cannot be read. */
    double durationSeconds();

    /** The newest figures, without waiting. */
    Snapshot snapshot();

    /**
     * Waits until the figures differ from {@code seen} (or the stream has
     * ended), at most {@code timeoutMillis}; answers the newest.
     */
    Snapshot await(Snapshot seen, long timeoutMillis) throws InterruptedException;

    /**
     * Reads up to {@code len} bytes at {@code pos} of the file as it is in
     * {@code generation}. Counts as someone reading the stream (for the idle
     * stop).
     *
     * @return the bytes read, 0 when none are there yet, -1 when that
     *         generation is gone (a seek came since)
     */
    int read(int generation, long pos, byte[] b, int off, int len) throws IOException;
}
