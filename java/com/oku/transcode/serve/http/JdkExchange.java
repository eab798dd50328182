package com.oku.transcode.serve.http;

import com.sun.net.httpserver.HttpExchange;

import java.io.IOException;
import java.io.OutputStream;
import java.net.InetSocketAddress;

/**
 * An {@link Exchange} on the JDK's server. Its header names are sent as the
 * JDK spells them (the first letter upper case, the rest lower).
 */
final class JdkExchange implements Exchange {
    private final HttpExchange x;
    private boolean aborted;

    JdkExchange(HttpExchange x) {
        this.x = x;
    }

    @Override
    public String method() {
        return x.getRequestMethod();
    }

    @Override
    public String rawPath() {
        return x.getRequestURI().getRawPath();
    }

    @Override
    public String rawQuery() {
        return x.getRequestURI().getRawQuery();
    }

    @Override
    public String requestHeader(String name) {
        return x.getRequestHeaders().getFirst(name);
    }

    @Override
    public void setHeader(String name, String value) {
        x.getResponseHeaders().set(name, value);
    }

    @Override
    public void addHeader(String name, String value) {
        x.getResponseHeaders().add(name, value);
    }

    @Override
    public void respond(int status, long length) throws IOException {
        if ((status >= 100 && status < 200) || status == 204 || status == 304) {
            x.sendResponseHeaders(status, -1);
            return;
        }
        if (isHead()) {
            // The JDK's server says no length of its own for a HEAD: the GET's is set here.
            if (length >= 0) setHeader("Content-Length", String.valueOf(length));
            else setHeader("Transfer-Encoding", "chunked");
            x.sendResponseHeaders(status, -1);
            return;
        }
        // The JDK's server takes 0 for chunks and -1 for "no body".
        x.sendResponseHeaders(status, length == STREAMED ? 0 : length == 0 ? -1 : length);
    }

    @Override
    public OutputStream body() {
        return x.getResponseBody();
    }

    @Override
    public InetSocketAddress peer() {
        return x.getRemoteAddress();
    }

    @Override
    public void abort() {
        aborted = true;
    }

    /**
     * Ends the exchange once the route has returned. The JDK's server closes
     * the connection without the last chunk when its handler throws, and
     * that is the only way it has to cut a response off.
     */
    void end() throws IOException {
        if (aborted) throw new IOException("response cut off");
        x.close();
    }
}
