package com.oku.transcode.serve.http;

/** What one request came to, for its log line: the routes fill it in as they answer. */
public final class Outcome {
    /** The status sent, 0 while none has been. */
    public int status;
    /** The body's bytes sent. */
    public long bytes;
    /** What the log line says beside the figures (which stream, how it ended). */
    public String note = "";
    /** Whether the response is to be cut off ({@link Exchange#abort}) once the route returns. */
    public boolean abort;
}
