package com.oku.transcode.serve.streams;

import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;

/**
 * One viewer of a source (a page, a player's playlist): the stream it
 * watches. A viewer's seek moves only what it watches: the stream is sought
 * in place when nobody else watches it, else the viewer gets a stream of its
 * own. A viewer never sees a seek it did not ask for.
 */
public interface Viewer {
    /** The viewer's name, unguessable (it is part of its URLs). */
    String id();

    Source source();

    int width();

    int height();

    int bitrate();

    /** The source's duration, known without a stream (NaN when it cannot be read). */
    double durationSeconds();

    /**
     * The stream the viewer watches, started when there is none (a new
     * viewer's, or one stopped for idleness).
     *
     * @throws Refusal 503 with Retry-After when as many streams run as may
     */
    StreamFeed feed() throws Refusal;

    /**
     * Moves the viewer to {@code msec} of the source; answers once the
     * stream it now watches has begun a generation from there.
     *
     * @throws Refusal 400 beyond the source's end, 503 when a stream of its
     *                 own is needed and as many run as may, 409 when the
     *                 stream cannot seek (it failed)
     */
    StreamFeed seek(int msec) throws Refusal;
}
