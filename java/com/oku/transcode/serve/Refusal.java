package com.oku.transcode.serve;

import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.Map;

/** A request that is answered with an error status and a one-line reason. */
public final class Refusal extends Exception {
    private static final long serialVersionUID = 1L;

    /** The HTTP status the answer has. */
    public final int status;
    /** Headers the answer carries beside the reason (416's Content-Range). */
    private final Map<String, String> headers = new LinkedHashMap<>();

    public Refusal(int status, String message) {
        super(message);
        this.status = status;
    }

    /** Adds a header to the answer; answers this refusal. */
    public Refusal withHeader(String name, String value) {
        headers.put(name, value);
        return this;
    }

    /** The headers the answer carries, in the order added. */
    public Map<String, String> headers() {
        return Collections.unmodifiableMap(headers);
    }
}
