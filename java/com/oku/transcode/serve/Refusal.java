package com.oku.transcode.serve;

import java.util.LinkedHashMap;
import java.util.Map;

/** A request that is answered with an error status and a one-line reason. */
final class Refusal extends Exception {
    private static final long serialVersionUID = 1L;

    final int status;
    /** Headers the answer carries beside the reason (416's Content-Range). */
    final Map<String, String> headers = new LinkedHashMap<>();

    Refusal(int status, String message) {
        super(message);
        this.status = status;
    }

    Refusal withHeader(String name, String value) {
        headers.put(name, value);
        return this;
    }
}
