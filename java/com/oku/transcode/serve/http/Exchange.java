package com.oku.transcode.serve.http;

import java.io.IOException;
import java.io.OutputStream;
import java.net.InetSocketAddress;

/**
 * One request and its response, as the routes see them: what they read of
 * the request, the headers and length they answer with, the body. The HTTP
 * server behind it is the adapter's business; no route knows which one it is.
 *
 * <p>A route sets its headers, then calls {@link #respond} once, then writes
 * {@link #body()} (not for a HEAD). A response that cannot be finished (a
 * stream that failed after its status line went) is {@linkplain #abort
 * aborted}: the client sees an incomplete transfer rather than a short body
 * that looks whole.
 */
public interface Exchange {
    /** {@link #respond}'s length for a body of unknown length, sent as it comes (chunked). */
    long STREAMED = -1;

    /** The request's method as sent ({@code GET}, {@code HEAD}, ...). */
    String method();

    /** The request target's path, not %-decoded. */
    String rawPath();

    /** The request target's query, not %-decoded; null when it has none. */
    String rawQuery();

    /** The first value of the request header {@code name}, its name matched whatever its case; null when absent. */
    String requestHeader(String name);

    /** Sets the response header {@code name} (replacing its values); the name is sent in the case given where the server keeps it. */
    void setHeader(String name, String value);

    /** Adds a value to the response header {@code name}. */
    void addHeader(String name, String value);

    /**
     * Sends the status line and the headers set so far.
     *
     * @param length the body's length in bytes (0: no body, {@code Content-Length: 0}), or {@link #STREAMED}.
     *               For a HEAD the headers say what the GET's body would be ({@code Content-Length} or
     *               {@code Transfer-Encoding: chunked}) and no body goes; a status without a body
     *               (1xx, 204, 304) says no length at all.
     */
    void respond(int status, long length) throws IOException;

    /** The response's body, after {@link #respond}; closing it ends the response. */
    OutputStream body() throws IOException;

    /** The client's address, null when not known. */
    InetSocketAddress peer();

    /**
     * Ends the response without its proper end once the route has returned:
     * the connection closes without the last chunk (or short of the length
     * said).
     */
    void abort();

    /** Whether the request is a HEAD: the response's headers without its body. */
    default boolean isHead() {
        return method().equals("HEAD");
    }
}
