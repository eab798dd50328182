package com.oku.transcode;

/** Progress values for the program's tests, which live in another package. */
public final class TestProgress {
    private TestProgress() {}

    public static Progress of(TranscodeSession.State state, int percent, long bytes, long expected, int restarts,
                              long elapsedMillis) {
        return new Progress(state, percent, bytes, expected, (int) bytes, 0, restarts, elapsedMillis);
    }
}
