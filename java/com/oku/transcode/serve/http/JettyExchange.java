package com.oku.transcode.serve.http;

import org.eclipse.jetty.http.HttpFields;
import org.eclipse.jetty.http.HttpURI;
import org.eclipse.jetty.server.Request;
import org.eclipse.jetty.server.Response;

import java.io.IOException;
import java.io.OutputStream;
import java.net.InetSocketAddress;

/**
 * An {@link Exchange} on Jetty. The response headers go into Jetty's own
 * fields as given, so their names go out in the route's case and their
 * values unchanged (Jetty's servlet setters would rewrite a content type).
 */
final class JettyExchange implements Exchange {
    private final Request request;
    private final Response response;
    private boolean aborted;

    JettyExchange(Request request) {
        this.request = request;
        this.response = request.getResponse();
    }

    @Override
    public String method() {
        return request.getMethod();
    }

    @Override
    public String rawPath() {
        HttpURI uri = request.getHttpURI();
        String path = uri.getPath();
        return path == null ? "/" : path;
    }

    @Override
    public String rawQuery() {
        return request.getHttpURI().getQuery();
    }

    @Override
    public String requestHeader(String name) {
        return request.getHeader(name);
    }

    /** How many header lines the request had. */
    int requestHeaderCount() {
        return request.getHttpFields().size();
    }

    @Override
    public void setHeader(String name, String value) {
        response.getHttpFields().put(name, value);
    }

    @Override
    public void addHeader(String name, String value) {
        response.getHttpFields().add(name, value);
    }

    @Override
    public void respond(int status, long length) throws IOException {
        response.setStatus(status);
        HttpFields fields = response.getHttpFields();
        if ((status >= 100 && status < 200) || status == 204 || status == 304) {
            fields.remove("Content-Length");
        } else if (length >= 0) {
            // Jetty says the length of a HEAD's response as set, and ends a GET's when it has all gone.
            response.setContentLengthLong(length);
        } else {
            // Chunked even when the client asked to close after it: without this Jetty would end the body
            // by closing, and players (ffmpeg among them) take a body of unknown length cut by a close as
            // cut off. For a HEAD it says what the GET's framing would be. Jetty leaves it out for HTTP/1.0.
            fields.put("Transfer-Encoding", "chunked");
        }
        // The status line goes now, as it did before any byte of a stream is known.
        response.flushBuffer();
    }

    @Override
    public OutputStream body() throws IOException {
        return response.getOutputStream();
    }

    @Override
    public InetSocketAddress peer() {
        return request.getRemoteInetSocketAddress();
    }

    @Override
    public void abort() {
        aborted = true;
    }

    /**
     * Ends the exchange once the route has returned: an aborted one closes
     * the connection as it stands, without the last chunk (Jetty's channel
     * abort drops what is not yet written and closes the end point).
     */
    void end() throws IOException {
        if (aborted) {
            request.getHttpChannel().abort(new IOException("response cut off"));
            return;
        }
        response.closeOutput();
    }
}
