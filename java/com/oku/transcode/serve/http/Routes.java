package com.oku.transcode.serve.http;

import com.oku.transcode.serve.Refusal;

import java.io.IOException;

/** A family of pages that the server hands a request to, in the order they were given. */
public interface Routes {
    /**
     * Answers the request when {@code path} is one of these pages.
     *
     * @return false when it is not, and nothing was sent
     */
    boolean handle(Exchange x, String path, Outcome o) throws Refusal, IOException;
}
