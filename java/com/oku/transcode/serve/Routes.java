package com.oku.transcode.serve;

import com.sun.net.httpserver.HttpExchange;

import java.io.IOException;

/** A family of pages that the server hands a request to before its own ones. */
interface Routes {
    /**
     * Answers the request when {@code path} is one of these pages.
     *
     * @return false when it is not, and nothing was sent
     */
    boolean handle(HttpExchange x, String path, StreamServer.Outcome o) throws Refusal, IOException;
}
